/*
 * Sends framed request commands to RocketMQ servers over one TCP connection per address and hands
 * each answer to the callback waiting for it. Callers enter a request in pending_ under
 * pendingMu_, then post its frame to the single I/O thread, which alone opens, writes, reads and
 * closes connections. The opaque number ties an answer to its request. An answer, the deadline
 * sweep, a failed connection, an abort or a close takes the entry out of pending_ and runs its
 * callback, so whichever comes first wins and the others find nothing. Closing joins the I/O
 * thread before it fails what is still pending.
 */
#include "platform/rocketmq/remoting_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <deque>
#include <span>
#include <future>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/failure_line.h"

namespace ranvex::platform::rocketmq {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Counted in frames, not bytes, for one connection. Frames queued while it is still connecting
// count too.
constexpr size_t kMaxQueuedWrites = 4096;
}  // namespace

// Splits at the last colon, so "[::1]:9876" gives host "::1" and port 9876. An IPv6 address
// without brackets, such as "::1:9876", is refused, since its own colons cannot be told from the
// one before the port. The host is not resolved here.
Result<HostPort> ParseHostPort(const std::string& addr) {
    auto bad = [&] { return Fail(ErrorKind::Invalid, "invalid address \"" + addr + "\", want host:port"); };
    auto colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return bad();
    std::string host = addr.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return bad();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return bad();
    }
    for (char c : host) {
        if (c == ' ' || c == '\t' || c == '/' || c == '[' || c == ']') return bad();
    }
    std::string_view portText(addr.data() + colon + 1, addr.size() - colon - 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character that is no digit, so "80x" parses as 80 with end
    // short of the text's end. The end check turns that into an error.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) return bad();
    return HostPort{host, static_cast<uint16_t>(port)};
}

// Touched only on the I/O thread.
struct RemotingClient::Connection {
    Connection(asio::io_context& io, std::string a, uint64_t i)
        : addr(std::move(a)), id(i), socket(io), resolver(io), connectTimer(io), frameTimer(io), watchTimer(io) {}

    // Moves only forward, Connecting to Open to Dead or straight to Dead. A dead connection is
    // never reopened; the address gets a new one with a new id. Handlers that complete late
    // compare the state and return.
    enum class State { Connecting, Open, Dead };
    std::string addr;
    uint64_t id;
    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer connectTimer;
    asio::steady_timer frameTimer;  // runs while a frame has begun and is not complete
    uint64_t framesRead = 0;
    // Holds UINT64_MAX while no frame is being timed, a number framesRead does not reach in
    // practice.
    uint64_t timedFrame = UINT64_MAX;  // the frame (by framesRead) frameTimer runs for
    // Requests awaiting their answer here, and how long they have waited since the last byte
    // came: the spans before the current one, and when the current one began.
    int waiting = 0;
    Clock::duration silentWaited{};
    Clock::time_point spanStart;
    asio::steady_timer watchTimer;
    bool watchArmed = false;
    // Bytes handed to the socket, how many of them the peer had acknowledged at the last look,
    // and since which look bytes have waited with none acknowledged (max: none stalled).
    uint64_t handed = 0;
    // The highest count is not kept, only that of the last look; look() compares against it to see
    // whether the peer has made progress.
    uint64_t ackedSeen = 0;
    Clock::time_point stalledSince = Clock::time_point::max();
    State state = State::Connecting;
    struct Write {
        std::shared_ptr<std::string> frame;
        int opaque = 0;  // of a request awaiting an answer; 0 for oneway frames and answers
        std::size_t offset = 0;  // bytes of it written so far
    };
    std::deque<Write> writes;
    bool writing = false;
    // Set by a draining close: startWrite closes the connection once writes is empty.
    bool closeWhenDrained = false;
    std::array<char, 64 * 1024> chunk{};
    std::string inbuf;  // read and not yet taken as frames
};

// The first opaque is at least 1, because 0 marks a frame that awaits no answer. The work guard
// keeps io_.run() from returning while the client is idle, until Close() releases it.
RemotingClient::RemotingClient(RemotingOptions options)
    : opts_(options),
      work_(asio::make_work_guard(io_)),
      nextOpaque_(std::max<int32_t>(1, options.firstOpaque)),
      sweepTimer_(io_),
      connectionFailures_([](const log::Fields& f) { GetClientLogger()->Warning("connection closed", f); }) {
    thread_ = std::thread([this] {
        // An exception thrown by a handler or a callback leaves run(), which may simply be called
        // again. Without the loop one throwing callback would end the I/O thread, and later
        // requests would neither be sent nor time out.
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                GetClientLogger()->Error("remoting I/O handler failed", {{"error", e.what()}});
            }
        }
    });
}

RemotingClient::~RemotingClient() { Close(); }

// Blocks until the outcome is there, so it must not be called from a callback on the I/O thread,
// which is the thread that would deliver it. The promise is shared with the callback because the
// waiting thread can wake and leave this function while set_value is still finishing.
Result<RemotingCommand> RemotingClient::Invoke(const std::string& addr, RemotingCommand req,
                                               Clock::time_point deadline) {
    auto answer = std::make_shared<std::promise<Result<RemotingCommand>>>();
    auto fut = answer->get_future();
    InvokeAsync(addr, std::move(req), deadline,
                [answer](Result<RemotingCommand> r) { answer->set_value(std::move(r)); });
    return fut.get();
}

// On a closed or aborted client, done runs on the calling thread before this returns. Otherwise it
// runs wherever the request is completed, usually the I/O thread, so it should not block.
void RemotingClient::InvokeAsync(const std::string& addr, RemotingCommand req, Clock::time_point deadline,
                                 InvokeCallback done) {
    if (closed_.load()) return done(Fail(ErrorKind::Closed, "remoting client closed"));
    if (aborted_.load()) return done(std::unexpected(abortError()));
    req.opaque = nextOpaque();
    req.flag &= ~(kFlagResponse | kFlagOneway);
    const int opaque = req.opaque;
    {
        // The request is entered before its frame is posted. The other way round, the I/O thread
        // could find no entry, take the request for one already given up and not send it.
        std::lock_guard lock(pendingMu_);
        auto due = deadlines_.emplace(deadline, opaque);
        pending_[opaque] = Pending{std::move(done), 0, req.code, false, addr, due};
    }
    post(addr, std::make_shared<std::string>(EncodeFrame(req)), opaque, deadline);
    // Closing or aborting may have swept the pending requests before this one was entered.
    if (closed_.load()) complete(opaque, Fail(ErrorKind::Closed, "remoting client closed"));
    if (aborted_.load()) complete(opaque, std::unexpected(abortError()));
}

// Success means only that the frame was queued; a later connect or write failure is not reported
// to the caller. An abort does not stop oneway frames, only a close does.
Result<void> RemotingClient::InvokeOneway(const std::string& addr, RemotingCommand req) {
    if (closed_.load()) return Fail(ErrorKind::Closed, "remoting client closed");
    req.opaque = nextOpaque();
    req.flag = (req.flag | kFlagOneway) & ~kFlagResponse;
    post(addr, std::make_shared<std::string>(EncodeFrame(req)), 0, Clock::time_point::max());
    return {};
}

// Returns the number held before the step and wraps from INT32_MAX to 1, so 0 and negative numbers
// are not handed out. Lock-free, as callers on several threads draw numbers at once.
int RemotingClient::nextOpaque() {
    int32_t id = nextOpaque_.load();
    while (!nextOpaque_.compare_exchange_weak(id, id == INT32_MAX ? 1 : id + 1)) {
    }
    return id;
}

// Uses a pending entry with connection id 0 and no address. No connection's failure matches that
// id, so only the sweep, an abort or a close can end it. The result passed in is ignored: done
// runs the same way whether the time came or the client stopped.
void RemotingClient::RunAt(Clock::time_point at, std::function<void()> done) {
    if (Stopped()) return done();
    // Kept with the requests awaiting answers, so that the sweep runs it when it is due,
    // and a close or an abort runs it at once; no connection has it.
    const int key = nextOpaque();
    {
        std::lock_guard lock(pendingMu_);
        auto due = deadlines_.emplace(at, key);
        pending_[key] = Pending{[done = std::move(done)](Result<RemotingCommand>) { done(); }, 0, 0, false, {}, due};
    }
    // Posted because sweepAt_ and sweepTimer_ belong to the I/O thread.
    asio::post(io_, [this, at] { armSweep(at); });
    if (Stopped()) complete(key, Fail(ErrorKind::Closed, "remoting client closed"));
}

// The caller holds pendingMu_. The entry leaves pending_ and deadlines_ together, which keeps the
// two in step. The callback is returned rather than run, so that it can run after the lock is
// released; run under the lock, a callback that sends again would deadlock.
InvokeCallback RemotingClient::takePending(std::unordered_map<int, Pending>::iterator it) {
    InvokeCallback done = std::move(it->second.done);
    deadlines_.erase(it->second.due);
    pending_.erase(it);
    return done;
}

// Returns the id of the connection the request was assigned to, or 0 when it was no longer pending
// or had no connection yet. dispatch uses this to end the wait on the right connection.
uint64_t RemotingClient::complete(int opaque, Result<RemotingCommand> r) {
    InvokeCallback done;
    uint64_t connId = 0;
    {
        std::lock_guard lock(pendingMu_);
        auto it = pending_.find(opaque);
        if (it == pending_.end()) return 0;  // timed out or failed already
        connId = it->second.connId;
        done = takePending(it);
    }
    done(std::move(r));
    return connId;
}

// Keeps one timer set for the earliest known deadline. With a sweep due at 5 s, a request due at 8
// s changes nothing, as the sweep re-arms for what is left. One due at 3 s moves the timer, and
// the replaced wait ends with an error code that its handler ignores.
void RemotingClient::armSweep(Clock::time_point at) {
    if (closed_.load() || at >= sweepAt_) return;
    sweepAt_ = at;
    sweepTimer_.expires_at(at);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // re-armed earlier, or closing
        // Reset before sweeping: otherwise armSweep would see the old time, find the next deadline
        // no earlier and leave the timer unset.
        sweepAt_ = Clock::time_point::max();
        sweep();
    });
}

void RemotingClient::sweep() {
    const auto now = Clock::now();
    struct Expired {
        InvokeCallback done;
        Error err;
        uint64_t connId;
        std::string addr;
    };
    std::vector<Expired> expired;
    auto next = Clock::time_point::max();
    {
        std::lock_guard lock(pendingMu_);
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            auto it = pending_.find(deadlines_.begin()->second);
            if (it == pending_.end()) {  // not expected: every pending request has one entry
                deadlines_.erase(deadlines_.begin());
                continue;
            }
            const Pending& p = it->second;
            const std::string what = "request code " + std::to_string(p.code) + " to " + p.addr;
            Error err = p.written ? Error{ErrorKind::Unanswered, what + ": no answer in time"}
                                  : Error{ErrorKind::Timeout, what + " timed out before it was sent"};
            // Copied before takePending erases the entry that p refers to.
            uint64_t connId = p.connId;
            std::string addr = p.addr;
            expired.push_back(Expired{takePending(it), std::move(err), connId, std::move(addr)});
        }
        if (!deadlines_.empty()) next = deadlines_.begin()->first;
    }
    // A request's time-out ends its wait on the connection, whatever the connection's state;
    // a dead connection is given up before the callbacks run, so that what they send again
    // opens a new one. A connection still connecting ends by its own time-out.
    uint64_t looked = 0;  // the connection looked at last: expired requests come by the thousand
    for (const auto& e : expired) {
        auto it = conns_.find(e.addr);
        // Skips requests that never got a connection and those whose connection has been replaced.
        // The id tells a replacement at the same address from the connection the request was
        // waiting on.
        if (e.connId == 0 || it == conns_.end() || it->second->id != e.connId) continue;
        auto c = it->second;  // fail takes it out of conns_
        if (c->state == Connection::State::Open && looked != c->id) {
            looked = c->id;
            // Giving up the connection drops its wait count with it, so there is no single wait
            // left to end.
            if (giveUpIfDead(c, now)) continue;
        }
        endWait(*c, now);
    }
    for (auto& e : expired) e.done(std::unexpected(std::move(e.err)));
    if (next != Clock::time_point::max()) armSweep(next);
}

// Counts only time in which at least one request was waiting; idle time is left out. Two requests
// that wait 3 s each with a 10 s pause between them and no byte received make 6 s. Requests
// waiting side by side count once.
Clock::duration RemotingClient::unanswered(const Connection& c, Clock::time_point now) const {
    return c.silentWaited + (c.waiting > 0 ? now - c.spanStart : Clock::duration::zero());
}

// Closes the connection on either of two signs. Bytes left unacknowledged for silenceTimeout mean
// the host or the network is gone. Waits adding up to noAnswerTimeout with no byte received mean
// the host still acknowledges but its program does not answer. Returns true when c has been
// failed, and the caller must then leave it alone.
bool RemotingClient::giveUpIfDead(const std::shared_ptr<Connection>& c, Clock::time_point now) {
    look(*c, now);
    std::string why;
    if (c->stalledSince != Clock::time_point::max() && now - c->stalledSince >= opts_.silenceTimeout) {
        why = c->addr + " took no byte written to it in time";
    } else if (unanswered(*c, now) >= opts_.noAnswerTimeout) {
        why = "no answer from " + c->addr + " in time";
    } else {
        return false;
    }
    fail(c, Error{ErrorKind::Timeout, why + ", connection closed"});
    return true;
}

void RemotingClient::heard(Connection& c, Clock::time_point now) {
    c.silentWaited = Clock::duration::zero();
    c.spanStart = now;
}

void RemotingClient::look(Connection& c, Clock::time_point now) {
    // Bytes handed to the socket that the peer has not acknowledged yet.
    int unacked = 0;
    // If the query fails, the connection counts as having no backlog, so the stall check cannot
    // close it and only the no-answer check can.
    if (ioctl(c.socket.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) unacked = 0;
    // The kernel may already hold bytes whose write handler has not yet added them to handed. The
    // cap keeps the subtraction below from wrapping around zero.
    const uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(unacked), c.handed);
    const uint64_t acked = c.handed - left;
    // A peer whose kernel takes every byte shows no backlog: alive, however long its
    // program takes to answer.
    if (left == 0 || acked > c.ackedSeen) {
        c.stalledSince = Clock::time_point::max();
    } else if (c.stalledSince == Clock::time_point::max()) {
        c.stalledSince = now;
    }
    c.ackedSeen = acked;
}

void RemotingClient::beginWait(const std::shared_ptr<Connection>& c) {
    // Only the first of several overlapping waits starts a span; the last one to end closes it in
    // endWait.
    if (c->waiting++ == 0) c->spanStart = Clock::now();
    watch(c);
}

// Called once for each request that began its wait here, whether answered or timed out. Closing
// the span adds its length to silentWaited, which outlives the request and is cleared only by a
// received byte or by the connection opening.
void RemotingClient::endWait(Connection& c, Clock::time_point now) {
    if (c.waiting == 0) return;
    if (--c.waiting == 0) c.silentWaited += now - c.spanStart;
}

void RemotingClient::watch(const std::shared_ptr<Connection>& c) {
    if (c->watchArmed || c->state != Connection::State::Open) return;
    // Nothing to watch for: the timer is left off until beginWait calls again.
    if (c->waiting == 0 && c->stalledSince == Clock::time_point::max()) return;
    c->watchArmed = true;
    // Looking four times within the shorter limit finds a dead peer at most about a quarter of
    // that limit late: with 20 s and 60 s, every 5 s. The 1 ms floor keeps very small limits from
    // turning the timer into a busy loop.
    const auto every = std::max<Clock::duration>(std::min(opts_.silenceTimeout, opts_.noAnswerTimeout) / 4,
                                                 std::chrono::milliseconds(1));
    c->watchTimer.expires_after(every);
    c->watchTimer.async_wait([this, c](const boost::system::error_code& ec) {
        c->watchArmed = false;
        // Closing or aborting fails the requests without ending their waits here.
        if (ec || c->state != Connection::State::Open || Stopped()) return;
        if (!giveUpIfDead(c, Clock::now())) watch(c);
    });
}

// Marks the request as written just before its first bytes go to the socket. From then on a
// failure is reported as Unanswered, even if no byte got out, because the peer may have received
// it. False means the request was completed already and its frame can be dropped.
bool RemotingClient::beginWriting(int opaque) {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(opaque);
    if (it == pending_.end()) return false;
    it->second.written = true;
    return true;
}

Error RemotingClient::failureOf(const Pending& p, const Error& err) {
    if (!p.written) return err;
    return Error{ErrorKind::Unanswered, err.message + ", after the request was sent"};
}

// Takes the whole table in one swap, so callbacks run without the lock and requests they enter are
// not swept up in this pass.
void RemotingClient::FailPending(const Error& err) {
    std::unordered_map<int, Pending> taken;
    {
        std::lock_guard lock(pendingMu_);
        taken.swap(pending_);
        deadlines_.clear();
    }
    for (auto& [_, p] : taken) p.done(std::unexpected(failureOf(p, err)));
}

// The error is stored before the flag is set, so whoever sees the flag reads a stored error. The
// first abort's error is kept for requests made afterwards. Connections stay open.
void RemotingClient::Abort(const Error& err) {
    {
        std::lock_guard lock(abortMu_);
        if (!aborted_.load()) abortError_ = err;
    }
    aborted_.store(true);
    FailPending(err);
}

Error RemotingClient::abortError() {
    std::lock_guard lock(abortMu_);
    return abortError_;
}

void RemotingClient::post(const std::string& addr, std::shared_ptr<std::string> frame, int opaque,
                          Clock::time_point deadline) {
    asio::post(io_, [this, addr, frame = std::move(frame), opaque, deadline] {
        auto c = connectionFor(addr);
        if (c->writes.size() >= kMaxQueuedWrites) {
            // The peer has stopped reading: start over on a new connection.
            fail(c, Error{ErrorKind::Write, "write queue to " + addr + " full"});
            c = connectionFor(addr);
        }
        if (opaque != 0) {
            {
                std::lock_guard lock(pendingMu_);
                auto it = pending_.find(opaque);
                if (it == pending_.end()) return;  // already timed out or failed
                // From here a failure of this connection also fails the request, since fail()
                // picks requests by this id.
                it->second.connId = c->id;
            }
            beginWait(c);
            armSweep(deadline);
        }
        c->writes.push_back(Connection::Write{frame, opaque});
        if (c->state == Connection::State::Open) startWrite(c);
    });
}

// Returns a connection that may still be connecting. Frames queued on it wait in writes until it
// opens.
std::shared_ptr<RemotingClient::Connection> RemotingClient::connectionFor(const std::string& addr) {
    auto it = conns_.find(addr);
    if (it != conns_.end() && it->second->state != Connection::State::Dead) return it->second;
    auto c = std::make_shared<Connection>(io_, addr, nextConnId_++);
    conns_[addr] = c;
    if (closed_.load()) {
        // Close() has begun: fail at once rather than open a new connection.
        asio::post(io_, [this, c] { fail(c, Error{ErrorKind::Closed, "remoting client closed"}); });
        return c;
    }
    startConnect(c);
    return c;
}

// One timer covers both resolving and connecting. Whichever handler runs first moves the state on
// from Connecting, and the ones after it see that and return.
void RemotingClient::startConnect(const std::shared_ptr<Connection>& c) {
    auto hp = ParseHostPort(c->addr);
    if (!hp) {
        asio::post(io_, [this, c, err = hp.error()] { fail(c, err); });
        return;
    }
    c->connectTimer.expires_after(opts_.connectTimeout);
    c->connectTimer.async_wait([this, c](const boost::system::error_code& ec) {
        if (ec || c->state != Connection::State::Connecting) return;
        fail(c, Error{ErrorKind::Timeout, "connect to " + c->addr + " timed out"});
    });
    c->resolver.async_resolve(
        hp->host, std::to_string(hp->port),
        [this, c](const boost::system::error_code& ec, tcp::resolver::results_type results) {
            if (c->state != Connection::State::Connecting) return;
            if (ec) {
                fail(c, Error{ErrorKind::Connect, "resolve " + c->addr + ": " + ec.message()});
                return;
            }
            asio::async_connect(c->socket, results, [this, c](const boost::system::error_code& ec2, const tcp::endpoint&) {
                if (c->state != Connection::State::Connecting) return;
                if (ec2) {
                    fail(c, Error{ErrorKind::Connect, "connect " + c->addr + ": " + ec2.message()});
                    return;
                }
                c->connectTimer.cancel();
                c->state = Connection::State::Open;
                // The wait for an answer counts from here: the connecting had a time-out of its own.
                c->silentWaited = Clock::duration::zero();
                c->spanStart = Clock::now();
                watch(c);
                boost::system::error_code ignored;
                c->socket.set_option(tcp::no_delay(true), ignored);
                if (auto local = c->socket.local_endpoint(ignored); !ignored) {
                    auto a = local.address();
                    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
                    if (a.is_v4()) localIPv4_.store(a.to_v4().to_uint());
                }
                startRead(c);
                startWrite(c);
            });
        });
}

// Writes one piece at a time: writing guards against a second write whose bytes could mix with the
// first. Each completed piece calls this again until the queue is empty.
void RemotingClient::startWrite(const std::shared_ptr<Connection>& c) {
    if (c->writing || c->state != Connection::State::Open) return;
    // Requests whose callers gave up are not sent any more; a frame begun is written whole.
    while (!c->writes.empty()) {
        const auto& w = c->writes.front();
        // A frame partly sent must be finished even if its caller has given up, since the peer
        // would otherwise read the next frame's bytes as the rest of this one.
        if (w.offset > 0 || w.opaque == 0 || beginWriting(w.opaque)) break;
        c->writes.pop_front();
    }
    if (c->writes.empty()) {
        if (c->closeWhenDrained) fail(c, Error{ErrorKind::Closed, "remoting client closed"});
        return;
    }
    c->writing = true;
    auto& front = c->writes.front();
    // The handler holds its own reference to the frame, because fail() clears writes while the
    // write may still be under way.
    auto buf = front.frame;
    // Piece by piece: the bytes the socket has taken are known, for the peer's progress.
    c->socket.async_write_some(asio::buffer(*buf) + front.offset,
                               [this, c, buf](const boost::system::error_code& ec, size_t n) {
                                   c->writing = false;
                                   if (c->state != Connection::State::Open) return;
                                   if (ec) {
                                       fail(c, Error{ErrorKind::Write, "write to " + c->addr + ": " + ec.message()});
                                       return;
                                   }
                                   c->handed += n;
                                   auto& w = c->writes.front();
                                   w.offset += n;
                                   if (w.offset >= w.frame->size()) c->writes.pop_front();
                                   startWrite(c);
                               });
}

void RemotingClient::startRead(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(asio::buffer(c->chunk), [this, c](const boost::system::error_code& ec, size_t n) {
        if (c->state != Connection::State::Open) return;
        if (ec) {
            fail(c, Error{ErrorKind::Read, "read from " + c->addr + ": " + ec.message()});
            return;
        }
        heard(*c, Clock::now());  // a byte: the peer answers, however slowly
        c->inbuf.append(c->chunk.data(), n);
        if (takeFrames(c)) startRead(c);
    });
}

// Takes every whole frame out of inbuf and leaves a partial one for the next read. The four length
// bytes are big-endian and do not count themselves: 00 00 01 2C announces 300 bytes, so the frame
// takes up 304. Returns false when the connection is no longer open, and reading must then stop.
bool RemotingClient::takeFrames(const std::shared_ptr<Connection>& c) {
    const auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(c->inbuf[i])); };
    std::size_t at = 0;
    while (c->inbuf.size() - at >= 4) {
        const uint32_t len = (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
        // Checked before waiting for the body, so a corrupt length cannot make inbuf grow without
        // limit.
        if (len < 4 || len > kMaxFrameLength) {
            fail(c, Error{ErrorKind::Protocol, "bad frame length " + std::to_string(len) + " from " + c->addr});
            return false;
        }
        if (c->inbuf.size() - at - 4 < len) break;
        auto cmd = DecodeFrame(std::span<const char>(c->inbuf.data() + at + 4, len));
        at += 4 + std::size_t{len};
        c->framesRead += 1;
        if (!cmd) {
            fail(c, cmd.error());
            return false;
        }
        dispatch(c, std::move(*cmd));
        if (c->state != Connection::State::Open) return false;
    }
    // Erased once for all frames taken, so the remaining bytes are moved only once per read.
    c->inbuf.erase(0, at);
    if (c->inbuf.empty()) {
        if (c->timedFrame != UINT64_MAX) c->frameTimer.cancel();
        c->timedFrame = UINT64_MAX;
        return true;
    }
    // A peer that stops inside a frame would hold the connection for good.
    if (c->timedFrame != c->framesRead) {
        c->timedFrame = c->framesRead;
        c->frameTimer.expires_after(opts_.frameTimeout);
        c->frameTimer.async_wait([this, c, frame = c->framesRead](const boost::system::error_code& ec) {
            if (ec || c->state != Connection::State::Open || c->framesRead != frame) return;
            fail(c, Error{ErrorKind::Timeout, "frame from " + c->addr + " incomplete in time, connection closed"});
        });
    }
    return true;
}

void RemotingClient::dispatch(const std::shared_ptr<Connection>& c, RemotingCommand cmd) {
    if (cmd.IsResponse()) {
        // An answer to a request that has already timed out gets 0 back and ends no wait, as the
        // sweep has done that. Ending it twice would make waiting too low while other requests
        // still wait.
        if (complete(cmd.opaque, std::move(cmd)) == c->id) endWait(*c, Clock::now());
        return;
    }
    // A producer serves no requests; answer those that expect an answer.
    if (cmd.IsOneway()) return;
    RemotingCommand answer;
    answer.code = kRequestCodeNotSupported;
    answer.opaque = cmd.opaque;
    answer.flag = kFlagResponse;
    answer.remark = "request code " + std::to_string(cmd.code) + " not supported";
    c->writes.push_back(Connection::Write{std::make_shared<std::string>(EncodeFrame(answer)), 0});
    startWrite(c);
}

// The only way a connection ends. The state is set first, so a second call or a cancelled handler
// returns at once, and the connection leaves conns_ before any callback runs, so that a callback
// sending again gets a new one.
void RemotingClient::fail(const std::shared_ptr<Connection>& c, const Error& err) {
    if (c->state == Connection::State::Dead) return;
    c->state = Connection::State::Dead;
    boost::system::error_code ignored;
    c->connectTimer.cancel();
    c->frameTimer.cancel();
    c->watchTimer.cancel();
    c->resolver.cancel();
    // Given up (not closed by the owner): reset, so that what the socket still holds is not
    // delivered after what the next connection carries.
    if (err.kind != ErrorKind::Closed && c->socket.is_open()) c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    c->socket.close(ignored);
    c->writes.clear();
    // The address may already belong to a newer connection, which must stay.
    if (auto it = conns_.find(c->addr); it != conns_.end() && it->second == c) conns_.erase(it);
    if (conns_.empty() && drainTimer_) drainTimer_->cancel();
    if (err.kind != ErrorKind::Closed) {
        connectionFailures_.Failed({{"addr", c->addr}, {"error", err.message}});
    }
    std::vector<std::pair<InvokeCallback, Error>> failed;
    {
        std::lock_guard lock(pendingMu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            auto here = it++;
            if (here->second.connId != c->id) continue;
            // Requests whose frame was still queued keep the plain error; those marked written get
            // Unanswered.
            Error e = failureOf(here->second, err);
            failed.emplace_back(takePending(here), std::move(e));
        }
    }
    for (auto& [done, e] : failed) done(std::unexpected(std::move(e)));
}

void RemotingClient::closeConnections() {
    // A copy, because fail() erases from conns_ during the loop.
    auto conns = conns_;
    for (auto& [_, c] : conns) {
        // Only open connections with frames left are allowed to drain. One still connecting is
        // closed at once, along with the frames queued on it.
        if (drain_ && c->state == Connection::State::Open && (c->writing || !c->writes.empty())) {
            c->closeWhenDrained = true;
        } else {
            fail(c, Error{ErrorKind::Closed, "remoting client closed"});
        }
    }
}

// Runs once; later callers wait for the first to finish and their drain value has no effect. It
// joins the I/O thread, so it must be called from another thread, not from a callback running
// there.
void RemotingClient::Close(bool drain) {
    std::call_once(closeOnce_, [this, drain] {
        drain_ = drain;
        closed_.store(true);
        // Queued oneway frames (unregistering) get a short while to leave.
        asio::post(io_, [this] {
            sweepTimer_.cancel();  // what is pending fails once the I/O thread has ended
            sweepAt_ = Clock::time_point::max();
            drainTimer_ = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(500));
            drainTimer_->async_wait([this](const boost::system::error_code&) {
                auto conns = conns_;
                for (auto& [_, c] : conns) fail(c, Error{ErrorKind::Closed, "remoting client closed"});
            });
            closeConnections();  // connections that drain in time cancel the timer
            if (conns_.empty()) drainTimer_->cancel();
        });
        // Without the guard, run() returns once no handler is left. The drain timer limits that to
        // about half a second when a peer does not take its frames.
        work_.reset();
        if (thread_.joinable()) thread_.join();
        // Done after the join, when no answer can arrive any more. A request entered after this
        // pass is failed by InvokeAsync itself, which checks closed_ again.
        FailPending(Error{ErrorKind::Closed, "remoting client closed"});
    });
}

}  // namespace ranvex::platform::rocketmq

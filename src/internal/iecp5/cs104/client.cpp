/*
 * Runs an IEC 60870-5-104 client: dials the server, keeps the connection going and hands received
 * units to the handler. The connect loop thread sends queued units and drives the link's timers,
 * while a receive thread per connection reads frames and calls the handler. Protocol decisions lie
 * with Link, which is called under mu_ and answers with a LinkOutput that deliver carries out.
 * Send puts units into sendASDU_, the connect loop turns them into frames in sendRaw, and flush
 * writes those. Close ends both threads through the cancelled flag and the closed stream, and Wait
 * joins the loop.
 */
#include "internal/iecp5/cs104/client.h"

#include <random>

#include "internal/iecp5/asdu/command.h"
#include "platform/service/join_later.h"

namespace ranvex::internal::iecp5::cs104 {

using namespace std::chrono_literals;

namespace {
// Interval at which the connect loop lets the link check its timers.
constexpr auto kTick = 100ms;
}  // namespace

// The state of one connection, shared by the connect loop and the receive
// thread; guarded by the client's mu_ except the stream, whose Read and Write
// run unlocked and whose Close may come from any thread.
struct Client::connection {
    connection(const Config& cfg, Clock::time_point now, const clog::Clog* log, std::unique_ptr<Stream> s)
        : link(cfg, now, log), stream(std::move(s)) {}

    Link link;
    std::unique_ptr<Stream> stream;
    // Set once by cancelLocked and not reset; both threads leave their loops when they see it, and
    // a new connection gets a new object.
    bool cancelled = false;
    // Frames in the order the link made them; one thread at a time (writing)
    // takes them to the stream.
    std::deque<Bytes> sendRaw;
    // True while one thread is inside flush. Others then just append, which keeps the frames in
    // order although Write runs unlocked.
    bool writing = false;
    // Threads waiting in deliver for space in sendRaw, so flush wakes waiters only when there are
    // some.
    int roomWaiters = 0;
};

// Both queue limits follow the k window: with k = 12 they are 192 units and 384 frames.
Client::Client(ClientHandlerInterface& handler, ClientOption option, std::unique_ptr<Dialer> dialer)
    : handler_(handler),
      option_(std::move(option)),
      dialer_(dialer ? std::move(dialer) : NewNetDialer()),
      sendASDUCap_(16 * static_cast<std::size_t>(option_.config().SendUnAckLimitK)),
      sendRawCap_(32 * static_cast<std::size_t>(option_.config().SendUnAckLimitK)) {
    // Empty hooks let the threads call them without a null check, and the setters ignore a null
    // hook for the same reason.
    onConnect_ = onConnectionLost_ = onConnectionFailed_ = onActive_ = [](Client&) {};
}

// The threads use this object, so they have to end before its members go.
Client::~Client() {
    Close();
    Wait();
}

// The setters take no lock while the threads read the hooks, so hooks have to be set before Start.
Client& Client::SetOnConnectHandler(Hook h) {
    if (h) onConnect_ = std::move(h);
    return *this;
}
Client& Client::SetConnectionLostHandler(Hook h) {
    if (h) onConnectionLost_ = std::move(h);
    return *this;
}
Client& Client::SetConnectionFailedHandler(Hook h) {
    if (h) onConnectionFailed_ = std::move(h);
    return *this;
}

Client& Client::SetOnActiveHandler(Hook h) {
    if (h) onActive_ = std::move(h);
    return *this;
}

Result<void> Client::Start() {
    if (!option_.server()) return Fail(ErrorKind::Invalid, "empty remote server");
    std::lock_guard lock(mu_);
    // Starting a running or closed client succeeds without effect. closed_ is not reset, so a
    // closed client stays closed, and a finished loop has to be taken by Wait first.
    if (status_ != 0 || loop_.joinable() || closed_) return {};
    status_ = 1;
    loop_ = std::thread([this] { running(); });
    return {};
}

// Returns without waiting for the threads. closed_ is set under the lock before the dial is
// cancelled, so the loop sees it whichever step it has reached.
Result<void> Client::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        if (conn_) cancelLocked(*conn_);
        cv_.notify_all();
    }
    dialer_->Cancel();
    return {};
}

// Takes the thread out under the lock, so that one caller joins it, and joins unlocked because the
// loop needs mu_ to finish. A thread cannot join itself, hence the second branch for hooks run by
// the loop. Do not call this from the handler or the active hook: they run on the receive thread,
// which the loop itself joins.
void Client::Wait() {
    std::thread t;
    {
        std::lock_guard lock(mu_);
        t = std::move(loop_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else platform::service::JoinLater(std::move(t));  // the loop itself, on its way out
}

bool Client::IsConnected() const {
    std::lock_guard lock(mu_);
    return status_ == 2;
}

std::string Client::UnderlyingConn() const {
    std::lock_guard lock(mu_);
    return conn_ && conn_->stream ? conn_->stream->RemoteAddress() : std::string();
}

// Success means queued, not sent: the connect loop writes the unit once the link's window allows
// it. A full queue fails at once with Busy instead of blocking, and units still queued when a
// connection ends are dropped at the start of the next.
Result<void> Client::Send(asdu::ASDU& a) {
    {
        std::lock_guard lock(mu_);
        if (status_ != 2) return Fail(ErrorKind::Closed, "use of closed connection");
    }
    if (!isActive_.load()) return Fail(ErrorKind::Inactive, "server is not active");
    // Encoded before the lock is taken again, so the other threads are not held up, and the queue
    // keeps its own copy of the octets.
    auto octets = a.MarshalBinary();
    if (!octets) return Fail(octets.error());
    std::lock_guard lock(mu_);
    if (sendASDU_.size() >= sendASDUCap_) return Fail(ErrorKind::Busy, "buffer is full");
    sendASDU_.emplace_back(octets->begin(), octets->end());
    cv_.notify_all();
    return {};
}

void Client::SendStartDt() {
    std::unique_lock lock(mu_);
    if (!conn_ || conn_->cancelled) return;
    LinkOutput out;
    conn_->link.SendStartDt(Clock::now(), out);
    // The frame is left for the connect loop to write, so the caller does not block on the stream.
    deliver(*conn_, out, lock, false);
}

void Client::SendStopDt() {
    std::unique_lock lock(mu_);
    if (!conn_ || conn_->cancelled) return;
    LinkOutput out;
    conn_->link.SendStopDt(Clock::now(), out);
    deliver(*conn_, out, lock, false);
}

// Closing the stream is what ends a Read or Write blocked in the other thread, and the
// notification ends waits on cv_. Repeated calls do nothing. The caller holds mu_.
void Client::cancelLocked(connection& c) {
    if (c.cancelled) return;
    c.cancelled = true;
    if (c.stream) c.stream->Close();
    cv_.notify_all();
}

// Carries out what the link decided: ends the connection, or publishes the active state and queues
// the frames. Needs mu_ held through lock, but may release it while waiting or writing, so callers
// must check their state again afterwards.
void Client::deliver(connection& c, LinkOutput& out, std::unique_lock<std::mutex>& lock, bool write) {
    if (out.closeReason) {
        cancelLocked(c);
        return;
    }
    isActive_.store(c.link.IsActive());
    if (out.frames.empty()) return;
    for (auto& f : out.frames) {
        if (c.sendRaw.size() >= sendRawCap_) {
            ++c.roomWaiters;
            // Blocks while sendRaw is full. Cancelling has to end the wait too, since nobody
            // drains the queue after that.
            cv_.wait(lock, [&] { return c.cancelled || c.sendRaw.size() < sendRawCap_; });
            --c.roomWaiters;
        }
        if (c.cancelled) return;
        c.sendRaw.push_back(std::move(f));
    }
    if (write) {
        flush(c, lock);
    } else if (!c.writing) {
        cv_.notify_all();  // the connect loop writes them
    }
}

// Writes queued frames until none is left, releasing mu_ around each Write so that other threads
// can go on. A failed write cancels the connection, and frames still queued are not sent.
void Client::flush(connection& c, std::unique_lock<std::mutex>& lock) {
    if (c.writing) return;  // the thread writing takes these too
    c.writing = true;
    while (!c.cancelled && !c.sendRaw.empty()) {
        // Moved out of the queue before unlocking, because other threads may change sendRaw during
        // the write.
        Bytes frame = std::move(c.sendRaw.front());
        c.sendRaw.pop_front();
        if (c.roomWaiters > 0) cv_.notify_all();
        lock.unlock();
        Debug("TX Raw[% x]", frame);
        auto w = c.stream->Write(frame);
        lock.lock();
        if (!w) {
            Error("sendRaw failed, %v", w.error().message);
            cancelLocked(c);
        }
    }
    // Cleared under the same hold of the lock that found the queue empty, so a frame appended by a
    // thread that saw writing set is not left behind.
    c.writing = false;
}

// Returns false as soon as the client is closed, which tells the loop to end.
bool Client::sleepFor(Duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return closed_; });
    return !closed_;
}

void Client::running() {
    std::mt19937 rng(std::random_device{}());
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_) break;
        }
        const URL server = *option_.server();
        Debug("connecting server %+v", server.String());
        auto stream = dialer_->Open(server, option_.tlsConfig(), option_.config().ConnectTimeout0);
        if (!stream) {
            Error("connect failed, %v", stream.error().message);
            {
                std::lock_guard lock(mu_);
                // Close also makes the dial fail; that is no connection failure, so the hook is
                // not called.
                if (closed_) break;
            }
            onConnectionFailed_(*this);
            // The option governs failed dials; a connection that was made and then lost is dialled
            // again in either case.
            if (!option_.autoReconnect()) break;
            if (!sleepFor(option_.reconnectInterval())) break;
            continue;
        }
        Debug("connect success");
        run(std::move(*stream));
        Debug("disconnected server %+v", server.String());
        // Waits a random 500 to 999 ms, so that clients cut off together do not all dial at the
        // same moment.
        if (!sleepFor(std::chrono::milliseconds(500 + std::uniform_int_distribution<int>(0, 499)(rng)))) break;
    }
    std::lock_guard lock(mu_);
    status_ = 0;
}

// Serves one connection from its setup until both threads are done with it, and returns when it
// has been cancelled.
void Client::run(std::unique_ptr<Stream> stream) {
    Debug("run started!");
    const auto start = Clock::now();
    auto c = std::make_shared<connection>(option_.config(), start, this, std::move(stream));
    {
        std::lock_guard lock(mu_);
        sendASDU_.clear();
        conn_ = c;
        // Close may have come while the dial was finishing, when conn_ was still empty and it had
        // nothing to cancel.
        if (closed_) cancelLocked(*c);
        status_ = 2;
    }
    isActive_.store(false);
    // The shared pointer gives the receive thread its own hold on the connection. It starts before
    // the hook, so answers to what the hook sends are already being read.
    std::thread recv([this, c] { recvLoop(c); });

    // Called without mu_, so the hook can call SendStartDt, which locks it. Its frame waits in
    // sendRaw until a thread flushes.
    onConnect_(*this);

    auto nextTick = start + kTick;
    {
        std::unique_lock lock(mu_);
        while (!c->cancelled) {
            // Takes one unit per round, because sending it may use up the window and deliver may
            // have released the lock.
            if (c->link.CanSend() && !sendASDU_.empty()) {
                Bytes a = std::move(sendASDU_.front());
                sendASDU_.pop_front();
                LinkOutput out;
                c->link.SendIFrame(a, Clock::now(), out);
                deliver(*c, out, lock, true);
                continue;
            }
            if (!c->writing && !c->sendRaw.empty()) {
                flush(*c, lock);
                continue;
            }
            // The condition has to match the two branches above: a missing case would leave work
            // waiting until the tick, and an extra one would make the loop spin.
            cv_.wait_until(lock, nextTick, [&] {
                return c->cancelled || (c->link.CanSend() && !sendASDU_.empty()) ||
                       (!c->writing && !c->sendRaw.empty());
            });
            if (c->cancelled) break;
            const auto now = Clock::now();
            // Woken for work rather than by the timer. After a delay the missed ticks are skipped:
            // with a tick due at 100 ms and the time at 350 ms, OnTick runs once and the next is
            // due at 400 ms.
            if (now < nextTick) continue;
            while (nextTick <= now) nextTick += kTick;
            LinkOutput out;
            c->link.OnTick(now, out);
            deliver(*c, out, lock, true);
        }
        isActive_.store(false);
        status_ = 1;
        cancelLocked(*c);
    }
    // Joined without mu_, since the receive thread locks it on its way out.
    recv.join();
    {
        std::lock_guard lock(mu_);
        if (conn_ == c) conn_.reset();
    }
    onConnectionLost_(*this);
    Debug("run stopped!");
}

// Reads what the stream has and splits it into frames: a start octet and a
// length of 4 to 253 begin one; a pair of octets that does not is dropped.
// Each frame goes through the link and its data unit to the handler set here,
// one frame after the other.
void Client::recvLoop(std::shared_ptr<connection> c) {
    Debug("recvLoop started");
    std::vector<std::uint8_t> buf(16 * APDUSizeMax);
    std::size_t begin = 0, end = 0;
    LinkOutput out;
    for (;;) {
        // Begin is moved back to 0 when less than one full frame fits after it. What remains there
        // is a partial frame of under 255 octets, so Read always gets at least one free octet.
        if (buf.size() - begin < APDUSizeMax) {  // room for a whole frame after begin
            std::copy(buf.begin() + begin, buf.begin() + end, buf.begin());
            end -= begin;
            begin = 0;
        }
        auto n = c->stream->Read({buf.data() + end, buf.size() - end});
        if (!n) {
            // Octets left over mean that the stream ended in the middle of a frame.
            if (end == begin) Error("remote connect closed, %v", n.error().message);
            else Error("receive failed, %v", n.error().message);
            break;
        }
        end += *n;
        bool stop = false;
        while (!stop && end - begin >= 2) {
            const std::uint8_t* h = buf.data() + begin;
            if (h[0] != startFrame || h[1] < APCICtlFiledSize || h[1] > APDUFieldSizeMax) {
                begin += 2;
                continue;
            }
            const std::size_t size = static_cast<std::size_t>(h[1]) + 2;
            // The rest of the frame has not arrived; begin stays on its header for the next read.
            if (end - begin < size) break;
            // A view into buf, valid until the next Read or move; the frame is dealt with
            // completely before either.
            const std::span<const std::uint8_t> frame(h, size);
            begin += size;
            Debug("RX Raw[% x]", frame);
            // out is reused between frames, so its lists have to be emptied. closeReason needs no
            // reset, as a set one ends this loop.
            out.frames.clear();
            out.received.clear();
            bool activated = false;
            {
                std::unique_lock lock(mu_);
                if (c->cancelled) {
                    stop = true;
                    break;
                }
                const bool wasActive = c->link.IsActive();
                c->link.OnFrame(frame, Clock::now(), out);
                deliver(*c, out, lock, true);
                // The link may have asked to close, or a write may have failed; units received
                // with this frame are then not handed on.
                if (c->cancelled) {
                    stop = true;
                    break;
                }
                activated = !wasActive && c->link.IsActive();
                // An acknowledgement may open the k window for queued units.
                if (!sendASDU_.empty() && c->link.CanSend()) cv_.notify_all();
            }
            // Called once per change to active and without mu_, so the hook can call Send.
            if (activated) onActive_(*this);
            for (const auto& octets : out.received) {
                asdu::ASDU a(option_.params());
                if (auto r = a.UnmarshalBinary(octets); !r) {
                    Warn("asdu UnmarshalBinary failed,%+v", r.error().message);
                    // A unit that cannot be decoded is skipped, and the connection stays up.
                    continue;
                }
                clientHandler(a);
            }
        }
        if (stop) break;
        if (begin == end) begin = end = 0;
    }
    {
        // Also tells the connect loop to stop when it was the stream that ended.
        std::lock_guard lock(mu_);
        cancelLocked(*c);
    }
    Debug("recvLoop stopped");
}

// Picks the handler method by type; types without a case go to ASDUHandler. Runs on the receive
// thread, so a slow handler delays the reading of further frames. A returned error is logged and
// has no other effect.
void Client::clientHandler(asdu::ASDU& a) {
    Debug("ASDU %+v", a);  // formatted only when the log switch is on
    Result<void> r;
    try {
        switch (a.Type) {
            case asdu::C_IC_NA_1: r = handler_.InterrogationHandler(*this, a); break;
            case asdu::C_CI_NA_1: r = handler_.CounterInterrogationHandler(*this, a); break;
            case asdu::C_RD_NA_1: r = handler_.ReadHandler(*this, a); break;
            case asdu::C_CS_NA_1: r = handler_.ClockSyncHandler(*this, a); break;
            case asdu::C_TS_NA_1: r = handler_.TestCommandHandler(*this, a); break;
            case asdu::C_RP_NA_1: r = handler_.ResetProcessHandler(*this, a); break;
            case asdu::C_CD_NA_1: r = handler_.DelayAcquisitionHandler(*this, a); break;
            default: r = handler_.ASDUHandler(*this, a); break;
        }
    } catch (const std::exception& e) {
        Critical("client handler %+v", e.what());
        return;
    } catch (...) {
        Critical("client handler %+v", "unknown failure");
        return;
    }
    if (!r) Warn("Falied handling I frame, error: %v", r.error().message);
}

// The command methods pass this client as the connection to the asdu functions and return their
// result unchanged.
Result<void> Client::InterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qoi) {
    return asdu::InterrogationCmd(*this, coa, ca, qoi);
}
Result<void> Client::CounterInterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qcc) {
    // The raw octet is split into its fields here, because the asdu function takes the parsed
    // form.
    return asdu::CounterInterrogationCmd(*this, coa, ca, asdu::ParseQualifierCountCall(qcc));
}
Result<void> Client::ReadCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::InfoObjAddr ioa) {
    return asdu::ReadCmd(*this, coa, ca, ioa);
}
Result<void> Client::ClockSynchronizationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, asdu::Time t) {
    return asdu::ClockSynchronizationCmd(*this, coa, ca, t);
}
Result<void> Client::ResetProcessCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qrp) {
    return asdu::ResetProcessCmd(*this, coa, ca, qrp);
}
Result<void> Client::DelayAcquireCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint16_t msec) {
    return asdu::DelayAcquireCommand(*this, coa, ca, msec);
}
Result<void> Client::TestCommand(asdu::CauseOfTransmission coa, asdu::CommonAddr ca) {
    return asdu::TestCommand(*this, coa, ca);
}

}  // namespace ranvex::internal::iecp5::cs104

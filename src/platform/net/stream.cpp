/*
 * Opens TCP and TLS connections and gives them blocking reads and writes on top of asynchronous
 * asio calls. A dial builds a Core on its own strand, resolves the address on the calling thread,
 * then runs the connect and, for TLS, the handshake as steps it waits for; the finished Core is
 * wrapped in a StreamImpl. Callers and strand handlers meet at Core's mutex and condition
 * variable: a caller posts work to the strand and sleeps, and the handler stores the result and
 * wakes it. Handlers hold a shared pointer to the Core, so it outlives a stream dropped with I/O
 * under way.
 */
#include "platform/net/stream.h"

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/address.h"
#include "platform/net/error_text.h"

namespace ranvex::platform::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

std::string endpointText(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The shared part of a stream: the socket lives on its strand; callers wait on mu/cv.
// Reads go into a buffer of the stream, so a caller that gives up never leaves the network
// library writing into its memory, and nothing read is lost.
template <class S>
class Core : public std::enable_shared_from_this<Core<S>> {
public:
    // The stream and the timer are both built on the strand, so their completion handlers run
    // there one at a time. The extra arguments go to the stream after the strand; a TLS stream
    // takes its context that way.
    template <class... Args>
    explicit Core(Strand strand, Args&&... args)
        : strand_(strand), stream_(strand, std::forward<Args>(args)...), timer_(strand) {}

    S& stream() { return stream_; }
    tcp::socket& socket() { return stream_lowest(); }
    Strand& strand() { return strand_; }
    asio::steady_timer& timer() { return timer_; }

    // Written by noteEndpoints during the dial, before a StreamImpl exists, and not changed
    // afterwards, so they are read without the mutex.
    std::string local, remote;

    // Serves bytes from rbuf_ and starts a network read when there are none. The order of the
    // checks matters: buffered bytes come first, so data that arrived before a failure or a Close
    // is still delivered. An empty buf returns 0 at once, even on a closed stream.
    Result<std::size_t> ReadSome(std::span<std::uint8_t> buf, Deadline deadline) {
        if (buf.empty()) return std::size_t{0};
        std::unique_lock lock(mu_);
        for (;;) {
            if (rpos_ < rhave_) {
                std::size_t n = std::min(buf.size(), rhave_ - rpos_);
                std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
                rpos_ += n;
                // With 10 bytes buffered and a 4-byte buf, calls return 4, 4 and 2; the last one
                // sets both positions back to 0, which marks the buffer as free for the next
                // network read.
                if (rpos_ == rhave_) rpos_ = rhave_ = 0;
                return n;
            }
            if (closed_) return Fail(ErrorKind::Closed, op("read") + ": use of closed network connection");
            if (rerr_) {
                // A TLS peer that drops the connection without a close notice gives
                // stream_truncated; it is treated as a plain end of stream.
                if (*rerr_ == asio::error::eof || *rerr_ == ssl::error::stream_truncated) return Fail(ErrorKind::Eof, "EOF");
                return Fail(ErrorKind::Read, op("read") + ": " + LowerFirst(rerr_->message()));
            }
            // The flag stays set when a caller times out, so the next call waits for the read
            // already under way instead of starting a second one into the same buffer.
            if (!reading_) {
                reading_ = true;
                // Starts an asynchronous read on a network thread; does not block it.
                asio::post(strand_, [self = this->shared_from_this()] { self->startRead(); });
            }
            auto ready = [&] { return rpos_ < rhave_ || closed_ || rerr_; };
            if (!deadline) {
                cv_.wait(lock, ready);
            } else if (!cv_.wait_until(lock, *deadline, ready)) {
                return Fail(ErrorKind::Timeout, op("read") + ": i/o timeout");
            }
        }
    }

    // Waits for its turn, hands a copy of the data to the strand and waits for that write to
    // finish. The same absolute deadline bounds both waits, so time spent behind an earlier write
    // is taken from this one.
    Result<void> WriteAll(std::span<const std::uint8_t> data, Deadline deadline) {
        std::unique_lock lock(mu_);
        // Returns false when the deadline passed with the condition still unmet; without a
        // deadline it can only return true.
        auto wait = [&](auto pred) {
            if (!deadline) {
                cv_.wait(lock, pred);
                return true;
            }
            return cv_.wait_until(lock, *deadline, pred);
        };
        // One write at a time: a write that timed out may still be on its way.
        if (!wait([&] { return !writing_ || closed_ || werr_; }))
            return Fail(ErrorKind::Timeout, op("write") + ": i/o timeout");
        if (closed_) return Fail(ErrorKind::Closed, op("write") + ": use of closed network connection");
        if (werr_) return Fail(ErrorKind::Write, op("write") + ": " + LowerFirst(werr_->message()));
        // Empty data still waits for an earlier write and reports its failure; it just sends
        // nothing.
        if (data.empty()) return {};
        writing_ = true;
        // Numbers this write so that its own completion can be told from that of an earlier one:
        // write 3 is finished once wdone_ reaches 3.
        std::uint64_t mine = ++wstarted_;
        // The copy belongs to the handlers, because a caller that times out may free its data
        // while the write is still running.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
        // Starts an asynchronous write; the handlers take a short lock and never block.
        asio::post(strand_, [self = this->shared_from_this(), bytes, mine] {
            asio::async_write(self->stream_, asio::buffer(*bytes), [self, bytes, mine](const error_code& ec, std::size_t) {
                std::lock_guard l(self->mu_);
                self->writing_ = false;
                self->wdone_ = mine;
                // The first failure is kept and fails every later write, since part of the data
                // may have gone out and the peer could no longer follow the byte stream.
                if (ec && !self->werr_) self->werr_ = ec;
                self->cv_.notify_all();
            });
        });
        if (!wait([&] { return wdone_ >= mine || closed_; })) return Fail(ErrorKind::Timeout, op("write") + ": i/o timeout");
        // A Close that comes before this thread wakes gives Closed even if the write itself had
        // completed.
        if (wdone_ < mine || closed_) return Fail(ErrorKind::Closed, op("write") + ": use of closed network connection");
        if (werr_) return Fail(ErrorKind::Write, op("write") + ": " + LowerFirst(werr_->message()));
        return {};
    }

    // Sets the flag and wakes the waiters first, so they report Closed rather than the abort error
    // the closing socket produces. The socket itself is closed on the strand, where its other
    // operations run. Later calls return without posting again.
    void Close() {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            closed_ = true;
            cv_.notify_all();
        }
        asio::post(strand_, [self = this->shared_from_this()] { self->closeNow(); });  // does not block
    }

    bool IsClosed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // On the strand.
    void closeNow() {
        error_code ec;
        timer_.cancel();
        // Errors are dropped here: shutdown fails on a socket that never connected, and the close
        // must follow all the same. Closing ends pending operations with operation_aborted, which
        // lets their handlers release the Core.
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

private:
    tcp::socket& stream_lowest() {
        if constexpr (std::is_same_v<S, tcp::socket>) {
            return stream_;
        } else {
            return stream_.next_layer();
        }
    }

    std::string op(const char* what) const { return std::string(what) + " tcp " + local + "->" + remote; }

    // On the strand.
    void startRead() {
        // Fills rbuf_ without holding mu_. That works because ReadSome starts a read when the
        // buffer is empty and copies from it only after this handler has published rhave_ under
        // the lock.
        stream_.async_read_some(asio::buffer(rbuf_), [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
            std::lock_guard lock(self->mu_);
            self->reading_ = false;
            if (ec) {
                // Once set, the error is returned by each later ReadSome that finds no buffered
                // bytes, and no further network read is started.
                if (!self->rerr_) self->rerr_ = ec;
            } else {
                self->rpos_ = 0;
                self->rhave_ = n;
            }
            self->cv_.notify_all();
        });
    }

    Strand strand_;
    S stream_;                  // on the strand
    asio::steady_timer timer_;  // on the strand: dial deadline

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;                  // guarded by mu_
    std::vector<std::uint8_t> rbuf_ = std::vector<std::uint8_t>(16384);  // filled only while rhave_ == 0
    std::size_t rpos_ = 0, rhave_ = 0;     // guarded by mu_
    bool reading_ = false;                 // guarded by mu_
    std::optional<error_code> rerr_;       // guarded by mu_: sticky
    bool writing_ = false;                 // guarded by mu_
    std::uint64_t wstarted_ = 0, wdone_ = 0;  // guarded by mu_
    std::optional<error_code> werr_;       // guarded by mu_: sticky
};

// Presents a Core as a Stream. The destructor closes the Core instead of destroying it, since
// handlers on the strand may still share it.
template <class S>
class StreamImpl final : public Stream {
public:
    explicit StreamImpl(std::shared_ptr<Core<S>> core, std::shared_ptr<ssl::context> ctx = nullptr)
        : ctx_(std::move(ctx)), core_(std::move(core)) {}
    ~StreamImpl() override { core_->Close(); }

    // The peer's end of the stream reaches the stream's users as a Read failure.
    Result<std::size_t> ReadSome(std::span<std::uint8_t> buf, Deadline deadline) override {
        auto n = core_->ReadSome(buf, deadline);
        if (!n) return Fail(ReadFailure(std::move(n.error()), false));
        return n;
    }
    Result<void> ReadFull(std::span<std::uint8_t> buf, Deadline deadline) override {
        // Goes to the Core directly because ReadFullWith needs the raw Eof kind: if 8 bytes are
        // asked for and the peer ends after 3, the failure is "unexpected EOF"; after none, "EOF".
        // The deadline is absolute, so it bounds the whole fill, not each piece.
        return ReadFullWith(buf, [&](std::span<std::uint8_t> rest) { return core_->ReadSome(rest, deadline); });
    }
    Result<void> WriteAll(std::span<const std::uint8_t> data, Deadline deadline) override { return core_->WriteAll(data, deadline); }
    void Close() override { core_->Close(); }
    bool IsClosed() const override { return core_->IsClosed(); }
    const std::string& LocalAddress() const override { return core_->local; }
    const std::string& RemoteAddress() const override { return core_->remote; }

private:
    std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream inside core_
    std::shared_ptr<Core<S>> core_;
};

// One step of a dial (connect or handshake) waited for by the dialling thread.
struct Step {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Set on the strand before the socket is closed, so it is in place when the aborted step calls
    // Finish and wakes the dialling thread.
    bool timedOut = false;
    error_code ec;

    void Finish(const error_code& e) {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        ec = e;
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
    }
};

}  // namespace

struct Dialer::State {
    std::mutex mu;
    bool cancelled = false;                           // guarded by mu
    // Raised before use, so the first id is 1 and 0 is free to mean "not registered" in
    // PendingDial.
    std::uint64_t nextId = 0;                         // guarded by mu
    std::map<std::uint64_t, std::function<void()>> pending;  // guarded by mu: aborts of dials under way
};

Dialer::Dialer(IoService& service) : service_(service), state_(std::make_shared<State>()) {}
Dialer::~Dialer() { Cancel(); }

// Permanent: nothing sets the flag back. The aborts are taken out under the lock and run after it
// is released, so the dialer's mutex is not held while a Core takes its own. Each abort shares its
// Core, which therefore still exists here even if the dial has just ended.
void Dialer::Cancel() {
    std::map<std::uint64_t, std::function<void()>> pending;
    {
        std::lock_guard lock(state_->mu);
        state_->cancelled = true;
        pending.swap(state_->pending);
    }
    for (auto& [id, abort] : pending) abort();
}

bool Dialer::Cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
}

namespace {

// Keeps a dial in the dialer's pending list, so that Cancel closes it, for as long as it lives.
class PendingDial {
public:
    // The check and the insertion share one lock, so a concurrent Cancel either finds this dial in
    // the list or has already set the flag seen here.
    PendingDial(Dialer::State& state, std::function<void()> abort) : state_(state) {
        std::lock_guard lock(state.mu);
        if (state.cancelled) return;
        id_ = ++state.nextId;
        state.pending.emplace(id_, std::move(abort));
    }
    ~PendingDial() {
        if (id_ == 0) return;
        std::lock_guard lock(state_.mu);
        // Does nothing if Cancel has already taken the entry out of the map.
        state_.pending.erase(id_);
    }
    PendingDial(const PendingDial&) = delete;
    PendingDial& operator=(const PendingDial&) = delete;
    // False when the dialer was cancelled before the dial began.
    bool Registered() const { return id_ != 0; }

private:
    Dialer::State& state_;
    std::uint64_t id_ = 0;
};

// One step of a dial (the connect or the TLS handshake) on the core's strand, waited for on
// this thread; start(core, done) begins it. Past the deadline the core is closed, which ends
// the step; so does Close from Cancel.
template <class S, class Start>
Result<void> runStep(const std::shared_ptr<Core<S>>& core, Deadline deadline, const std::string& what, Start start) {
    // Shared with the handlers because the timer's handler, even when cancelled, may run after
    // this function has returned.
    auto step = std::make_shared<Step>();
    // Arms the timer and starts the step; nothing here blocks.
    asio::post(core->strand(), [core, step, start, deadline] {
        // A Close that came before this ran has closed the socket already; a connect started
        // now would open a fresh one and wait out the deadline.
        if (core->IsClosed()) return step->Finish(asio::error::operation_aborted);
        if (deadline) {
            core->timer().expires_at(*deadline);
            core->timer().async_wait([core, step](const error_code& ec) {
                if (ec) return;
                {
                    std::lock_guard lock(step->mu);
                    // The timer may have expired, with its handler already queued, just before the
                    // step finished and cancelled it. Without this check that late handler would
                    // close a good connection.
                    if (step->done) return;
                    step->timedOut = true;
                }
                // Closes the socket without setting closed_, so the result can be told apart from
                // a Close by Cancel. The aborted step then calls Finish.
                core->closeNow();
            });
        }
        start(*core, [core, step](const error_code& ec) {
            core->timer().cancel();
            step->Finish(ec);
        });
    });
    step->Wait();
    // The order decides the error. After a timeout the step also carries an abort error, so
    // timedOut is looked at first; a cancelled dial carries one too, so IsClosed comes before the
    // step's own error. A step that succeeded just as Cancel closed the Core still fails as
    // Closed.
    if (step->timedOut) return Fail(ErrorKind::Timeout, what + ": i/o timeout");
    if (core->IsClosed()) return Fail(ErrorKind::Closed, what + ": dial cancelled");
    if (step->ec) return Fail(ErrorKind::Connect, what + ": " + LowerFirst(step->ec.message()));
    return {};
}

// Runs after the connect, when the socket has both addresses. Turning on no_delay sends small
// writes without waiting to merge them. Failures are ignored: an address that cannot be read stays
// empty.
template <class S>
void noteEndpoints(Core<S>& core) {
    error_code ec;
    core.socket().set_option(tcp::no_delay(true), ec);
    auto l = core.socket().local_endpoint(ec);
    if (!ec) core.local = endpointText(l);
    auto r = core.socket().remote_endpoint(ec);
    if (!ec) core.remote = endpointText(r);
}

// Common path of both dials; `what` begins each error text, `make` builds the Core and an empty
// `prepareTls` means no handshake.
template <class S>
Result<std::shared_ptr<Core<S>>> dial(IoService& service, Dialer::State& state, const std::string& address,
                                      std::chrono::milliseconds timeout, const std::string& what,
                                      const std::function<std::shared_ptr<Core<S>>(Strand)>& make,
                                      const std::function<Result<void>(Core<S>&)>& prepareTls) {
    std::string host, port;
    if (!SplitAddress(address, host, port)) return Fail(ErrorKind::Connect, what + ": missing port in address");
    Deadline deadline;
    // One absolute deadline for the whole dial: with 5000 ms, a lookup and connect that take 2000
    // ms leave 3000 ms for the handshake.
    if (timeout.count() > 0) deadline = Clock::now() + timeout;

    auto core = make(asio::make_strand(service.Context()));
    // Registered before the lookup, so a Cancel during it closes the Core and the connect step
    // then ends without connecting. The entry goes away when this function returns, so a later
    // Cancel does not touch the finished stream.
    PendingDial pending(state, [core] { core->Close(); });
    if (!pending.Registered()) return Fail(ErrorKind::Closed, what + ": dial cancelled");

    // Literal addresses need no lookup; names are looked up on this thread.
    tcp::resolver::results_type endpoints;
    {
        error_code ec;
        tcp::resolver resolver(service.Context());
        // An empty host is replaced by 0.0.0.0. With numeric_service the port must be a number; a
        // service name such as "https" fails here.
        endpoints = resolver.resolve(host.empty() ? std::string("0.0.0.0") : host, port,
                                     tcp::resolver::numeric_service, ec);
        if (ec) return Fail(ErrorKind::Connect, what + ": lookup " + host + ": " + LowerFirst(ec.message()));
    }

    auto connected = runStep(core, deadline, what, [endpoints](Core<S>& c, auto done) {
        // Tries the resolved endpoints in turn until one accepts; all the attempts share the one
        // deadline.
        asio::async_connect(c.socket(), endpoints, [done](const error_code& ec, const tcp::endpoint&) { done(ec); });
    });
    if (!connected) return Fail(connected.error());
    noteEndpoints(*core);
    if (prepareTls) {
        // Must come before the handshake, whose first message already carries the server name set
        // here.
        if (auto p = prepareTls(*core); !p) return Fail(p.error());
        auto shaken = runStep(core, deadline, what, [](Core<S>& c, auto done) {
            // The branch lets the template compile for a plain socket, which has no handshake. The
            // step would then never call done, so it must stay behind the prepareTls check.
            if constexpr (!std::is_same_v<S, tcp::socket>) {
                c.stream().async_handshake(ssl::stream_base::client, [done](const error_code& ec) { done(ec); });
            }
        });
        if (!shaken) {
            auto e = shaken.error();
            // Puts the stage into the text runStep built. The 2 skips the ": " after `what`: for
            // "dial tls h:443", 14 characters long, the cut is at 16, giving "dial tls h:443: tls
            // handshake: " and the reason. Timeouts and cancels keep their text.
            if (e.kind == ErrorKind::Connect) e.message = what + ": tls handshake: " + e.message.substr(what.size() + 2);
            return Fail(e);
        }
    }
    return core;
}

}  // namespace

Result<std::unique_ptr<Stream>> Dialer::DialTcp(const std::string& address, std::chrono::milliseconds timeout) {
    auto core = dial<tcp::socket>(
        service_, *state_, address, timeout, "dial tcp " + address,
        [](Strand s) { return std::make_shared<Core<tcp::socket>>(s); }, nullptr);
    if (!core) return Fail(core.error());
    return std::unique_ptr<Stream>(new StreamImpl<tcp::socket>(*core));
}

Result<std::unique_ptr<Stream>> Dialer::DialTls(const std::string& address, const TlsOptions& tls,
                                                std::chrono::milliseconds timeout) {
    using TlsSocket = ssl::stream<tcp::socket>;
    const std::string what = "dial tls " + address;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    {
        error_code ec;
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
        // The tls_client method negotiates a range of versions; this sets TLS 1.2 as the lowest
        // one accepted.
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        // A given CA file is used instead of the system's store, not in addition to it.
        if (!tls.CaFile.empty()) {
            ctx->load_verify_file(tls.CaFile, ec);
            if (ec) return Fail(ErrorKind::Invalid, what + ": CA file " + tls.CaFile + ": " + LowerFirst(ec.message()));
        } else {
            ctx->set_default_verify_paths(ec);
        }
        // Neither file means no client certificate; one without the other is refused before any
        // connection is made.
        if (!tls.CertFile.empty() || !tls.KeyFile.empty()) {
            if (tls.CertFile.empty() || tls.KeyFile.empty())
                return Fail(ErrorKind::Invalid, what + ": client certificate and key go together");
            ctx->use_certificate_chain_file(tls.CertFile, ec);
            if (ec) return Fail(ErrorKind::Invalid, what + ": certificate " + tls.CertFile + ": " + LowerFirst(ec.message()));
            ctx->use_private_key_file(tls.KeyFile, ssl::context::pem, ec);
            if (ec) return Fail(ErrorKind::Invalid, what + ": key " + tls.KeyFile + ": " + LowerFirst(ec.message()));
        }
        // With verify_peer a certificate that does not check out fails the handshake, which the
        // caller sees as ErrorKind::Connect.
        ctx->set_verify_mode(tls.InsecureSkipVerify ? ssl::verify_none : ssl::verify_peer, ec);
    }
    std::string host, port;
    // The result can be ignored: dial splits the same address again and fails before `name` is
    // used.
    SplitAddress(address, host, port);
    const std::string name = tls.ServerName.empty() ? host : tls.ServerName;

    auto core = dial<TlsSocket>(
        service_, *state_, address, timeout, what,
        [ctx](Strand s) { return std::make_shared<Core<TlsSocket>>(s, *ctx); },
        [&](Core<TlsSocket>& c) -> Result<void> {
            SSL* handle = c.stream().native_handle();
            error_code ec;
            // Used as a test of whether the name is an IP literal. SNI carries host names only, so
            // it is left out for an IP, which is matched against the certificate's IP entries
            // instead of its DNS names.
            asio::ip::make_address(name, ec);
            const bool isIp = !ec;
            if (!isIp && !name.empty()) SSL_set_tlsext_host_name(handle, name.c_str());
            // Placed after the SNI call, so a server that chooses its certificate by name still
            // gets the name when verification is off.
            if (tls.InsecureSkipVerify) return {};
            if (name.empty()) return Fail(ErrorKind::Invalid, what + ": no server name to verify");
            X509_VERIFY_PARAM* param = SSL_get0_param(handle);
            int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
            if (ok != 1) return Fail(ErrorKind::Invalid, what + ": bad server name " + name);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            return {};
        });
    if (!core) return Fail(core.error());
    return std::unique_ptr<Stream>(new StreamImpl<TlsSocket>(*core, ctx));
}

// The local Dialer cancels itself on return, but the dial has left its pending list by then, so
// the returned stream stays open.
Result<std::unique_ptr<Stream>> DialTcp(const std::string& address, std::chrono::milliseconds timeout) {
    Dialer d;
    return d.DialTcp(address, timeout);
}

Result<std::unique_ptr<Stream>> DialTls(const std::string& address, const TlsOptions& tls,
                                        std::chrono::milliseconds timeout) {
    Dialer d;
    return d.DialTls(address, tls, timeout);
}

}  // namespace ranvex::platform::net

#include "internal/iecp5/cs104/client.h"

#include <random>

#include "internal/iecp5/asdu/command.h"
#include "platform/service/join_later.h"

namespace ranvex::internal::iecp5::cs104 {

using namespace std::chrono_literals;

namespace {
constexpr auto kTick = 100ms;
}  // namespace

// The state of one connection, shared by its four threads; guarded by the
// client's mu_ except the stream, whose Read and Write run unlocked in their
// own thread and whose Close may come from any.
struct Client::connection {
    connection(const Config& cfg, Clock::time_point now, const clog::Clog* log, std::unique_ptr<Stream> s)
        : link(cfg, now, log), stream(std::move(s)) {}

    Link link;
    std::unique_ptr<Stream> stream;
    bool cancelled = false;
    std::deque<Bytes> rcvRaw, sendRaw, rcvASDU;
};

Client::Client(ClientHandlerInterface& handler, ClientOption option, std::unique_ptr<Dialer> dialer)
    : handler_(handler),
      option_(std::move(option)),
      dialer_(dialer ? std::move(dialer) : NewNetDialer()),
      rcvASDUCap_(16 * static_cast<std::size_t>(option_.config().RecvUnAckLimitW)),
      sendASDUCap_(16 * static_cast<std::size_t>(option_.config().SendUnAckLimitK)),
      rcvRawCap_(32 * static_cast<std::size_t>(option_.config().RecvUnAckLimitW)),
      sendRawCap_(32 * static_cast<std::size_t>(option_.config().SendUnAckLimitK)) {
    onConnect_ = onConnectionLost_ = onConnectionFailed_ = onActive_ = [](Client&) {};
}

Client::~Client() {
    Close();
    Wait();
}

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
    if (status_ != 0 || loop_.joinable() || closed_) return {};
    status_ = 1;
    loop_ = std::thread([this] { running(); });
    return {};
}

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

Result<void> Client::Send(asdu::ASDU& a) {
    {
        std::lock_guard lock(mu_);
        if (status_ != 2) return Fail(ErrorKind::Closed, "use of closed connection");
    }
    if (!isActive_.load()) return Fail(ErrorKind::Inactive, "server is not active");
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
    deliver(*conn_, out, lock);
}

void Client::SendStopDt() {
    std::unique_lock lock(mu_);
    if (!conn_ || conn_->cancelled) return;
    LinkOutput out;
    conn_->link.SendStopDt(Clock::now(), out);
    deliver(*conn_, out, lock);
}

void Client::cancelLocked(connection& c) {
    if (c.cancelled) return;
    c.cancelled = true;
    if (c.stream) c.stream->Close();
    cv_.notify_all();
}

void Client::deliver(connection& c, LinkOutput& out, std::unique_lock<std::mutex>& lock) {
    if (out.closeReason) {
        cancelLocked(c);
        return;
    }
    isActive_.store(c.link.IsActive());
    for (auto& f : out.frames) {
        cv_.wait(lock, [&] { return c.cancelled || c.sendRaw.size() < sendRawCap_; });
        if (c.cancelled) return;
        c.sendRaw.push_back(std::move(f));
        cv_.notify_all();
    }
    for (auto& a : out.received) {
        cv_.wait(lock, [&] { return c.cancelled || c.rcvASDU.size() < rcvASDUCap_; });
        if (c.cancelled) return;
        c.rcvASDU.push_back(std::move(a));
        cv_.notify_all();
    }
}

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
                if (closed_) break;
            }
            onConnectionFailed_(*this);
            if (!option_.autoReconnect()) break;
            if (!sleepFor(option_.reconnectInterval())) break;
            continue;
        }
        Debug("connect success");
        run(std::move(*stream));
        Debug("disconnected server %+v", server.String());
        if (!sleepFor(std::chrono::milliseconds(500 + std::uniform_int_distribution<int>(0, 499)(rng)))) break;
    }
    std::lock_guard lock(mu_);
    status_ = 0;
}

void Client::run(std::unique_ptr<Stream> stream) {
    Debug("run started!");
    const auto start = Clock::now();
    auto c = std::make_shared<connection>(option_.config(), start, this, std::move(stream));
    {
        std::lock_guard lock(mu_);
        sendASDU_.clear();
        conn_ = c;
        if (closed_) cancelLocked(*c);
        status_ = 2;
    }
    isActive_.store(false);
    std::thread recv([this, c] { recvLoop(c); });
    std::thread send([this, c] { sendLoop(c); });
    std::thread handle([this, c] { handlerLoop(c); });

    onConnect_(*this);

    auto nextTick = start + kTick;
    {
        std::unique_lock lock(mu_);
        while (!c->cancelled) {
            if (c->link.CanSend() && !sendASDU_.empty()) {
                Bytes a = std::move(sendASDU_.front());
                sendASDU_.pop_front();
                LinkOutput out;
                c->link.SendIFrame(a, Clock::now(), out);
                deliver(*c, out, lock);
                continue;
            }
            cv_.wait_until(lock, nextTick, [&] {
                return c->cancelled || !c->rcvRaw.empty() || (c->link.CanSend() && !sendASDU_.empty());
            });
            if (c->cancelled) break;
            LinkOutput out;
            const auto now = Clock::now();
            if (now >= nextTick) {
                while (nextTick <= now) nextTick += kTick;
                c->link.OnTick(now, out);
            } else if (!c->rcvRaw.empty()) {
                Bytes frame = std::move(c->rcvRaw.front());
                c->rcvRaw.pop_front();
                cv_.notify_all();  // room for the reader
                const bool wasActive = c->link.IsActive();
                c->link.OnFrame(frame, now, out);
                deliver(*c, out, lock);
                if (!wasActive && c->link.IsActive() && !c->cancelled) {
                    lock.unlock();
                    onActive_(*this);
                    lock.lock();
                }
                continue;
            } else {
                continue;
            }
            deliver(*c, out, lock);
        }
        isActive_.store(false);
        status_ = 1;
        cancelLocked(*c);
    }
    recv.join();
    send.join();
    handle.join();
    {
        std::lock_guard lock(mu_);
        if (conn_ == c) conn_.reset();
    }
    onConnectionLost_(*this);
    Debug("run stopped!");
}

void Client::recvLoop(std::shared_ptr<connection> c) {
    Debug("recvLoop started");
    frameReader reader;
    for (;;) {
        auto n = c->stream->Read(reader.Space());
        if (!n) {
            if (reader.Empty()) Error("remote connect closed, %v", n.error().message);
            else Error("receive failed, %v", n.error().message);
            break;
        }
        if (!reader.Commit(*n)) continue;
        const auto frame = reader.Frame();
        Debug("RX Raw[% x]", frame);
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return c->cancelled || c->rcvRaw.size() < rcvRawCap_; });
            if (c->cancelled) break;
            c->rcvRaw.emplace_back(frame.begin(), frame.end());
            cv_.notify_all();
        }
        reader.Next();
    }
    {
        std::lock_guard lock(mu_);
        cancelLocked(*c);
    }
    Debug("recvLoop stopped");
}

void Client::sendLoop(std::shared_ptr<connection> c) {
    Debug("sendLoop started");
    for (;;) {
        Bytes frame;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return c->cancelled || !c->sendRaw.empty(); });
            if (c->cancelled) break;
            frame = std::move(c->sendRaw.front());
            c->sendRaw.pop_front();
            cv_.notify_all();
        }
        Debug("TX Raw[% x]", frame);
        if (auto w = c->stream->Write(frame); !w) {
            Error("sendRaw failed, %v", w.error().message);
            break;
        }
    }
    {
        std::lock_guard lock(mu_);
        cancelLocked(*c);
    }
    Debug("sendLoop stopped");
}

void Client::handlerLoop(std::shared_ptr<connection> c) {
    Debug("handlerLoop started");
    for (;;) {
        Bytes octets;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return c->cancelled || !c->rcvASDU.empty(); });
            if (c->cancelled) break;
            octets = std::move(c->rcvASDU.front());
            c->rcvASDU.pop_front();
            cv_.notify_all();
        }
        asdu::ASDU a(option_.params());
        if (auto r = a.UnmarshalBinary(octets); !r) {
            Warn("asdu UnmarshalBinary failed,%+v", r.error().message);
            continue;
        }
        clientHandler(a);
    }
    Debug("handlerLoop stopped");
}

void Client::clientHandler(asdu::ASDU& a) {
    Debug("ASDU %+v", a.String());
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

Result<void> Client::InterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qoi) {
    return asdu::InterrogationCmd(*this, coa, ca, qoi);
}
Result<void> Client::CounterInterrogationCmd(asdu::CauseOfTransmission coa, asdu::CommonAddr ca, std::uint8_t qcc) {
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

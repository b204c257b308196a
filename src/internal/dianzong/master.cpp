#include "internal/dianzong/master.h"

#include <algorithm>

namespace ranvex::internal::dianzong {

namespace {

std::unexpected<Failure> fault(ErrorKind k, std::string m) { return std::unexpected<Failure>(Failure(k, std::move(m))); }
std::unexpected<Failure> fault(const Error& e) { return std::unexpected<Failure>(Failure(e)); }

std::unexpected<Failure> mismatch(std::string m, ProtocolDataUnit answer) {
    Failure f(ErrorKind::Protocol, std::move(m));
    f.answer = std::move(answer);
    return std::unexpected<Failure>(std::move(f));
}

}  // namespace

platform::serial::Mode serialPort::LineMode() const {
    return platform::serial::ModeOf(BaudRate, DataBits, Parity, StopBits);
}

Outcome<void> serialPort::connectLocked() {
    if (port) return {};
    auto opened = platform::serial::Port::Open(Address, LineMode());
    if (!opened) return fault(opened.error());
    port = std::move(*opened);
    port->SetReadTimeout(Timeout);
    port->WatchStop(Stop);
    return {};
}

Outcome<void> serialPort::closeLocked() {
    if (!port) return {};
    auto r = port->Close();
    port.reset();
    if (!r) return fault(r.error());
    return {};
}

Master::~Master() {
    {
        std::lock_guard lock(timerMu_);
        timerStop_ = true;
    }
    timerCv_.notify_all();
    if (closeTimer_.joinable()) closeTimer_.join();
}

void Master::startCloseTimer() {
    if (IdleTimeout.count() <= 0) return;
    std::lock_guard lock(timerMu_);
    closeAt_ = std::chrono::steady_clock::now() + IdleTimeout;
    timerArmed_ = true;
    if (!closeTimer_.joinable()) closeTimer_ = std::thread([this] { timerLoop(); });
    timerCv_.notify_all();
}

void Master::timerLoop() {
    std::unique_lock lock(timerMu_);
    while (!timerStop_) {
        if (!timerArmed_) {
            timerCv_.wait(lock);
            continue;
        }
        const auto at = closeAt_;
        timerCv_.wait_until(lock, at);
        if (timerStop_ || !timerArmed_ || closeAt_ != at || std::chrono::steady_clock::now() < at) continue;
        timerArmed_ = false;
        lock.unlock();  // never held while taking mu: Send holds mu when it arms the timer
        closeIdle();
        lock.lock();
    }
}

void Master::closeIdle() {
    std::lock_guard lock(mu);
    if (IdleTimeout.count() <= 0 || !port) return;
    const auto idle = std::chrono::steady_clock::now() - lastActivity;
    if (idle < IdleTimeout) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    if (Logger)
        Logger(LogLevel::Error, "dianzong: closing connection due to idle timeout: " + std::to_string(ms / 1000) + "." +
                                    std::to_string(1000 + ms % 1000).substr(1) + "s");
    (void)closeLocked();
}

Outcome<void> Master::Connect() {
    std::lock_guard lock(mu);
    return connectLocked();
}

Outcome<void> Master::Close() {
    std::lock_guard lock(mu);
    return closeLocked();
}

bool Master::IsOpen() {
    std::lock_guard lock(mu);
    return port != nullptr;
}

Outcome<ProtocolDataUnit> Master::Send(const ProtocolDataUnit& request) {
    auto frame = Encode(request);
    if (!frame) return fault(frame.error());

    std::lock_guard lock(mu);
    if (auto c = connectLocked(); !c) return std::unexpected(c.error());
    lastActivity = std::chrono::steady_clock::now();
    startCloseTimer();

    if (Logger) Logger(LogLevel::Info, "dianzong发送的报文:" + HexDump(*frame));
    // A late answer to an earlier request must never pass for this one's.
    (void)port->FlushInput();
    // A read time-out of zero would wait without limit.
    const auto readTimeout = std::max(Timeout, std::chrono::milliseconds(1));
    port->SetReadTimeout(readTimeout);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size());
    if (auto w = port->Write(bytes); !w) return fault(w.error());

    // Byte by byte, so the answer ends exactly at its CR.
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    std::string answer;
    bool started = false;
    while (true) {
        std::uint8_t b = 0;
        auto got = port->Read(std::span(&b, 1));
        if (!got) return fault(got.error());
        if (*got == 1) {
            if (b == '~') started = true;
            if (started) {
                answer.push_back(static_cast<char>(b));
                if (b == '\r') break;
            }
        }
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero())
            return fault(ErrorKind::Timeout, std::string("dianzong: 指定超时时间内未能读取到") +
                                                 (started ? "结束位" : "起始位") + "，数据读取超时");
        port->SetReadTimeout(std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), readTimeout));
    }
    if (Logger) Logger(LogLevel::Info, "dianzong接收的报文:" + HexDump(answer));

    auto decoded = Decode(answer);
    if (!decoded) return fault(decoded.error());
    // Matched against the fields as they were written in the request frame.
    if (decoded->Version != WireField(request.Version))
        return mismatch("dianzong: 响应报文的通讯协议版本号Version与请求不匹配", std::move(*decoded));
    if (decoded->Address != request.Address)
        return mismatch("dianzong: 响应报文的设备地址Address与请求不匹配", std::move(*decoded));
    if (decoded->Cid1 != WireField(request.Cid1))
        return mismatch("dianzong: 响应报文的控制标识码Cid1与请求不匹配", std::move(*decoded));
    if (decoded->Cid2 != "00") {
        DianzongError rtn{decoded->Cid2};
        Failure f(ErrorKind::Protocol, rtn.Error());
        f.rtn = std::move(rtn);
        f.answer = std::move(*decoded);
        return std::unexpected<Failure>(std::move(f));
    }
    return *decoded;
}

}  // namespace ranvex::internal::dianzong

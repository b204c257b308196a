/*
 * Runs one request and its answer over a serial line and turns each kind of failure into a
 * Failure. Send encodes first, then holds mu for the whole exchange: it prepares the port, clears
 * old input, writes, collects bytes up to CR, decodes, and compares the answer with the request.
 * Connect, Close and IsOpen take the same mutex, so none of them can act on the port in the middle
 * of an exchange.
 */
#include "internal/dianzong/master.h"

#include <algorithm>

namespace ranvex::internal::dianzong {

namespace {

std::unexpected<Failure> fault(ErrorKind k, std::string m) { return std::unexpected<Failure>(Failure(k, std::move(m))); }
std::unexpected<Failure> fault(const Error& e) { return std::unexpected<Failure>(Failure(e)); }

// Keeps the decoded answer in the failure, so the caller can see what arrived instead.
std::unexpected<Failure> mismatch(std::string m, ProtocolDataUnit answer) {
    Failure f(ErrorKind::Protocol, std::move(m));
    f.answer = std::move(answer);
    return std::unexpected<Failure>(std::move(f));
}

}  // namespace

Outcome<void> Master::Connect() {
    std::lock_guard lock(mu);
    if (auto r = openLocked(); !r) return fault(r.error());
    return {};
}

Outcome<void> Master::Close() {
    // Waits for a running Send to finish, as that holds mu until it returns.
    std::lock_guard lock(mu);
    if (auto r = closeLocked(); !r) return fault(r.error());
    return {};
}

bool Master::IsOpen() {
    std::lock_guard lock(mu);
    return port != nullptr;
}

Outcome<ProtocolDataUnit> Master::Send(const ProtocolDataUnit& request) {
    // Encoded before the lock and the port are touched: an invalid request fails without waiting
    // and without disturbing the line.
    auto frame = Encode(request);
    if (!frame) return fault(frame.error());

    std::lock_guard lock(mu);
    // Stays empty without a Logger or with an IdleTimeout that is not positive.
    IdleNotice notice;
    // A copy of the logger: the notice may run while this master is being destroyed.
    if (Logger && IdleTimeout.count() > 0)
        notice = [logger = Logger](const std::string& n) { logger(LogLevel::Error, "dianzong: " + n); };
    if (auto c = beginExchangeLocked(std::move(notice)); !c) return fault(c.error());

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
            // Bytes before the first "~" are dropped, even a CR. A later "~" is kept as part of
            // the answer and does not restart it.
            if (b == '~') started = true;
            if (started) {
                answer.push_back(static_cast<char>(b));
                if (b == '\r') break;
            }
        }
        // Tested after the byte was handled, so a CR that has been read completes the answer even
        // if the deadline has just passed. The deadline covers the whole answer, so a slow trickle
        // of bytes cannot extend it.
        const auto remaining = deadline - std::chrono::steady_clock::now();
        if (remaining <= std::chrono::steady_clock::duration::zero())
            return fault(ErrorKind::Timeout, std::string("dianzong: 指定超时时间内未能读取到") +
                                                 (started ? "结束位" : "起始位") + "，数据读取超时");
        // Rounded up, because 0.4 ms cut down to 0 would mean a read without limit; it becomes 1
        // ms.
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
    // Looked at last, so a return code is reported only from an answer whose version, address and
    // Cid1 fit the request.
    if (decoded->Cid2 != "00") {
        DianzongError rtn{decoded->Cid2};
        // The text is taken from rtn before rtn is moved into the failure.
        Failure f(ErrorKind::Protocol, rtn.Error());
        f.rtn = std::move(rtn);
        f.answer = std::move(*decoded);
        return std::unexpected<Failure>(std::move(f));
    }
    return *decoded;
}

}  // namespace ranvex::internal::dianzong

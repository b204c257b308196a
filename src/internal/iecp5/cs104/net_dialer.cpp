/*
 * Opens client connections chosen by URL scheme, plain TCP or TLS, and hands them back behind the
 * link's own stream interface. Open builds the address, picks a dial routine and wraps the
 * platform stream in a thin adapter that owns it and forwards to it. Dialing takes two independent
 * routes, so a stop signal for the blocking one is kept beside the platform dialer, and a cancel
 * has to reach both.
 */
#include "platform/net/blocking_stream.h"
#include "platform/net/stream.h"

#include "internal/iecp5/cs104/stream.h"

namespace ranvex::internal::iecp5::cs104 {

namespace {

namespace net = platform::net;

class netStream : public Stream {
public:
    explicit netStream(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_->ReadSome(buf); }
    Result<void> Write(std::span<const std::uint8_t> data) override { return s_->WriteAll(data, std::nullopt); }
    void Close() override { s_->Close(); }
    std::string RemoteAddress() const override { return s_->RemoteAddress(); }

private:
    std::unique_ptr<net::Stream> s_;
};

class netDialer : public Dialer {
public:
    Result<std::unique_ptr<Stream>> Open(const URL& server, const std::optional<TLSConfig>& tls,
                                         Duration timeout) override {
        // A colon in the host means an IPv6 literal, which needs brackets so that the port's colon
        // stays distinct: "::1" with port "2404" becomes "[::1]:2404".
        const std::string host = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
        const std::string address = host + ":" + server.Port;
        // The cast truncates toward zero, so a timeout below one millisecond becomes 0.
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        Result<std::unique_ptr<net::Stream>> s;
        if (server.Scheme == "tcp") {
            // A numeric address gets the blocking connection: the receive loop reads
            // each segment on its own thread.
            s = net::IsNumericAddress(address) ? net::DialBlockingTcp(address, limit, &stop_)
                                               : dialer_.DialTcp(address, limit);
        } else if (server.Scheme == "ssl" || server.Scheme == "tls" || server.Scheme == "tcps") {
            // Without a TLS configuration the options keep their defaults.
            net::TlsOptions o;
            if (tls) {
                o.CaFile = tls->CAFile;
                o.CertFile = tls->CertFile;
                o.KeyFile = tls->KeyFile;
                o.ServerName = tls->ServerName;
                o.InsecureSkipVerify = tls->InsecureSkipVerify;
            }
            s = dialer_.DialTls(address, o, limit);
        } else {
            return Fail(ErrorKind::Invalid, "Unknown protocol");
        }
        if (!s) return Fail(s.error());
        return std::unique_ptr<Stream>(std::make_unique<netStream>(std::move(*s)));
    }
    void Cancel() override {
        // Cancel cannot tell which route an Open is using, so it signals both.
        stop_.Fire();
        dialer_.Cancel();
    }

private:
    net::Dialer dialer_;
    platform::stop::StopSignal stop_;
};

}  // namespace

std::unique_ptr<Dialer> NewNetDialer() { return std::make_unique<netDialer>(); }

}  // namespace ranvex::internal::iecp5::cs104

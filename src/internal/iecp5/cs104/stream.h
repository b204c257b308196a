#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/iecp5/cs104/config.h"
#include "platform/error/error.h"

namespace ranvex::internal::iecp5::cs104 {

// One network connection under the link. Read and Write block; Close may come
// from any thread and makes a blocked Read or Write fail.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
    virtual Result<void> Write(std::span<const std::uint8_t> data) = 0;
    virtual void Close() = 0;
    virtual std::string RemoteAddress() const = 0;
};

// Opens connections for one client. Cancel, from any thread, makes a pending or
// later Open fail at once.
class Dialer {
public:
    virtual ~Dialer() = default;
    virtual Result<std::unique_ptr<Stream>> Open(const URL& server, const std::optional<TLSConfig>& tls,
                                                 Duration timeout) = 0;
    virtual void Cancel() = 0;
};

// TCP for "tcp", TLS over TCP for "ssl", "tls" and "tcps"; any other scheme
// fails with "Unknown protocol".
std::unique_ptr<Dialer> NewNetDialer();

}  // namespace ranvex::internal::iecp5::cs104

#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ranvex::platform {

// What went wrong, for callers that branch on it. The message is the exact text
// the system reports; nobody ever matches on it.
enum class ErrorKind {
    Generic,
    Invalid,    // bad argument or malformed input
    NotFound,   // no such row, file, route, instance
    Timeout,    // a deadline passed
    Connect,    // a connection could not be made
    Read,       // a read failed (not a time-out)
    Write,      // a write failed (not a time-out)
    Closed,     // the peer, port, pool or handle is closed
    Eof,        // the peer ended the stream where a read expected more
    Inactive,   // the link is up, but the peer has not started the data transfer
    Busy,       // the resource is held by somebody else
    Protocol,   // the peer answered something the protocol forbids
    Conflict,   // a unique constraint or a concurrent owner
    Io,         // a local file or device operation failed
    Refused,    // the peer answered that it will not do what was asked
    Unanswered,  // a request was written, at least in part, and no answer came: it may have taken effect
};

struct Error {
    ErrorKind kind = ErrorKind::Generic;
    std::string message;

    Error() = default;
    Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
    explicit Error(std::string m) : message(std::move(m)) {}

    bool Is(ErrorKind k) const { return kind == k; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error{kind, std::move(message)});
}
inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected<Error>(Error{ErrorKind::Generic, std::move(message)});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ranvex::platform

namespace ranvex {
using platform::Error;
using platform::ErrorKind;
using platform::Fail;
using platform::Result;
}  // namespace ranvex

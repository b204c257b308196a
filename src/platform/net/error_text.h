#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "platform/error/error.h"

namespace ranvex::platform::net {

// An error text as the socket layers show it: first letter in lower case.
inline std::string LowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

inline std::string ErrnoText(int e) { return LowerFirst(std::strerror(e)); }

// The reads below every stream report the peer's end of the stream as ErrorKind::Eof; their
// callers see it as a Read failure, "EOF", or "unexpected EOF" when part of what was asked
// for had already arrived. Any other failure passes unchanged.
inline Error ReadFailure(Error e, bool partial) {
    if (e.kind != ErrorKind::Eof) return e;
    return Error{ErrorKind::Read, partial ? "unexpected EOF" : "EOF"};
}

// Fills buf by calls of readSome(std::span<std::uint8_t>) -> Result<std::size_t>, one of the
// reads above; its failure is returned as ReadFailure shows it.
template <class ReadSome>
Result<void> ReadFullWith(std::span<std::uint8_t> buf, ReadSome&& readSome) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = readSome(buf.subspan(got));
        if (!n) return Fail(ReadFailure(std::move(n.error()), got > 0));
        got += *n;
    }
    return {};
}

}  // namespace ranvex::platform::net

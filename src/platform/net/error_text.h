#pragma once

#include <cctype>
#include <cstring>
#include <string>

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

}  // namespace ranvex::platform::net

#pragma once

// The bytes of an answer, written without the network library's serializer.

#include <optional>
#include <string>

#include "platform/http/http.h"

namespace ranvex::platform::http::detail {

// 1xx, 204 and 304 answers carry neither body nor length.
inline bool Bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// Status line and header block of res as the server sends it (byte for byte what the
// network library writes for the same message), or nullopt when res needs the library's own
// field handling: a Connection, Content-Length, Transfer-Encoding or Content-Type header set
// directly, a header value with surrounding blanks, a status outside 100-999 or a version
// other than 1.0 and 1.1.
std::optional<std::string> AnswerHead(const Response& res, unsigned version, bool keep_alive);

}  // namespace ranvex::platform::http::detail

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/common/request.h"
#include "platform/http/http.h"

namespace ranvex::models::response {

inline constexpr int64_t kSuccess = 200;
inline constexpr int64_t kError = 500;
inline constexpr std::string_view kContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kFailWords = "操作失败";
inline constexpr std::string_view kBadParamsWords = "参数异常";

// The answer envelope of every API route. "dataMap" is never filled.
struct Response {
    int64_t Code = 0;
    std::string Message;
    nlohmann::ordered_json Data;  // null when the answer has no payload
    common::Page Page;
};

// The envelope as it goes on the wire: keys "code", "message", "data", "dataMap", "page" in
// that order; "<", ">" and "&" as \u003c, \u003e, \u0026; invalid UTF-8 replaced.
std::string Encode(const Response& r);

// JSON text with "<", ">" and "&" escaped and invalid UTF-8 replaced.
std::string EncodeJson(const nlohmann::ordered_json& value);

// The five answer operations: HTTP 200 with the envelope.
void OkWithMsg(std::string_view message, platform::http::Context& c);
void OkWithInfo(std::string_view message, nlohmann::ordered_json data, platform::http::Context& c);
void OkWithPageInfo(std::string_view message, nlohmann::ordered_json data, const common::Page& page,
                    platform::http::Context& c);
void Fail(platform::http::Context& c);
void FailWithMsg(std::string_view message, platform::http::Context& c);

// A strict-binding failure: HTTP 400 with the envelope 500 "参数异常"; the binding error is
// attached to the request for the request log.
void FailStrictBinding(std::string_view error, platform::http::Context& c);

}  // namespace ranvex::models::response

#pragma once

#include <cstdint>
#include <functional>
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

// A payload that writes its own JSON text, with the answer's escaping, straight into the
// answer body: large lists are never built as trees nor copied into the envelope.
struct RawData {
    std::function<void(std::string& out)> write;
};

// The envelope as it goes on the wire: keys "code", "message", "data", "dataMap", "page" in
// that order; "<", ">" and "&" as \u003c, \u003e, \u0026; invalid UTF-8 replaced.
std::string Encode(const Response& r);
std::string Encode(int64_t code, std::string_view message, const RawData& data, const common::Page& page);

// JSON text with "<", ">" and "&" escaped and invalid UTF-8 replaced.
std::string EncodeJson(const nlohmann::ordered_json& value);
// The same, appended to out.
void AppendJson(std::string& out, const nlohmann::ordered_json& value);

// A list payload: append(out, row) writes each row's JSON text.
template <class Rows, class Append>
RawData ListData(const Rows& rows, Append append) {
    return RawData{[&rows, append](std::string& out) {
        out += '[';
        bool first = true;
        for (const auto& row : rows) {
            if (!first) {
                out += ',';
            }
            size_t before = out.size();
            append(out, row);
            if (first) {
                // Room for the rest at the first row's size, so the text is not regrown
                // (and copied) many times over.
                out.reserve(out.size() + (out.size() - before + 1) * (std::size(rows) - 1) * 9 / 8 + 256);
                first = false;
            }
        }
        out += ']';
    }};
}

// The five answer operations: HTTP 200 with the envelope.
void OkWithMsg(std::string_view message, platform::http::Context& c);
void OkWithInfo(std::string_view message, nlohmann::ordered_json data, platform::http::Context& c);
void OkWithPageInfo(std::string_view message, nlohmann::ordered_json data, const common::Page& page,
                    platform::http::Context& c);
void Fail(platform::http::Context& c);
void FailWithMsg(std::string_view message, platform::http::Context& c);
// The same with a payload that writes its own text.
void OkWithInfo(std::string_view message, const RawData& data, platform::http::Context& c);
void OkWithPageInfo(std::string_view message, const RawData& data, const common::Page& page,
                    platform::http::Context& c);

// A strict-binding failure: HTTP 400 with the envelope 500 "参数异常"; the binding error is
// attached to the request for the request log.
void FailStrictBinding(std::string_view error, platform::http::Context& c);

}  // namespace ranvex::models::response

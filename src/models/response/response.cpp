/*
 * Turns results into the JSON envelope and puts it in the HTTP response. The Ok and Fail calls
 * build either a Response holding a JSON tree or a text from RawData; Encode joins head, payload
 * and tail, and write sets status and body. Ordinary failures still answer HTTP 200, so clients
 * must read "code" to tell them from success; only strict-binding failures use 400.
 */
#include "models/response/response.h"

#include <charconv>

#include "platform/orm/json.h"
#include "platform/text/json.h"

namespace ranvex::models::response {

namespace {

// The longest int64_t, -9223372036854775808, takes 20 characters, so 24 are enough and the
// conversion can't run out of room. The result has no terminating zero, hence the append up to
// r.ptr.
void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Leaves the text open right after "data":, so exactly one JSON value must follow before
// appendTail closes it.
void appendHead(std::string& out, int64_t code, std::string_view message) {
    out += "{\"code\":";
    appendInt(out, code);
    out += ",\"message\":";
    platform::orm::AppendQuoted(out, message, true);
    out += ",\"data\":";
}

void appendTail(std::string& out, const common::Page& page) {
    out += ",\"dataMap\":null,\"page\":{\"pageNum\":";
    appendInt(out, page.PageNum);
    out += ",\"pageSize\":";
    appendInt(out, page.PageSize);
    out += ",\"total\":";
    appendInt(out, page.Total);
    out += "}}";
}

// The body is handed over, not copied.
void write(platform::http::Context& c, int status, std::string body) {
    c.Data(status, kContentType, {});
    auto& out = c.Res().body;
    // An empty body takes over the string's buffer by move; text already there is kept and the new
    // text goes after it.
    if (out.empty()) out = std::move(body);
    else out += body;
}

void write(platform::http::Context& c, int status, const Response& r) { write(c, status, Encode(r)); }

}  // namespace

void AppendJson(std::string& out, const nlohmann::ordered_json& value) {
    std::string raw = platform::text::DumpJson(value);
    // The three characters never occur in JSON outside of text values, so replacing them
    // everywhere only touches texts.
    out.reserve(out.size() + raw.size() + 16);
    for (char ch : raw) {
        switch (ch) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += ch;
        }
    }
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
    std::string out;
    AppendJson(out, value);
    return out;
}

std::string Encode(const Response& r) {
    std::string out;
    appendHead(out, r.Code, r.Message);
    AppendJson(out, r.Data);
    appendTail(out, r.Page);
    return out;
}

std::string Encode(int64_t code, std::string_view message, const RawData& data, const common::Page& page) {
    std::string out;
    appendHead(out, code, message);
    // An empty function would throw when called, so it yields null and the envelope stays valid
    // JSON.
    if (data.write) data.write(out);
    else out += "null";
    appendTail(out, page);
    return out;
}

void OkWithMsg(std::string_view message, platform::http::Context& c) {
    write(c, 200, Response{kSuccess, std::string(message), nullptr, {}});
}

void OkWithInfo(std::string_view message, nlohmann::ordered_json data, platform::http::Context& c) {
    write(c, 200, Response{kSuccess, std::string(message), std::move(data), {}});
}

void OkWithPageInfo(std::string_view message, nlohmann::ordered_json data, const common::Page& page,
                    platform::http::Context& c) {
    write(c, 200, Response{kSuccess, std::string(message), std::move(data), page});
}

// The payload writer runs before this returns, so rows that ListData captured by reference need to
// live only until then.
void OkWithInfo(std::string_view message, const RawData& data, platform::http::Context& c) {
    write(c, 200, Encode(kSuccess, message, data, {}));
}

void OkWithPageInfo(std::string_view message, const RawData& data, const common::Page& page,
                    platform::http::Context& c) {
    write(c, 200, Encode(kSuccess, message, data, page));
}

void Fail(platform::http::Context& c) { write(c, 200, Response{kError, std::string(kFailWords), nullptr, {}}); }

void FailWithMsg(std::string_view message, platform::http::Context& c) {
    write(c, 200, Response{kError, std::string(message), nullptr, {}});
}

void FailStrictBinding(std::string_view error, platform::http::Context& c) {
    c.Error(std::string(error));
    write(c, 400, Response{kError, std::string(kBadParamsWords), nullptr, {}});
}

}  // namespace ranvex::models::response

#include "models/response/response.h"

namespace ranvex::models::response {

namespace {

void write(platform::http::Context& c, int status, const Response& r) { c.Data(status, kContentType, Encode(r)); }

}  // namespace

std::string EncodeJson(const nlohmann::ordered_json& value) {
    std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The three characters never occur in JSON outside of text values, so replacing them
    // everywhere only touches texts.
    std::string out;
    out.reserve(raw.size() + 16);
    for (char ch : raw) {
        switch (ch) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string Encode(const Response& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = r.Code;
    j["message"] = r.Message;
    j["data"] = r.Data;
    j["dataMap"] = nullptr;
    j["page"] = common::ToJson(r.Page);
    return EncodeJson(j);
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

void Fail(platform::http::Context& c) { write(c, 200, Response{kError, std::string(kFailWords), nullptr, {}}); }

void FailWithMsg(std::string_view message, platform::http::Context& c) {
    write(c, 200, Response{kError, std::string(message), nullptr, {}});
}

void FailStrictBinding(std::string_view error, platform::http::Context& c) {
    c.Error(std::string(error));
    write(c, 400, Response{kError, std::string(kBadParamsWords), nullptr, {}});
}

}  // namespace ranvex::models::response

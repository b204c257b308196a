/*
 * Renders a response's status line and header block as text, leaving the body to be sent
 * separately. The checks come first, so a response it declines yields nothing rather than a
 * partial head.
 */
#include "platform/http/answer_text.h"

#include <boost/beast/http/status.hpp>

#include "platform/text/ascii.h"

namespace ranvex::platform::http::detail {
namespace {

bool blankAtEnds(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !v.empty() && (blank(v.front()) || blank(v.back()));
}

bool reservedName(std::string_view name) {
    return text::EqualFold(name, "Connection") || text::EqualFold(name, "Content-Length") ||
           text::EqualFold(name, "Transfer-Encoding") || text::EqualFold(name, "Content-Type");
}

}  // namespace

std::optional<std::string> AnswerHead(const Response& res, unsigned version, bool keep_alive) {
    if (res.status < 100 || res.status > 999 || (version != 10 && version != 11)) return std::nullopt;
    if (blankAtEnds(res.content_type)) return std::nullopt;
    // This is only a reservation: 64 bytes for the status line and fixed headers, and 4 per header
    // for the colon, blank and line end. A low estimate costs a regrowth, not correctness.
    std::size_t size = 64 + res.content_type.size();
    for (const auto& [k, v] : res.headers) {
        if (reservedName(k) || blankAtEnds(v)) return std::nullopt;
        size += k.size() + v.size() + 4;
    }
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
    std::string out;
    out.reserve(size + reason.size());
    out += "HTTP/1.";
    out += version == 10 ? '0' : '1';
    out += ' ';
    out += std::to_string(res.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    auto field = [&out](std::string_view name, std::string_view value) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    };
    for (const auto& [k, v] : res.headers) field(k, v);
    if (!res.content_type.empty()) field("Content-Type", res.content_type);
    // Connection is written only where the choice differs from the version's default: HTTP/1.1
    // stays open and HTTP/1.0 closes unless told otherwise.
    if (version == 11 && !keep_alive) field("Connection", "close");
    if (version == 10 && keep_alive) field("Connection", "keep-alive");
    // The length comes from the body held in res even when head_only is set, so a HEAD answer
    // announces the size GET would send.
    if (!Bodiless(res.status)) field("Content-Length", std::to_string(res.body.size()));
    out += "\r\n";
    return out;
}

}  // namespace ranvex::platform::http::detail

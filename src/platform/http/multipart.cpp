/*
 * Parses a multipart/form-data body into parts and looks them up by name. ParseMultipart takes the
 * boundary from the Content-Type value, then walks the body with one position that moves from
 * delimiter to part headers to data. Part headers go through the same parameter helpers as the
 * Content-Type itself. Part data is a slice of the body, not a decoded copy, so the body has to
 * outlive the form. The first malformed piece fails the whole parse.
 */
#include "platform/http/multipart.h"
#include "platform/text/ascii.h"

#include <algorithm>
#include <cctype>

namespace ranvex::platform::http {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "type; a=b; c="d"" at semicolons outside quotes.
std::vector<std::string_view> splitParams(std::string_view v) {
    // Holds at least one item, even for empty input, so callers may use front(). For form-data;
    // name="a;b" the items are form-data and name="a;b"; they are views into v.
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char ch = v[i];
        // Steps over the escaped character, so that \" does not end the quoted text.
        if (quoted && ch == '\\') {
            ++i;
        } else if (ch == '"') {
            quoted = !quoted;
        } else if (ch == ';' && !quoted) {
            out.push_back(trim(v.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(trim(v.substr(start)));
    return out;
}

std::string unquote(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // Drops the backslash and keeps the character after it, so "a\"b" gives a"b. The bound
        // keeps a backslash right before the closing quote as plain text, so that quote is never
        // copied.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

}  // namespace

std::string HeaderParam(std::string_view value, std::string_view param) {
    auto items = splitParams(value);
    // Item 0 is the value's main part, such as the media type, not a parameter. The first match
    // wins, and an absent parameter looks the same as an empty one.
    for (std::size_t i = 1; i < items.size(); ++i) {
        auto eq = items[i].find('=');
        if (eq == std::string_view::npos) continue;
        if (text::EqualFold(trim(items[i].substr(0, eq)), param)) return unquote(trim(items[i].substr(eq + 1)));
    }
    return {};
}

// Returns the first match, or null. The pointer refers into parts and is good only while the form
// lives and parts is unchanged.
const MultipartPart* MultipartForm::File(std::string_view name) const {
    for (const auto& p : parts)
        if (p.has_filename && p.name == name) return &p;
    return nullptr;
}

const MultipartPart* MultipartForm::Field(std::string_view name) const {
    for (const auto& p : parts)
        if (!p.has_filename && p.name == name) return &p;
    return nullptr;
}

Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body) {
    auto media = trim(content_type.substr(0, content_type.find(';')));
    if (!text::EqualFold(media, "multipart/form-data"))
        return Fail(ErrorKind::Invalid, "request Content-Type isn't multipart/form-data");
    std::string boundary = HeaderParam(content_type, "boundary");
    // 70 characters is the longest boundary RFC 2046 allows.
    if (boundary.empty() || boundary.size() > 70)
        return Fail(ErrorKind::Invalid, "no multipart boundary param in Content-Type");

    const std::string dash = "--" + boundary;
    // The line break before the dashes belongs to the delimiter, not to the data. With boundary X,
    // the bytes between the header block and "\r\n--X" are the part.
    const std::string delimiter = "\r\n" + dash;

    // The first delimiter may open the body or follow a preamble.
    std::size_t pos;
    if (body.starts_with(dash)) {
        pos = dash.size();
    } else {
        auto at = body.find(delimiter);
        if (at == std::string_view::npos) return Fail(ErrorKind::Invalid, "multipart: NextPart: EOF");
        pos = at + delimiter.size();
    }

    MultipartForm form;
    for (;;) {
        if (body.substr(pos, 2) == "--") return form;  // closing delimiter; the epilogue is ignored
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return Fail(ErrorKind::Invalid, "multipart: malformed delimiter line");
        pos += 2;

        MultipartPart part;
        for (;;) {
            auto eol = body.find("\r\n", pos);
            if (eol == std::string_view::npos) return Fail(ErrorKind::Invalid, "multipart: unexpected end of part headers");
            auto line = body.substr(pos, eol - pos);
            pos = eol + 2;
            // The empty line ends the headers and leaves pos on the first data byte.
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) return Fail(ErrorKind::Invalid, "multipart: malformed part header");
            auto name = trim(line.substr(0, colon));
            auto value = trim(line.substr(colon + 1));
            if (text::EqualFold(name, "Content-Disposition")) {
                auto items = splitParams(value);
                // Other dispositions set no name here, and a part that ends up without one is
                // dropped below.
                if (!text::EqualFold(items.front(), "form-data")) continue;
                part.name = HeaderParam(value, "name");
                // Searched by hand because HeaderParam cannot tell filename="" from no filename,
                // and an empty one still marks a file part.
                for (std::size_t i = 1; i < items.size(); ++i) {
                    auto eq = items[i].find('=');
                    if (eq != std::string_view::npos && text::EqualFold(trim(items[i].substr(0, eq)), "filename")) {
                        part.has_filename = true;
                        part.filename = unquote(trim(items[i].substr(eq + 1)));
                    }
                }
            } else if (text::EqualFold(name, "Content-Type")) {
                part.content_type = std::string(value);
            }
        }

        auto end = body.find(delimiter, pos);
        if (end == std::string_view::npos) return Fail(ErrorKind::Invalid, "multipart: missing closing boundary");
        part.data = body.substr(pos, end - pos);
        // Moves past the delimiter, where the loop's start expects either "--" or the end of the
        // delimiter line.
        pos = end + delimiter.size();
        if (!part.name.empty()) form.parts.push_back(std::move(part));
    }
}

}  // namespace ranvex::platform::http

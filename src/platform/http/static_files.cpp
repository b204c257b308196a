/*
 * Serves files from a directory on disk to requests under a URL prefix. The handler strips the
 * prefix, screens the path both encoded and decoded, rebuilds it segment by segment and resolves
 * it against the root, which must still contain the result. A directory then leads to a redirect,
 * its index.html or a generated listing, and a regular file is sent whole. Malformed paths answer
 * 400; whatever cannot be resolved answers 404. The root is resolved anew on each request, so
 * requests share only the captured prefix and root strings.
 */
#include "platform/http/static_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ranvex::platform::http {
namespace {

namespace fs = std::filesystem;

// Extensions carry their dot and must be lower case, because MimeType lowers the file's extension
// before comparing.
struct MimeRow {
    std::string_view ext;
    std::string_view type;
};
constexpr MimeRow kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
    {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},    {".svg", "image/svg+xml"},
    {".png", "image/png"},                  {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
    {".webp", "image/webp"},                {".ico", "image/x-icon"},
    {".woff", "font/woff"},                 {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                   {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},            {".zip", "application/zip"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void badPath(Context& c) { c.String(400, "invalid URL path"); }

void notFound(Context& c) {
    c.Data(404, "text/plain; charset=utf-8", "404 page not found");
}

// Compares whole components, so /srv/www does not contain /srv/www2, as a string prefix test would
// claim. A path equal to root counts as inside. The test is purely lexical: pass canonical paths.
bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *r != *q) return false;
    return true;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Works byte by byte: a space becomes %20. The slash stays, so a directory's trailing slash
// survives in listing links; a colon is escaped, so a name like a:b is not read as a URL scheme.
std::string urlEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void serveFile(Context& c, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return notFound(c);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    c.Data(200, MimeType(file.filename().string()), data);
}

// The links are relative, which works only because StaticHandler first redirects directory URLs
// lacking a final slash.
void serveListing(Context& c, const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (it->is_directory(ec)) name += '/';
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    // URL escaping comes first, then HTML escaping: a&b gives the link a%26b and the text a&amp;b.
    for (const auto& n : names) body += "<a href=\"" + htmlEscape(urlEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    c.Data(200, "text/html; charset=utf-8", body);
}

}  // namespace

// Only the last extension counts: PHOTO.JPG is image/jpeg, while a.tar.gz looks up .gz and gets
// the default.
std::string_view MimeType(std::string_view filename) {
    auto dot = filename.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext = lower(filename.substr(dot));
        for (const auto& row : kMimeTypes)
            if (row.ext == ext) return row.type;
    }
    return "application/octet-stream";
}

Handler StaticHandler(std::string prefix, std::string root) {
    return [prefix = std::move(prefix), root = std::move(root)](Context& c) {
        std::string_view raw = c.Req().path;
        // Cuts by length without comparing, so the route must already have matched the prefix; the
        // min keeps a shorter path from overrunning.
        raw.remove_prefix(std::min(prefix.size(), raw.size()));
        std::string lowered = lower(raw);
        // Must run before decoding, which would hide that these characters came encoded. Even a
        // harmless a%2etxt is refused.
        if (lowered.find("%2e") != std::string::npos || lowered.find("%5c") != std::string::npos ||
            lowered.find("%00") != std::string::npos)
            return badPath(c);
        auto decoded = DecodePath(raw);
        if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
            return badPath(c);
        fs::path rel;
        std::string_view rest = *decoded;
        while (!rest.empty()) {
            auto slash = rest.find('/');
            auto seg = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
            // Skipping empty segments makes a//b equal a/b.
            if (seg.empty()) continue;
            if (seg == "." || seg == "..") return badPath(c);
            rel /= std::string(seg);
        }

        std::error_code ec;
        // A relative root is taken from the current directory; an absolute one replaces it.
        // canonical fails on a missing path, hence the 404.
        fs::path base = fs::canonical(fs::current_path(ec) / root, ec);
        if (ec) return notFound(c);
        // Symbolic links are resolved before the containment test, so a link leading out of the
        // root answers 404.
        fs::path target = fs::canonical(base / rel, ec);
        if (ec || !inside(base, target)) return notFound(c);
        auto st = fs::status(target, ec);
        if (ec) return notFound(c);

        if (fs::is_directory(st)) {
            // Without the final slash a browser at /docs would resolve a.txt to /a.txt instead of
            // /docs/a.txt.
            if (!c.Req().path.ends_with('/')) {
                std::string location = c.Req().path + "/";
                if (!c.Req().raw_query.empty()) location += "?" + c.Req().raw_query;
                c.SetHeader("Location", location);
                return c.Data(301, "text/html; charset=utf-8", "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
            }
            // index.html may itself be a link, so it is resolved and tested again; if that fails,
            // the listing is served.
            fs::path index = fs::canonical(target / "index.html", ec);
            if (!ec && inside(base, index) && fs::is_regular_file(index, ec)) return serveFile(c, index);
            return serveListing(c, target);
        }
        // Keeps out pipes, sockets and devices, where reading to the end could block.
        if (!fs::is_regular_file(st)) return notFound(c);
        serveFile(c, target);
    };
}

}  // namespace ranvex::platform::http

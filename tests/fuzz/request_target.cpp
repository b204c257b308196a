// The request line and headers of an HTTP request, through routing, path parameters,
// the query and the static file handler. The handler must never answer with a file
// outside its root. Input: byte 0 picks the method; then the target up to a line
// feed; then one "name: value" header a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace http = ranvex::platform::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCanary = "outside-the-root-7f3a";

// Built once and shared by all inputs of a run: a temporary folder with the static root, files
// beside that root holding kCanary, and an engine with routes of each pattern kind.
struct Site {
    fs::path dir;
    http::Engine engine;

    Site() {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/ranvex-fuzz-http-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "root" / "sub");
        std::ofstream(dir / "root" / "index.html") << "<p>page</p>";
        std::ofstream(dir / "root" / "sub" / "a.txt") << "a";
        std::ofstream(dir / "secret.txt") << kCanary;
        // Its path begins with the root's own path, so a containment test by bare string prefix
        // would let it through.
        std::ofstream(dir / "rootx") << kCanary;
        // Through this link /web/up/secret.txt names a file outside the root without any ".." in
        // the target.
        fs::create_directory_symlink(dir, dir / "root" / "up");

        engine.GET("/pi/:code", [](http::Context& c) { c.String(200, c.Param("code") + "|" + c.Query("x")); });
        engine.GET("/files/*rest", [](http::Context& c) { c.String(200, c.Param("rest")); });
        engine.POST("/pi/writeData", [](http::Context& c) { c.String(200, c.Query("piCode")); });
        engine.Group("/api").GET("/:a/:b", [](http::Context& c) { c.String(200, c.Param("a") + c.Param("b")); });
        engine.Static("/web", (dir / "root").string());
    }
    ~Site() {
        std::error_code ec;
        // remove_all deletes the link "up" itself and does not follow it; the error code overload
        // keeps the destructor from throwing.
        fs::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Site site;
    if (size < 1) return 0;
    static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    http::Request req;
    req.method = kMethods[data[0] % 5];
    const auto eol = input.find('\n');
    req.target = std::string(input.substr(0, eol));
    // npos + 1 wraps to 0, so without this test a target with no line feed would be read again as
    // headers.
    input = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
    // "/web/a?x=1?y" gives the path "/web/a" and the query "x=1?y".
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        // Emptying the input after a last line without a line feed is what ends the loop.
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The value is kept as it stands after the first colon, leading space included: "Host: a"
        // gives " a".
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }

    (void)http::DecodePath(req.path);
    (void)http::DecodeQueryComponent(req.raw_query);
    (void)req.QueryValue("x");
    (void)req.Dump();
    (void)site.engine.Find(req.method, req.path);
    (void)site.engine.BodyLimit(req.method, req.path);

    http::Response res;
    site.engine.Serve(req, res);
    if (res.body.find(kCanary) != std::string::npos) {
        std::fprintf(stderr, "a file outside the static root was served for %s\n", req.target.c_str());
        std::abort();
    }
    return 0;
}

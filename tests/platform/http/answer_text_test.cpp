/*
 * Compares the answer head built by AnswerHead with what Boost.Beast serialises for the same
 * Response. The first test demands equal bytes over a table of answers, HTTP versions and
 * connection modes. The second lists answers for which AnswerHead must return nothing, so that the
 * library writes them instead.
 */
#include "platform/http/answer_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http/write.hpp>

#include "platform/http/beast_detail.h"

namespace ranvex::platform::http {
namespace {

// What the network library writes for the same answer.
std::string libraryText(Response res, unsigned version, bool keep) {
    auto msg = detail::BeastAnswer(res, version, keep);
    std::ostringstream out;
    // Streaming a Beast message writes the start line, the headers and the body, which makes it a
    // full reference text.
    out << *msg;
    return out.str();
}

Response answer(int status, std::string type, std::string body, Headers headers = {}, bool head = false) {
    Response r;
    r.status = status;
    r.content_type = std::move(type);
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.head_only = head;
    return r;
}

TEST(AnswerText, HeadMatchesTheLibraryByteForByte) {
    // Covers names in mixed case, an empty value and a repeated name; both Set-Cookie lines must
    // survive, in order.
    const Headers cors = {{"Access-Control-Allow-Origin", "*"}, {"access-control-allow-methods", "POST, OPTIONS"},
                          {"X-Empty", ""}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    struct Case {
        const char* name;
        Response res;
    };
    // The 204, 304 and 101 cases and the head request send no body. Two of these carry a text all
    // the same, to show that it stays out.
    const Case cases[] = {
        {"text", answer(200, "text/plain; charset=utf-8", "pong", cors)},
        {"json, no headers", answer(200, "application/json; charset=utf-8", "{\"code\":200}")},
        {"empty body", answer(200, "", "")},
        {"preflight 204", answer(204, "", "", cors)},
        {"not modified", answer(304, "text/plain", "ignored")},
        {"informational", answer(101, "", "")},
        {"head", answer(200, "text/html", "<p>not sent</p>", {}, true)},
        {"not found", answer(404, "text/plain", "404 page not found")},
        {"413", answer(413, "text/plain; charset=utf-8", "http: request body too large")},
        {"unregistered status", answer(299, "text/plain", "odd")},
        {"high status", answer(799, "", "x")},
        {"utf-8 body", answer(500, "application/json", "{\"msg\":\"\xe6\x93\x8d\xe4\xbd\x9c\xe5\xa4\xb1\xe8\xb4\xa5\"}")},
    };
    // Each of the 12 cases runs with both versions and both connection modes, 48 comparisons in
    // all.
    for (const auto& c : cases)
        for (unsigned version : {10u, 11u})
            for (bool keep : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + " HTTP/" + (version == 10 ? "1.0" : "1.1") + (keep ? " keep" : " close"));
                auto head = detail::AnswerHead(c.res, version, keep);
                ASSERT_TRUE(head);
                // AnswerHead yields no body, so it is appended here under the same conditions in
                // which one is sent.
                std::string ours = *head + (c.res.head_only || detail::Bodiless(c.res.status) ? "" : c.res.body);
                EXPECT_EQ(ours, libraryText(c.res, version, keep));
            }
}

TEST(AnswerText, LeavesHeadersWithTheirOwnRulesToTheLibrary) {
    struct Case {
        const char* name;
        Response res;
        // Defaults to HTTP/1.1, so just the last case has to name a version.
        unsigned version = 11;
    };
    const Case cases[] = {
        {"connection set by a handler", answer(200, "", "x", {{"connection", "upgrade"}})},
        {"length set by a handler", answer(200, "", "x", {{"Content-Length", "1"}})},
        {"transfer coding", answer(200, "", "x", {{"Transfer-Encoding", "chunked"}})},
        {"type set directly", answer(200, "", "x", {{"content-type", "text/plain"}})},
        {"blank around a value", answer(200, "", "x", {{"X-A", " padded"}})},
        {"blank around the type", answer(200, "text/plain ", "x")},
        {"status out of range", answer(1000, "", "x")},
        {"HTTP/2.0", answer(200, "", "x"), 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty result is the signal to fall back. A head returned here could contradict a
        // header that the handler set itself.
        EXPECT_FALSE(detail::AnswerHead(c.res, c.version, true));
    }
}

}  // namespace
}  // namespace ranvex::platform::http

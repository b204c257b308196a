/*
 * Feeds ParseMultipart content types with bodies written out in full, then compares the parts, or
 * the error kind when the input is malformed. Two tests walk tables of cases and put the case name
 * in the trace, so a failure tells which row broke. Another checks that lookup by name keeps files
 * and text fields apart.
 */
#include <gtest/gtest.h>

#include "platform/http/multipart.h"

namespace ranvex::platform::http {
namespace {

// What one parsed part should hold; file is compared with has_filename, so a part is known as a
// file by the presence of a filename and not by its data.
struct Want {
    std::string name, filename, data;
    bool file;
};

TEST(Multipart, ParsesBodies) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL and the text after it; from a plain char pointer the string would
    // stop there. The line starting with "--" resembles a delimiter but has to remain data.
    const std::string binary = "PK\x03\x04\r\n--not-the-boundary\r\n\0end"s;
    struct Case {
        std::string_view name;
        std::string content_type;
        std::string body;
        std::vector<Want> want;
    };
    // The line break before a delimiter belongs to the delimiter: "A\r\n--XyZ--" yields "A", while
    // the break inside "line1\r\nline2" stays. A boundary with a colon or space is quoted in the
    // header but stands bare in the body. The last row shows that a form without parts is valid.
    const Case cases[] = {
        {"quoted boundary, file and code",
         "multipart/form-data; boundary=\"b:1 x\"",
         "--b:1 x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.xlsx\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + binary + "\r\n"
         "--b:1 x\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\nC-01\r\n--b:1 x--\r\n",
         {{"file", "c.xlsx", binary, true}, {"code", "", "C-01", false}}},
        {"unquoted boundary, upper-case media type, preamble and epilogue",
         "Multipart/Form-Data; charset=utf-8; boundary=XyZ",
         "preamble text\r\n--XyZ\r\ncontent-disposition: form-data; name=code\r\n\r\n"
         "A\r\n--XyZ--\r\nepilogue",
         {{"code", "", "A", false}}},
        {"two text fields, empty value, file name with escaped quote",
         "multipart/form-data; boundary=q",
         "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
         "--q\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nline1\r\nline2\r\n"
         "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\\\"y.txt\"\r\n\r\nz\r\n--q--",
         {{"a", "", "", false}, {"b", "", "line1\r\nline2", false}, {"f", "x\"y.txt", "z", true}}},
        {"no parts", "multipart/form-data; boundary=q", "--q--\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = ParseMultipart(c.content_type, c.body);
        // Has to end the test on failure, because the lines below read form->parts.
        ASSERT_TRUE(form.has_value()) << form.error().message;
        // Equal counts are required before the loop uses one index for both lists.
        ASSERT_EQ(form->parts.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(form->parts[i].name, c.want[i].name);
            EXPECT_EQ(form->parts[i].filename, c.want[i].filename);
            EXPECT_EQ(form->parts[i].data, c.want[i].data);
            EXPECT_EQ(form->parts[i].has_filename, c.want[i].file);
        }
    }
}

TEST(Multipart, FileAndFieldLookups) {
    // The first part has the name "file" but no filename, so the file lookup must pass over it.
    auto form = ParseMultipart("multipart/form-data; boundary=q",
                               "--q\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nnot a file\r\n"
                               "--q\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n7\r\n--q--\r\n");
    ASSERT_TRUE(form.has_value());
    EXPECT_EQ(form->File("file"), nullptr) << "a text field named file is not a file part";
    ASSERT_NE(form->Field("code"), nullptr);
    EXPECT_EQ(form->Field("code")->data, "7");
}

TEST(Multipart, RefusesMalformedBodies) {
    struct Case {
        std::string_view name;
        std::string content_type;
        std::string body;
    };
    // The "no boundary" row has a body that would parse with q, so the boundary must not be
    // guessed from it. In "--qX" the boundary is followed by neither a line break nor "--", so it
    // is no delimiter.
    const Case cases[] = {
        {"not a form", "application/json", "{}"},
        {"no boundary", "multipart/form-data", "--q--"},
        {"boundary never appears", "multipart/form-data; boundary=q", "hello"},
        {"no closing delimiter", "multipart/form-data; boundary=q",
         "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntruncated"},
        {"headers never end", "multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data"},
        {"garbage after delimiter", "multipart/form-data; boundary=q", "--qX\r\n\r\n--q--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = ParseMultipart(c.content_type, c.body);
        ASSERT_FALSE(form.has_value());
        // Callers can rely on the kind; the message is left unchecked, so its wording may change.
        EXPECT_EQ(form.error().kind, ErrorKind::Invalid);
    }
}

}  // namespace
}  // namespace ranvex::platform::http

// A multipart/form-data upload. Input: the Content-Type header value, a line feed,
// then the body.
#include <cstdint>
#include <string_view>

#include "platform/http/multipart.h"

namespace http = ranvex::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    // The first line feed ends the header value and later ones stay in the body, so an input
    // without one is dropped.
    if (cut == std::string_view::npos) return 0;
    const std::string_view contentType = input.substr(0, cut);
    const std::string_view body = input.substr(cut + 1);
    (void)http::HeaderParam(contentType, "boundary");
    auto form = http::ParseMultipart(contentType, body);
    if (!form) return 0;
    // The names come from the parsed parts, so both lookups get names the form holds, a repeated
    // one once per part.
    for (const auto& part : form->parts) {
        (void)form->File(part.name);
        (void)form->Field(part.name);
    }
    return 0;
}

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::http {

struct MultipartPart {
    std::string name;          // form field name
    std::string filename;      // set for file parts
    bool has_filename = false;
    std::string content_type;  // of the part, empty when not given
    std::string_view data;     // points into the body that was parsed
};

struct MultipartForm {
    std::vector<MultipartPart> parts;  // in body order

    // First part of that name that carries a file name.
    const MultipartPart* File(std::string_view name) const;
    // First part of that name that carries no file name.
    const MultipartPart* Field(std::string_view name) const;
};

// Parses a multipart/form-data body. content_type is the request's Content-Type header, which
// names the boundary (quoted or not). The parts' data are views into body, so an upload is never
// held twice; body must outlive the form. Fails with ErrorKind::Invalid on anything malformed.
Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body);

// The value of one parameter of a header value such as `form-data; name="file"`; empty when absent.
std::string HeaderParam(std::string_view value, std::string_view param);

}  // namespace ranvex::platform::http

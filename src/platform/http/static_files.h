#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace ranvex::platform::http {

// Serves files below root for requests under prefix. root is taken relative to the working
// directory at each request. Paths that could leave the folder are refused: "." and ".."
// segments, encoded dots, NUL and backslashes, and links whose target lies outside.
Handler StaticHandler(std::string prefix, std::string root);

// Content type by file extension.
std::string_view MimeType(std::string_view filename);

}  // namespace ranvex::platform::http

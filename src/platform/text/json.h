#pragma once

#include <string>

namespace ranvex::platform::text {

// The JSON text the process writes out (live messages, queue bodies, API answers, log
// lines): compact, and ill-formed UTF-8 in a string written as U+FFFD instead of failing.
// Works for nlohmann::json and nlohmann::ordered_json alike.
template <class Json>
std::string DumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ranvex::platform::text

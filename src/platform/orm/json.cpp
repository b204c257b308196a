#include "platform/orm/json.h"

namespace ranvex::platform::orm::detail {

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string TypeError(std::string_view key, std::string_view want, std::string_view got) {
    return "json: cannot unmarshal " + std::string(got) + " into field \"" + std::string(key) + "\" of type " +
           std::string(want);
}

}  // namespace ranvex::platform::orm::detail

#include "platform/orm/json.h"

namespace ranvex::platform::orm::detail {

std::string TypeError(std::string_view key, std::string_view want, std::string_view got) {
    return "json: cannot unmarshal " + std::string(got) + " into field \"" + std::string(key) + "\" of type " +
           std::string(want);
}

}  // namespace ranvex::platform::orm::detail

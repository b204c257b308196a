#pragma once

#include <cstdint>

namespace ranvex::global {

// Embedded first in every stored entity: the row id, column "id", JSON key "id".
struct GVA_MODEL {
    uint64_t ID = 0;

    bool operator==(const GVA_MODEL&) const = default;
};

}  // namespace ranvex::global

#pragma once

#include <cstdint>
#include <utility>

#include "internal/bacnet/btypes/btypes.h"

namespace ranvex::internal::bacnet::helpers::data {

// The unsigned value of the object's first property; false and 0 when it holds
// another kind, or when the object has no property ("No value returned" is
// then written to standard output).
std::pair<bool, std::uint32_t> ToUint32(const btypes::Object& obj);

}  // namespace ranvex::internal::bacnet::helpers::data

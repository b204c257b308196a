#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/common/request.h"
#include "platform/error/error.h"
#include "platform/orm/json.h"

namespace ranvex::api {

using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a request body may hold: far above any request
// record, and low enough that every later walk over the document (copies, dumps, the
// destructor) stays well inside a thread's stack.
inline constexpr std::size_t kMaxBodyDepth = 256;

// Reads a request body as one JSON value. Objects keep their members in the order of their
// last occurrence, so that a later duplicate of a key wins also over a differently cased key
// before it. An empty body, text that is not JSON or a body nested deeper than
// kMaxBodyDepth fails with Invalid.
Result<OrderedJson> ParseBody(std::string_view body);

// Handler-only request records.
struct CodeParams {
    std::string Code;                                // "code"
    std::optional<std::vector<std::string>> Codes;  // "codes": absent or null stays unset
};
struct IdParams {
    uint64_t Id = 0;                             // "id"
    std::optional<std::vector<uint64_t>> Ids;  // "ids": absent or null stays unset
};
struct MdParams {
    std::string ModelCode;   // "modelCode"
    std::string DeviceCode;  // "deviceCode"
};
struct changeState {
    std::string Code;      // "code"
    std::string Protocol;  // "protocol"
};

// Binding of request records: keys matched without regard to letter case, unknown keys
// ignored, a missing or null key leaves the zero value, JSON null leaves the whole record
// empty, a value of another JSON type (a number for a text, a negative or fractional
// number for an id) fails with Invalid.
Result<CodeParams> BindCodeParams(const OrderedJson& j);
Result<IdParams> BindIdParams(const OrderedJson& j);
Result<MdParams> BindMdParams(const OrderedJson& j);
Result<changeState> BindChangeState(const OrderedJson& j);
Result<models::common::IdsParams> BindIdsParams(const OrderedJson& j);
Result<models::common::QueryParams> BindQueryParams(const OrderedJson& j);
Result<std::vector<models::common::WriteDataParams>> BindWriteData(const OrderedJson& j);

// A stored entity, through its descriptor.
template <class T>
Result<T> BindEntity(const OrderedJson& j) {
    return platform::orm::FromJson<T>(j);
}

// An id path parameter: decimal digits only (leading zeros allowed), within 64 bits.
Result<uint64_t> ParseId(std::string_view text);

}  // namespace ranvex::api

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace ranvex::models::common {

// Paging of a list query and of its answer.
struct Page {
    int64_t PageNum = 0;   // "pageNum", counted from 1
    int64_t PageSize = 0;  // "pageSize"
    int64_t Total = 0;     // "total": rows matching the filters
};

// Body of the paged queries.
struct QueryParams {
    ::ranvex::models::common::Page Page;                              // "page"; its total is not read
    std::map<std::string, std::string> Params;  // "params": filters by name
};

struct IdsParams {
    std::vector<uint64_t> Ids;  // "ids"
};

// One value to write to one point.
struct PointValueParam {
    std::string PointCode;  // "pointCode"
    std::string Value;      // "value", always text; the driver converts it
};

struct DeviceValueParam {
    std::string DeviceCode;                   // "deviceCode"
    std::vector<PointValueParam> PointValues;  // "points"
};

// One write request to one protocol instance.
struct WriteDataParams {
    std::string PiCode;                         // "piCode"
    std::vector<DeviceValueParam> DeviceValues;  // "devices"
};

// Rows of one page with the paging as used.
template <class T>
struct PageResult {
    std::vector<T> List;
    ::ranvex::models::common::Page Page;
};

// JSON forms. Reading follows the request binding rules: keys matched exactly or
// without regard to case, unknown keys ignored, missing or null keys leave zero
// values, a value of the wrong JSON type fails with Invalid.
nlohmann::ordered_json ToJson(const Page& page);
Result<Page> PageFromJson(const nlohmann::json& j);
Result<QueryParams> QueryParamsFromJson(const nlohmann::json& j);
Result<IdsParams> IdsParamsFromJson(const nlohmann::json& j);

}  // namespace ranvex::models::common

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/config/point.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
class Session;
}

namespace ranvex::service::config {

using models::config::Point;

class PointService {
public:
    Result<Point> Query(uint64_t id) const;
    // The model's points when modelCode is not empty, otherwise the device's.
    Result<std::vector<Point>> QueryByModelOrDeviceCode(const std::string& modelCode,
                                                        const std::string& deviceCode) const;
    // conditions: an object of column name to value (a list: one of them; null: IS NULL).
    // A name that is not a column fails with Invalid and nothing is read.
    Result<std::vector<Point>> QueryByParams(const nlohmann::json& conditions) const;
    Result<void> Add(Point point) const;
    // Points with UseAlarm are inserted one by one, each in a transaction of its own, the
    // others together afterwards; the first failure is answered, and what was stored stays.
    Result<void> BatchAdd(std::vector<Point> points) const;
    // The same inside the caller's transaction tx, each of those transactions a savepoint of it.
    Result<void> BatchAdd(platform::orm::Session& tx, std::vector<Point> points) const;
    // Every column but id and code of the row by id; NotFound when there is none.
    Result<void> Update(const Point& point) const;
    // The point and, for a device point with UseAlarm, its thresholds.
    Result<void> Delete(uint64_t id) const;
    Result<void> DeleteByIds(const std::vector<uint64_t>& ids) const;
};

}  // namespace ranvex::service::config

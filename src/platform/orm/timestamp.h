#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace ranvex::platform::orm {

// A point in time together with the UTC offset it was recorded at. Stored as
// "2025-03-10 09:38:50.1234+08:00", written to JSON as RFC 3339. The unset value
// stands for year 1, January 1, 00:00:00 UTC.
struct Timestamp {
    std::chrono::sys_time<std::chrono::nanoseconds> instant{};
    int32_t offsetSeconds = 0;
    bool set = false;

    static Timestamp Now();
    // The instant in the local zone of the process (TZ).
    static Timestamp Local(std::chrono::sys_time<std::chrono::nanoseconds> instant);

    bool IsZero() const { return !set; }

    std::string StoreText() const;  // "2006-01-02 15:04:05.999999999-07:00"
    std::string Rfc3339() const;    // "2006-01-02T15:04:05.999999999-07:00", "Z" for offset 0

    // Accepts either form (blank or "T" between date and time, "Z" or ±hh:mm).
    // The zero time parses as unset.
    static Result<Timestamp> Parse(std::string_view text);

    // Same instant and offset.
    friend bool operator==(const Timestamp& a, const Timestamp& b) {
        if (!a.set || !b.set) return a.set == b.set;
        return a.instant == b.instant && a.offsetSeconds == b.offsetSeconds;
    }
};

}  // namespace ranvex::platform::orm

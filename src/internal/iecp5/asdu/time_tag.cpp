/*
 * Converts between points in time and the two, three and seven octet time tags of IEC 60870-5.
 * Encoding splits the time into calendar fields of the link's zone and packs them; decoding masks
 * the fields out and rebuilds the time through timeIn. Without a zone, UTC is used. Seconds and
 * milliseconds travel together as one little-endian count within the minute.
 */
#include <ctime>

#include "internal/iecp5/asdu/asdu.h"

namespace ranvex::internal::iecp5::asdu {

namespace {

using namespace std::chrono;

// Calendar fields of t in the zone.
std::tm fieldsIn(Time t, const std::optional<TimeZone>& zone, long& nanos) {
    // Rounds down rather than towards zero, so the remainder is never negative: 0.25 s before the
    // epoch gives second -1 and 750000000 ns.
    const auto secs = floor<seconds>(t);
    nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    const TimeZone z = zone.value_or(TimeZone::UTC());
    if (z.local) {
        localtime_r(&tt, &tm);
    } else {
        // Shifting the count first lets gmtime_r yield the zone's wall clock: with an offset of
        // 3600, 12:00 UTC reads 13:00. timeIn subtracts the same offset.
        tt += static_cast<std::time_t>(z.offset.count());
        gmtime_r(&tt, &tm);
    }
    return tm;
}

// The time of calendar fields in the zone; fields out of range carry over.
Time timeIn(std::tm tm, long millis, const std::optional<TimeZone>& zone) {
    const TimeZone z = zone.value_or(TimeZone::UTC());
    // Whole seconds go into the calendar fields and the rest is added at the end: 61500 ms becomes
    // 61 s, which carries into the next minute, and 500 ms.
    tm.tm_sec += static_cast<int>(millis / 1000);
    std::time_t tt;
    if (z.local) {
        // -1 makes mktime work out itself whether daylight saving time applies; 0 would claim
        // standard time.
        tm.tm_isdst = -1;
        tt = mktime(&tm);
    } else {
        tt = timegm(&tm) - static_cast<std::time_t>(z.offset.count());
    }
    return Time(seconds(tt)) + milliseconds(millis % 1000);
}

// Even a leap second's 60999 fits in 16 bits.
std::uint16_t millisOfMinute(const std::tm& tm, long nanos) {
    return static_cast<std::uint16_t>(tm.tm_sec * 1000 + nanos / 1000000);
}

}  // namespace

std::array<std::uint8_t, 2> CP16Time2a(std::uint16_t msec) {
    return {static_cast<std::uint8_t>(msec), static_cast<std::uint8_t>(msec >> 8)};
}

// Needs at least two octets, since the size is not checked here.
std::uint16_t ParseCP16Time2a(std::span<const std::uint8_t> b) {
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::array<std::uint8_t, 7> CP56Time2a(Time t, std::optional<TimeZone> zone) {
    long nanos = 0;
    const std::tm tm = fieldsIn(t, zone, nanos);
    // At 30.5 s this is 30500, or 0x7724, sent as 0x24 and then 0x77.
    const std::uint16_t ms = millisOfMinute(tm, nanos);
    return {static_cast<std::uint8_t>(ms),
            static_cast<std::uint8_t>(ms >> 8),
            static_cast<std::uint8_t>(tm.tm_min),
            static_cast<std::uint8_t>(tm.tm_hour),
            static_cast<std::uint8_t>(tm.tm_mday | (tm.tm_wday << 5)),
            static_cast<std::uint8_t>(tm.tm_mon + 1),
            static_cast<std::uint8_t>(tm.tm_year + 1900 - 2000)};
}

Time ParseCP56Time2a(std::span<const std::uint8_t> b, std::optional<TimeZone> zone) {
    // A short tag or a set top bit in the minute octet, which marks the time invalid, gives the
    // default Time.
    if (b.size() < 7 || (b[2] & 0x80)) return Time{};
    const long ms = b[0] | (b[1] << 8);
    std::tm tm{};
    // tm_year counts from 1900, so a year octet of 24 becomes 124.
    tm.tm_year = 2000 + (b[6] & 0x7F) - 1900;
    tm.tm_mon = (b[5] & 0x0F) - 1;
    // The upper three bits hold the weekday and are dropped, as the date alone fixes the time.
    tm.tm_mday = b[4] & 0x1F;
    tm.tm_hour = b[3] & 0x1F;
    tm.tm_min = b[2] & 0x3F;
    return timeIn(tm, ms, zone);
}

std::array<std::uint8_t, 3> CP24Time2a(Time t, std::optional<TimeZone> zone) {
    long nanos = 0;
    const std::tm tm = fieldsIn(t, zone, nanos);
    const std::uint16_t ms = millisOfMinute(tm, nanos);
    return {static_cast<std::uint8_t>(ms), static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(tm.tm_min)};
}

Time ParseCP24Time2a(std::span<const std::uint8_t> b, std::optional<TimeZone> zone) {
    if (b.size() < 3 || (b[2] & 0x80)) return Time{};
    const long ms = b[0] | (b[1] << 8);
    // The hour and date come from the machine's clock in its local zone.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::tm tm{};
    tm.tm_year = local.tm_year;
    tm.tm_mon = local.tm_mon;
    tm.tm_mday = local.tm_mday;
    tm.tm_hour = local.tm_hour;
    tm.tm_min = b[2] & 0x3F;
    return timeIn(tm, ms, zone);
}

}  // namespace ranvex::internal::iecp5::asdu

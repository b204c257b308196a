/*
 * Converts between points in time and their text, with the UTC offset carried alongside the
 * instant. Writing adds the offset to the instant and splits the sum into calendar fields; parsing
 * checks the fields by position, then subtracts the offset to get the instant back. Where a text
 * gives no offset, the system's local time rules supply one.
 */
#include "platform/orm/timestamp.h"

#include <time.h>

#include <charconv>
#include <cstdio>

namespace ranvex::platform::orm {

namespace {

using Nanos = std::chrono::nanoseconds;

int32_t localOffsetAt(std::chrono::sys_time<Nanos> instant) {
    // Rounds down rather than toward zero, so a fraction before 1970 stays in its own second.
    time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
    struct tm tm {};
    if (localtime_r(&secs, &tm) == nullptr) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string format(const Timestamp& t, char sep) {
    if (!t.set) return sep == 'T' ? "0001-01-01T00:00:00Z" : "0001-01-01 00:00:00+00:00";
    // Shifting the instant lets UTC calendar arithmetic give wall-clock fields: 01:38:50 UTC with
    // offset 28800 becomes 09:38:50.
    auto local = t.instant + std::chrono::seconds(t.offsetSeconds);
    auto day = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd{day};
    auto inDay = local - day;
    auto secs = std::chrono::floor<std::chrono::seconds>(inDay);
    auto frac = (inDay - secs).count();
    long long s = secs.count();
    char buf[80];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep, s / 3600,
                          (s / 60) % 60, s % 60);
    std::string out(buf, static_cast<size_t>(n));
    if (frac > 0) {
        char f[32];
        std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
        // frac is above zero, so stripping stops at a nonzero digit: .123400000 becomes .1234.
        std::string fs(f);
        while (fs.back() == '0') fs.pop_back();
        out += fs;
    }
    if (sep == 'T' && t.offsetSeconds == 0) return out + "Z";
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // Made positive first so that the remainder below is too: -19800 prints as -05:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    return out + buf;
}

// Requires exactly len digits, so a sign or blank fails; out is untouched on failure.
bool number(std::string_view text, size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    for (size_t i = pos; i < pos + len; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return true;
}

}  // namespace

Timestamp Timestamp::Now() {
    return Local(std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now()));
}

Timestamp Timestamp::Local(std::chrono::sys_time<Nanos> instant) {
    return Timestamp{instant, localOffsetAt(instant), true};
}

std::string Timestamp::StoreText() const { return format(*this, ' '); }
std::string Timestamp::Rfc3339() const { return format(*this, 'T'); }

Result<Timestamp> Timestamp::Parse(std::string_view text) {
    auto bad = [&] { return Fail(ErrorKind::Invalid, "cannot parse time \"" + std::string(text) + "\""); };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test must come before the first direct index; number checks its own bounds.
    if (!number(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !number(text, 5, 2, mo) || text[7] != '-' ||
        !number(text, 8, 2, d) || (text[10] != ' ' && text[10] != 'T' && text[10] != 't') || !number(text, 11, 2, h) ||
        text[13] != ':' || !number(text, 14, 2, mi) || text[16] != ':' || !number(text, 17, 2, s))
        return bad();
    size_t pos = 19;
    long long frac = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (digits < 9) {
                frac = frac * 10 + (text[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0) return bad();
        // Scales to nanoseconds: .1234 reads as 1234 and becomes 123400000. Digits past the ninth
        // were skipped without rounding.
        for (; digits < 9; ++digits) frac *= 10;
    }
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                    std::chrono::day(static_cast<unsigned>(d))};
    // Second 60 passes for leap seconds and carries over in the sum below, so 23:59:60 lands on
    // the next midnight.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
    bool hasOffset = true;
    int32_t offset = 0;
    if (pos == text.size()) {
        hasOffset = false;
    } else if (text[pos] == 'Z' || text[pos] == 'z') {
        if (pos + 1 != text.size()) return bad();
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh = 0, om = 0;
        if (text.size() != pos + 6 || !number(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
            !number(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return bad();
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    } else {
        return bad();
    }
    // Has to precede the year check, which would reject year 1.
    if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && frac == 0 && offset == 0) return Timestamp{};
    // The nanosecond clock spans the years 1678 to 2261.
    if (y < 1678 || y > 2261) return bad();
    auto civil = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(s) + Nanos(frac);
    if (!hasOffset) {
        // A text without offset is a local time; find the offset that maps back to it.
        auto guess = std::chrono::sys_time<Nanos>(civil);
        // The second lookup matters near a clock change. If the zone goes from -05:00 to -04:00 at
        // 07:00 UTC, the text 03:30 is first looked up as 03:30 UTC and gets -05:00; that leads to
        // 08:30 UTC, where the offset is -04:00.
        offset = localOffsetAt(guess - std::chrono::seconds(localOffsetAt(guess)));
    }
    return Timestamp{std::chrono::sys_time<Nanos>(civil) - std::chrono::seconds(offset), offset, true};
}

}  // namespace ranvex::platform::orm

// Proleptic Gregorian calendar arithmetic on day counts from 1970-01-01, exact for any year, so
// that dates far from the C library's range (year 1) still convert.
#pragma once

#include <cstdint>

namespace platform::civil {

// Seconds from 1970-01-01T00:00:00Z to the platform's reference date, 2001-01-01T00:00:00Z.
inline constexpr int64_t kReferenceDateUnix = 978307200;

inline constexpr int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline constexpr void civilFromDays(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// The first second of year 1 and the first of year 10000, in seconds from 1970.
inline constexpr int64_t kFirstSecond = daysFromCivil(1, 1, 1) * 86400;
inline constexpr int64_t kEndSecond = daysFromCivil(10000, 1, 1) * 86400;

// A second count from 1970 as its civil date and time of day.
struct Fields {
    int64_t year, month, day, hour, minute, second;
};

inline constexpr Fields fieldsFromUnix(int64_t unix) {
    const int64_t days = floorDiv(unix, 86400);
    const int64_t secondOfDay = unix - days * 86400;
    Fields f{};
    civilFromDays(days, f.year, f.month, f.day);
    f.hour = secondOfDay / 3600;
    f.minute = secondOfDay / 60 % 60;
    f.second = secondOfDay % 60;
    return f;
}

} // namespace platform::civil

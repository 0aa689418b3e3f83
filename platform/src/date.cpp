/*
 * Reads the wall clock as a Date, counted in seconds from the start of 2001 UTC, and prints a Date
 * as UTC text with milliseconds.
 */
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/value.h"

namespace platform {
namespace {

constexpr double kReferenceDateUnixSeconds = 978307200.0;

} // namespace

Date Date::now() {
    const clock::WallTime wall = clock::wallTime();
    return Date{static_cast<double>(wall.seconds) - kReferenceDateUnixSeconds +
                static_cast<double>(wall.nanoseconds) / 1e9};
}

std::string Date::description() const {
    const double unix = secondsSinceReferenceDate + kReferenceDateUnixSeconds;
    // Years 1 to 9999.
    if (!(unix >= -62135596800.0 && unix < 253402300800.0)) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "<date %g>", secondsSinceReferenceDate);
        return buf;
    }
    // Rounding down keeps the fraction positive before 1970: -0.25 gives second -1 and 750 ms,
    // printed as 23:59:59.750.
    const double whole = std::floor(unix);
    const std::time_t seconds = static_cast<std::time_t>(whole);
    int millis = static_cast<int>(std::floor((unix - whole) * 1000));
    millis = millis > 999 ? 999 : millis;
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d +0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

} // namespace platform

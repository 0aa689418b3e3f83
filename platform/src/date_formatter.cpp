#include "platform/date_formatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "civil_date.h"

namespace platform::diagnostics {
namespace {

// The local zone's offset at that instant, in whole minutes (RFC 3339 has no seconds in an
// offset; local mean times do). 0 when the C library cannot say.
int64_t localOffsetSeconds(int64_t unix) {
    const time_t t = static_cast<time_t>(unix);
    struct tm local {};
    if (::localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff / 60 * 60;
}

} // namespace

std::shared_ptr<const DateFormatter> DateFormatter::formatterWithType(int type) {
    if (type != 0) {
        return nullptr;
    }
    static const auto *formatter = new std::shared_ptr<const DateFormatter>(std::make_shared<DateFormatter>());
    return *formatter;
}

std::optional<std::string> DateFormatter::stringFromDate(const Date &date) const {
    const double t = date.secondsSinceReferenceDate;
    // A day's margin either side, for the zone's offset; the year test below is exact.
    if (!std::isfinite(t) || t < static_cast<double>(civil::kFirstSecond - civil::kReferenceDateUnix - 86400) ||
        t >= static_cast<double>(civil::kEndSecond - civil::kReferenceDateUnix + 86400)) {
        return std::nullopt;
    }
    const int64_t unix = static_cast<int64_t>(std::floor(t)) + civil::kReferenceDateUnix;
    const int64_t offset = localOffsetSeconds(unix);
    const civil::Fields f = civil::fieldsFromUnix(unix + offset);
    if (f.year < 1 || f.year > 9999) {
        return std::nullopt;
    }
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[160]; // room for any eight 64-bit fields, so the compiler sees no truncation
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld%c%02lld:%02lld",
                  static_cast<long long>(f.year), static_cast<long long>(f.month), static_cast<long long>(f.day),
                  static_cast<long long>(f.hour), static_cast<long long>(f.minute), static_cast<long long>(f.second),
                  offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
    return std::string(buf);
}

std::optional<std::string> DateFormatter::stringFromValue(const Value &value) const {
    const Date *date = value.date();
    return date ? stringFromDate(*date) : std::nullopt;
}

} // namespace platform::diagnostics

/*
 * Formats fixed points in time, counted in seconds from 2001, under several time zones and
 * compares the text. One formatter serves the whole table while the zone changes under it, so it
 * has to look up the zone at each call and not keep the one it was made in.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/date_formatter.h"
#include "platform/testing/time_zone.h"

using platform::Date;
using platform::diagnostics::DateFormatter;

namespace {

// Seconds from 2001-01-01T00:00:00Z.
constexpr double k20240301Noon = 730987200;
constexpr double kYear1 = -63113904000;     // 0001-01-01T00:00:00Z
constexpr double kYear10000 = 252423993600; // 10000-01-01T00:00:00Z

} // namespace

TEST(DateFormatter, TypeZeroWritesLocalTimeWithItsOffsetInWholeSeconds) {
    // The text is absent when the date has no local year from 1 to 9999. POSIX zone strings count
    // hours west, so XST-5:30 lies east: 12:00 UTC becomes 17:30+05:30.
    const struct {
        const char *tz;
        // Fractions round down, not toward zero: -0.5 is still the last second of 2000.
        double seconds;
        std::optional<std::string> text;
    } cases[] = {
        {"UTC", k20240301Noon, "2024-03-01T12:00:00+00:00"},
        {"UTC", k20240301Noon + 0.999, "2024-03-01T12:00:00+00:00"},
        {"UTC", -0.5, "2000-12-31T23:59:59+00:00"},
        {"XST-5:30", k20240301Noon, "2024-03-01T17:30:00+05:30"},
        {"XST+3", k20240301Noon, "2024-03-01T09:00:00-03:00"},
        {"UTC", kYear1, "0001-01-01T00:00:00+00:00"},
        {"UTC", kYear10000 - 1, "9999-12-31T23:59:59+00:00"},
        {"UTC", kYear10000, std::nullopt},
        {"UTC", kYear1 - 1, std::nullopt},
        // The local year decides: an hour west of year 1, an hour east of year 10000.
        {"XST+1", kYear1 + 1800, std::nullopt},
        {"XST-1", kYear10000 - 1800, std::nullopt},
        {"XST-1", kYear1 - 1800, "0001-01-01T00:30:00+01:00"},
        {"UTC", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"UTC", std::numeric_limits<double>::infinity(), std::nullopt},
        {"UTC", -std::numeric_limits<double>::infinity(), std::nullopt},
    };
    auto formatter = DateFormatter::formatterWithType(0);
    ASSERT_TRUE(formatter);
    for (const auto &c : cases) {
        platform::testing::ScopedTimeZone zone(c.tz);
        EXPECT_EQ(formatter->stringFromDate(Date{c.seconds}), c.text) << c.tz << " " << c.seconds;
    }
    // The same seconds as a plain number are not a date and give no text.
    EXPECT_EQ(formatter->stringFromValue(platform::Value(k20240301Noon)), std::nullopt);
    EXPECT_FALSE(DateFormatter::formatterWithType(1));
}

/*
 * Turns compass readings into localized text. A formatter first tests that its reading exists and
 * is finite, and otherwise answers with the uncalibrated text, the unknown-coordinate text or an
 * empty string. It then rounds the value, writes the digits with the caller's number formatter or
 * a shared default, and sets them into a format from the string table. The combined texts are
 * built from the single ones and repeat the tests first, so that a placeholder is not combined
 * with a direction or a unit.
 */
#include "SkarnCompassFormatting.h"

#include <cmath>
#include <cstdint>

#include "CompassBundle.h"
#include "platform/format.h"

// The first two names select a component and key the outer map of the result; the next two key the
// map inside each component. They are compared by content, not by pointer.
const char *const SkarnCompassLocationComponentLatitudeKey = "SkarnCompassLocationComponentLatitudeKey";
const char *const SkarnCompassLocationComponentLongitudeKey = "SkarnCompassLocationComponentLongitudeKey";
const char *const SkarnCompassLocationDMSKey = "SkarnCompassLocationDMSKey";
const char *const SkarnCompassLocationDirectionKey = "SkarnCompassLocationDirectionKey";

namespace {

using orlent::localizedFormat;
using Formatter = SkarnCompassNumberFormatter;

constexpr const char *kTable = "SkarnCompass";
// Clockwise from north in steps of 45 degrees: the position is the sector number that
// SkarnCompassFormattedDirection computes, so the order must stay. The strings are also table
// keys, alone or with "_FULL" appended.
constexpr const char *kDirectionAbbreviations[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
constexpr double kMetresPerFoot = 0.3048;

// Integers of doubles saturate at the ends of 64 bits; NaN gives 0. Callers keep non-finite values
// away.
int64_t toInt64(double value) { return platform::detail::truncatedInt64(value); }
// Negating INT64_MIN would overflow, which is undefined, so it becomes INT64_MAX.
int64_t saturatingAbs(int64_t value) { return value == INT64_MIN ? INT64_MAX : value < 0 ? -value : value; }

// Digits of the locale current at each call, no grouping, no fraction.
const Formatter &plainFormatter() {
    // Built at first use and never deleted, so it stays valid even while static objects are
    // destroyed at exit. The two formatters below do the same.
    static const auto *formatter = new Formatter(Formatter::Style::None);
    return *formatter;
}

const Formatter &altitudeNumberFormatter() {
    static const auto *formatter = [] {
        auto *f = new Formatter(Formatter::Style::Decimal);
        f->setMaximumFractionDigits(0);
        // SkarnCompassFormattedAltitude passes a whole multiple of its step, so no fraction is
        // left for this mode to decide.
        f->setRoundingMode(Formatter::RoundingMode::Down);
        return f;
    }();
    return *formatter;
}

const Formatter &accuracyNumberFormatter() {
    static const auto *formatter = [] {
        auto *f = new Formatter(Formatter::Style::Decimal);
        f->setMaximumFractionDigits(2);
        return f;
    }();
    return *formatter;
}

// A caller's formatter replaces the default entirely, with its own digits and rounding; null
// selects the default.
std::string numberText(double value, const Formatter *formatter, const Formatter &fallback) {
    return (formatter ? *formatter : fallback).stringFromNumber(value);
}

// Rounds down, so 359.9 shows as 359 and not as 360. Going through an integer also turns -0.0 into
// a plain 0.
std::string formattedDegrees(const Formatter *formatter, double value) {
    const int64_t n = toInt64(std::floor(value));
    return localizedFormat("DEGREE_FORMAT", {numberText(static_cast<double>(n), formatter, plainFormatter())});
}

bool hasAccurateHeading(const VYHeading *heading) { return heading && heading->isAccurate(); }

// Metres, or feet outside a metric locale.
double localLength(double metres, bool metric) { return metric ? metres : metres / kMetresPerFoot; }

// One coordinate ready for display: the digits carry no sign, and the label alone tells the
// hemisphere.
struct Component {
    std::string dms;
    std::string label;
};

// With seconds, a latitude of -33.8688 gives 33 degrees and the LAT_S label. The fraction 0.8688 *
// 60 is 52.128, so 52 minutes; the remaining 0.128 * 60 is 7.68 seconds, which rounds to the
// nearest multiple of 5, 10.
Component formattedCoordinateComponent(bool latitude, bool seconds, double v) {
    Component out;
    // Zero counts as north or east; NaN as south or west.
    out.label = SkarnCompassLocalizedString(latitude ? (v >= 0 ? "LAT_N" : "LAT_S") : (v >= 0 ? "LNG_E" : "LNG_W"),
                                            latitude ? "north coordinate label" : "east coordinate label");
    if (!std::isfinite(v)) {
        out.dms =
            SkarnCompassLocalizedString(seconds ? "LATLNG_UNKNOWN" : "LATLNG_UNKNOWN_NO_SECONDS", "unknown lat/lng");
        return out;
    }
    // Truncation and the absolute value drop the sign: -0.5 gives 0 degrees and 30 minutes, and
    // only the label chosen above still says south or west.
    const int64_t d = toInt64(v);
    const std::string degreeText = plainFormatter().stringFromNumber(static_cast<double>(saturatingAbs(d)));
    // The fraction comes from the double, so that a saturated D leaves the minutes in range.
    const double m = std::fabs((v - std::trunc(v)) * 60);
    // Truncated, not rounded, because the remainder belongs to the seconds. When seconds are not
    // shown it is dropped, so 59.9 minutes shows as 59.
    const double wholeMinutes = std::trunc(m);
    const std::string minuteText = plainFormatter().stringFromNumber(wholeMinutes);
    if (seconds) {
        // Not carried into the minutes: 57.5 s and more show as 60.
        const double s = std::round((m - wholeMinutes) * 60 / 5) * 5;
        out.dms = localizedFormat("LATLNG_FORMAT", {degreeText, minuteText, plainFormatter().stringFromNumber(s)});
    } else {
        out.dms = localizedFormat("LATLNG_FORMAT_NO_SECONDS", {degreeText, minuteText});
    }
    return out;
}

} // namespace

platform::ui::Color SkarnCompassAppTintColor() { return platform::ui::Color::fromRGB255(255, 85, 10); }
platform::ui::Color SkarnCompassBearingTintColor() { return platform::ui::Color::fromRGB255(237, 38, 24); }

// The second argument is unnamed and unused, so the text a caller passes there never appears.
// Without a bundle the key itself is returned. The language is asked for at each call, so a new
// locale applies from the next text on.
std::string SkarnCompassLocalizedString(const std::string &key, const std::string &) {
    const auto &bundle = orlent::compassBundle();
    if (!bundle) {
        return key;
    }
    return bundle->localizedString(key, {}, kTable, {platform::locale::languageTag(platform::locale::currentLocale())});
}

std::string SkarnCompassFormattedUncalibrated() { return SkarnCompassLocalizedString("UNCALIBRATED", "--"); }

std::string SkarnCompassFormattedHeading(const VYHeading *heading, bool markInaccuracy, const Formatter *formatter) {
    if (!hasAccurateHeading(heading) || !std::isfinite(heading->heading())) {
        return SkarnCompassFormattedUncalibrated();
    }
    std::string degrees = formattedDegrees(formatter, heading->heading());
    // Exactly 20 still counts as good enough. The finished degree text, sign included, becomes the
    // argument of the marking format.
    if (markInaccuracy && heading->accuracy() > 20.0) {
        return localizedFormat("INACCURATE_DEGREE_FORMAT", {degrees});
    }
    return degrees;
}

// Sectors are centred on their compass points, hence the shift by half a width. 350 becomes
// floor(372.5) = 372, wraps to 12 and gives sector 0, "N"; 22.5 becomes 45 and gives sector 1,
// "NE".
std::string SkarnCompassFormattedDirection(bool full, double angle) {
    if (!std::isfinite(angle)) {
        return SkarnCompassFormattedUncalibrated();
    }
    constexpr int kWidth = 360 / static_cast<int>(std::size(kDirectionAbbreviations));
    // Floor-modulo into [0, 360) in doubles, so that any finite angle names a sector.
    double k = std::fmod(std::floor(angle + kWidth * 0.5), 360.0);
    // fmod keeps the sign of its first operand, and a negative value would index before the array.
    // For -30, floor(-7.5) is -8, which becomes 352 and gives sector 7, "NW".
    if (k < 0) {
        k += 360;
    }
    const int index = static_cast<int>(k) / kWidth;
    // The wrapped angle is a whole number of at most 359, so the index is at most 7; the
    // comparison only keeps the access within the array.
    std::string key = kDirectionAbbreviations[index < 8 ? index : 0];
    if (full) {
        key += "_FULL";
    }
    return SkarnCompassLocalizedString(key, "direction");
}

// Finiteness needs no test here, since SkarnCompassFormattedDirection answers a non-finite angle
// with the same uncalibrated text.
std::string SkarnCompassFormattedHeadingDirection(const VYHeading *heading) {
    if (!hasAccurateHeading(heading)) {
        return SkarnCompassFormattedUncalibrated();
    }
    return SkarnCompassFormattedDirection(false, heading->heading());
}

std::string SkarnCompassFormattedHeadingAndDirection(const VYHeading *heading, bool markInaccuracy,
                                                     const Formatter *formatter) {
    return SkarnCompassFormattedFullHeadingAndDirection(heading, markInaccuracy, formatter, false);
}

std::string SkarnCompassFormattedFullHeadingAndDirection(const VYHeading *heading, bool markInaccuracy,
                                                         const Formatter *formatter, bool full) {
    // Tested before combining, because both parts would otherwise return the uncalibrated text and
    // it would appear twice.
    if (!hasAccurateHeading(heading) || !std::isfinite(heading->heading())) {
        return SkarnCompassFormattedUncalibrated();
    }
    return localizedFormat("HEADING_DIRECTION_COMBINER",
                           {SkarnCompassFormattedHeading(heading, markInaccuracy, formatter),
                            SkarnCompassFormattedDirection(full, heading->heading())});
}

// A missing bearing gives an empty string, unlike a missing heading, which gives the uncalibrated
// text.
std::string SkarnCompassFormattedBearing(const VYBearing *bearing, const Formatter *formatter) {
    if (!bearing || !std::isfinite(bearing->bearing())) {
        return {};
    }
    return formattedDegrees(formatter, bearing->bearing());
}

std::string SkarnCompassFormattedBearingDirection(const VYBearing *bearing) {
    if (!bearing || !std::isfinite(bearing->bearing())) {
        return {};
    }
    return SkarnCompassFormattedDirection(false, bearing->bearing());
}

std::string SkarnCompassFormattedBearingAndDirection(const VYBearing *bearing, const Formatter *formatter) {
    // Without this test the combiner would be filled with two empty strings and leave only its own
    // separators.
    if (!bearing || !std::isfinite(bearing->bearing())) {
        return {};
    }
    return localizedFormat("HEADING_DIRECTION_COMBINER", {SkarnCompassFormattedBearing(bearing, formatter),
                                                          SkarnCompassFormattedBearingDirection(bearing)});
}

std::string SkarnCompassFormattedIncline(const VYIncline *incline, const Formatter *formatter) {
    if (!incline || !incline->hasReading()) {
        return SkarnCompassFormattedUncalibrated();
    }
    // Any orientation other than vertical reads the horizontal tilt.
    const bool vertical = incline->orientation() == VYIncline::kOrientationVertical;
    const double t = vertical ? incline->verticalTilt() : incline->horizontalTilt();
    if (!std::isfinite(t)) {
        return SkarnCompassFormattedUncalibrated();
    }
    const double magnitude = std::fabs(t);
    // Truncates, except that a tilt just under one degree is lifted: 0.7 shows as 1, while 0.5
    // shows as 0 and 1.9 as 1.
    int64_t n = toInt64(magnitude > 0.5 && magnitude < 1.0 ? std::ceil(t) : std::trunc(t));
    // Only the horizontal orientation loses its sign: -3.2 shows as 3 there and as -3 when
    // vertical.
    if (incline->orientation() == VYIncline::kOrientationHorizontal) {
        n = saturatingAbs(n);
    }
    return localizedFormat("DEGREE_FORMAT", {numberText(static_cast<double>(n), formatter, plainFormatter())});
}

std::string SkarnCompassFormattedAltitude(const VYAltitude *altitude, const Formatter *formatter) {
    if (!altitude || !altitude->hasReading() || !std::isfinite(altitude->altitude())) {
        return SkarnCompassFormattedUncalibrated();
    }
    const bool metric = platform::locale::usesMetricSystem();
    const double x = localLength(altitude->altitude(), metric);
    // The step is in the displayed unit, so it applies after the conversion. A non-GPS altitude of
    // 123.4 m shows as 125 in metres; in feet it is about 404.9 and shows as 400. GPS altitudes
    // round to the nearest whole unit.
    const double step = altitude->type() == VYAltitude::kTypeGPS ? 1 : metric ? 5 : 10;
    // Adding zero turns a rounded -0 into 0, which would otherwise show its sign.
    const double v = step * std::round(x / step) + 0.0;
    return numberText(v, formatter, altitudeNumberFormatter());
}

// Uses the same locale query as the altitude's number; the two must agree, or the number would
// carry the wrong unit.
std::string SkarnCompassFormattedAltitudeUnits() {
    return platform::locale::usesMetricSystem() ? SkarnCompassLocalizedString("ALTITUDE_UNIT_METER", "unit")
                                                : SkarnCompassLocalizedString("ALTITUDE_UNIT_FOOT", "unit");
}

std::string SkarnCompassFormattedAltitudeAndUnits(const VYAltitude *altitude, const Formatter *formatter) {
    // Tested here so that the uncalibrated text is returned alone, without a unit behind it.
    if (!altitude || !altitude->hasReading() || !std::isfinite(altitude->altitude())) {
        return SkarnCompassFormattedUncalibrated();
    }
    return localizedFormat("ALTITUDE_COMBINING_FORMAT",
                           {SkarnCompassFormattedAltitude(altitude, formatter), SkarnCompassFormattedAltitudeUnits()});
}

std::string SkarnCompassFormattedAltitudeAccuracy(const VYAltitude *altitude, const Formatter *formatter) {
    // Looks at the accuracy's own finiteness, not the altitude's, and gives an empty string
    // instead of the uncalibrated text.
    if (!altitude || !altitude->hasReading() || !std::isfinite(altitude->accuracy())) {
        return {};
    }
    // Converted but not rounded to a step as the altitude is: 5 m outside a metric locale is about
    // 16.404 feet, and the default formatter keeps at most two decimals.
    const double y = localLength(altitude->accuracy(), platform::locale::usesMetricSystem());
    return localizedFormat("ACCURACY_FORMAT", {numberText(y, formatter, accuracyNumberFormatter())});
}

SkarnCompassLocationComponents
SkarnCompassFormattedLocationComponentStrings(const VYLocation *location, bool seconds,
                                              const std::vector<std::string> &components) {
    SkarnCompassLocationComponents out;
    if (components.empty()) {
        return out;
    }
    // Without a reading, every requested name gets an entry with the unknown text and an empty
    // direction, whether or not it is one of the two component keys.
    if (!location || !location->hasReading()) {
        const std::string unknown =
            SkarnCompassLocalizedString(seconds ? "LATLNG_UNKNOWN" : "LATLNG_UNKNOWN_NO_SECONDS", "unknown lat/lng");
        for (const std::string &name : components) {
            out[name] = {{SkarnCompassLocationDMSKey, unknown}, {SkarnCompassLocationDirectionKey, ""}};
        }
        return out;
    }
    for (const std::string &name : components) {
        const bool latitude = name == SkarnCompassLocationComponentLatitudeKey;
        // With a reading, a name that is neither key is skipped, so callers must expect it to be
        // absent from the result.
        if (!latitude && name != SkarnCompassLocationComponentLongitudeKey) {
            continue;
        }
        const VYLocationCoordinate c = location->coordinate();
        Component component = formattedCoordinateComponent(latitude, seconds, latitude ? c.latitude : c.longitude);
        out[name] = {{SkarnCompassLocationDMSKey, std::move(component.dms)},
                     {SkarnCompassLocationDirectionKey, std::move(component.label)}};
    }
    return out;
}

std::string SkarnCompassFormattedLocationAndDirectionForComponent(const VYLocation *location, bool seconds,
                                                                  const std::string &component) {
    const SkarnCompassLocationComponents components =
        SkarnCompassFormattedLocationComponentStrings(location, seconds, {component});
    // The entry is absent when the location has a reading but the name is neither component key.
    // An entry that exists holds both inner keys, so the at() calls below do not throw.
    auto it = components.find(component);
    if (it == components.end()) {
        return {};
    }
    return localizedFormat("LATLNG_COMBINING_FORMAT", {it->second.at(SkarnCompassLocationDMSKey),
                                                       it->second.at(SkarnCompassLocationDirectionKey)});
}

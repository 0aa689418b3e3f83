/*
 * Checks the texts that the formatting functions produce for headings, bearings, inclines,
 * altitudes and coordinates, and the tints, text runs and images the complications build on. Small
 * builders make a reading with the values a case needs; the tests pass it by pointer, or pass
 * null, and compare the whole string. Separators, digits and units follow the current locale,
 * which is global to the process, so the fixture sets it before and after each test. Many cases
 * lie on a limit, or use values that are not finite or too large for an integer.
 */
#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/locale.h"

namespace {

using platform::complication::TextRun;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class Formatting : public ::testing::Test {
protected:
    // Several tests end in French or Persian, so the locale is put back for whatever runs next in
    // the process.
    void TearDown() override { platform::locale::setCurrentLocale("en_US"); }
    void SetUp() override { platform::locale::setCurrentLocale("en_US"); }
};

// The reading flag is set by hand so that a case fails or passes on its value and accuracy, and
// not for want of a reading.
VYHeading heading(double value, double accuracy) {
    VYHeading h;
    h.setHasReading(true);
    h.setHeading(value);
    h.setAccuracy(accuracy);
    return h;
}

// The tilt goes to the axis that matches the orientation and the other axis gets 99. A formatter
// that reads the wrong axis would therefore show 99 degrees instead of the expected text.
VYIncline incline(long long orientation, double tilt) {
    VYIncline i;
    i.setHasReading(true);
    i.setOrientation(orientation);
    i.setVerticalTilt(orientation == VYIncline::kOrientationVertical ? tilt : 99);
    i.setHorizontalTilt(orientation == VYIncline::kOrientationVertical ? 99 : tilt);
    return i;
}

// The defaults give a usable reading of the type that is rounded to coarse steps. Cases for whole
// units pass the GPS type instead.
VYAltitude altitude(double metres, long long type = VYAltitude::kTypeNonDEM, double accuracy = 10) {
    VYAltitude a;
    a.setAltitude(metres);
    a.setType(type);
    a.setAccuracy(accuracy);
    return a;
}

VYLocation location(double latitude, double longitude) {
    VYLocation l;
    l.setCoordinate({latitude, longitude});
    l.setAccuracy(10);
    return l;
}

// A caller's formatter, to show that it replaces the built-in number texts.
class Bracketing : public SkarnCompassNumberFormatter {
public:
    // Calls the base for the digits, so the brackets show exactly which part of a text went
    // through the caller's formatter.
    std::string stringFromNumber(double value) const override {
        return "[" + SkarnCompassNumberFormatter::stringFromNumber(value) + "]";
    }
};

TEST_F(Formatting, HeadingTexts) {
    // Degrees are cut, not rounded: 359.7 gives 359 and so cannot become 360. The tilde marks an
    // accuracy worse than 20, so 20 itself has none and 25 has one, and the flag can switch it
    // off. An accuracy of 180 counts as uncalibrated.
    const VYHeading good = heading(359.7, 5), poor = heading(359.7, 25), edge = heading(359.7, 20),
                    uncalibrated = heading(12, 180), nan = heading(kNaN, 5);
    EXPECT_EQ(SkarnCompassFormattedHeading(&good, true, nullptr), "359°");
    EXPECT_EQ(SkarnCompassFormattedHeading(&poor, true, nullptr), "~359°");
    EXPECT_EQ(SkarnCompassFormattedHeading(&poor, false, nullptr), "359°");
    EXPECT_EQ(SkarnCompassFormattedHeading(&edge, true, nullptr), "359°");
    const Bracketing formatter;
    // The formatter receives the bare number, and the degree sign is added afterwards.
    EXPECT_EQ(SkarnCompassFormattedHeading(&good, false, &formatter), "[359]°");
    EXPECT_EQ(SkarnCompassFormattedFullHeadingAndDirection(&good, false, &formatter, true), "[359]° North");
    EXPECT_EQ(SkarnCompassFormattedHeadingAndDirection(&poor, true, nullptr), "~359° N");
    // The cast gives the null the same pointer type as the other two, which the braced list needs.
    // All three kinds of unusable heading give the same dashes, and the combined forms show them
    // once, not twice.
    for (const VYHeading *h : {&uncalibrated, &nan, static_cast<const VYHeading *>(nullptr)}) {
        EXPECT_EQ(SkarnCompassFormattedHeading(h, true, nullptr), "--");
        EXPECT_EQ(SkarnCompassFormattedHeadingDirection(h), "--");
        EXPECT_EQ(SkarnCompassFormattedHeadingAndDirection(h, true, nullptr), "--");
        EXPECT_EQ(SkarnCompassFormattedFullHeadingAndDirection(h, true, nullptr, true), "--");
    }
}

TEST_F(Formatting, DirectionsCoverEveryFiniteAngle) {
    // A direction covers 45 degrees around its middle and includes its lower limit: 22.4 is still
    // "N" and 22.5 already "NE". Other angles are first brought into one turn, so 405 counts as
    // 45, -22.5 as 337.5, which is "N", and -22.6 as 337.4, which is "NW".
    const struct {
        double angle;
        const char *text;
    } cases[] = {{0, "N"},     {22.4, "N"},   {22.5, "NE"},  {67.5, "E"},  {337.4, "NW"},
                 {337.5, "N"}, {359.99, "N"}, {405, "NE"},   {-22.5, "N"}, {-22.6, "NW"},
                 {-67.6, "W"}, {-180, "S"},   {-1e300, "N"}, {1e300, "N"}, {720 + 180, "S"},
                 {kNaN, "--"}, {kInf, "--"},  {-kInf, "--"}, {-0.0, "N"},  {202.5, "SW"}};
    for (const auto &c : cases) {
        EXPECT_EQ(SkarnCompassFormattedDirection(false, c.angle), c.text) << c.angle;
    }
    EXPECT_EQ(SkarnCompassFormattedDirection(true, 45), "Northeast");
}

TEST_F(Formatting, BearingTexts) {
    // A default bearing is a real bearing of 0 and prints as such, unlike a null one. Degrees are
    // cut here as well, so 100.9 gives 100.
    const VYBearing zero, turned = *VYBearing::initWithBearing(100.9);
    EXPECT_EQ(SkarnCompassFormattedBearing(nullptr, nullptr), "");
    EXPECT_EQ(SkarnCompassFormattedBearingDirection(nullptr), "");
    EXPECT_EQ(SkarnCompassFormattedBearingAndDirection(nullptr, nullptr), "");
    EXPECT_EQ(SkarnCompassFormattedBearing(&zero, nullptr), "0°");
    EXPECT_EQ(SkarnCompassFormattedBearingDirection(&zero), "N");
    EXPECT_EQ(SkarnCompassFormattedBearingAndDirection(&turned, nullptr), "100° E");
    VYBearing nan;
    // A bearing that is not a number gives an empty text, like a null one, where a heading would
    // give dashes.
    nan.setBearing(kNaN);
    EXPECT_EQ(SkarnCompassFormattedBearingAndDirection(&nan, nullptr), "");
}

TEST_F(Formatting, InclineRoundsTowardTheNearerWholeDegree) {
    // Above zero a fraction over one half goes up, so 0.7 gives 1 but 0.5 gives 0. Below zero the
    // fraction is dropped, so -1.9 gives -1. Orientation 1 shows the size without the sign. A tilt
    // too large for a 64-bit integer stops at its limit, printed with 16 significant digits.
    const struct {
        long long orientation;
        double tilt;
        const char *text;
    } cases[] = {{0, 0.7, "1°"},
                 {0, -0.7, "0°"},
                 {0, 0.5, "0°"},
                 {0, 1.0, "1°"},
                 {0, -1.9, "-1°"},
                 {1, -12.3, "12°"},
                 {0, -12.3, "-12°"},
                 {2, -12.3, "-12°"},
                 {0, kNaN, "--"},
                 {1, 1e300, "9223372036854776000°"},
                 {1, -1e300, "9223372036854776000°"}};
    for (const auto &c : cases) {
        const VYIncline i = incline(c.orientation, c.tilt);
        EXPECT_EQ(SkarnCompassFormattedIncline(&i, nullptr), c.text) << c.orientation << " " << c.tilt;
    }
    EXPECT_EQ(SkarnCompassFormattedIncline(nullptr, nullptr), "--");
    // An incline made from no value has no reading and prints dashes. The temporary lives until
    // the end of the full expression, so taking its address here is valid.
    EXPECT_EQ(SkarnCompassFormattedIncline(&*VYIncline::newIncline(std::nullopt), nullptr), "--");
}

TEST_F(Formatting, AltitudeInLocalUnitsAndSteps) {
    // The non-DEM type is rounded to steps of 5 metres or 10 feet, with halves away from zero:
    // 12.5 gives 15 and -7.5 gives -10. The GPS type is rounded to whole units. 100 metres are
    // about 328 feet and give 330; 376.1232 metres are 1,234 feet and give 1,230. The space before
    // the unit depends on the locale too.
    const struct {
        const char *locale;
        double metres;
        long long type;
        const char *text, *withUnits;
    } cases[] = {
        {"fr_FR", 12.5, VYAltitude::kTypeNonDEM, "15", "15\u00a0m"},
        {"fr_FR", 2.4, VYAltitude::kTypeNonDEM, "0", "0\u00a0m"},
        {"fr_FR", -7.5, VYAltitude::kTypeNonDEM, "-10", "-10\u00a0m"},
        {"fr_FR", 12.4, VYAltitude::kTypeGPS, "12", "12\u00a0m"},
        {"fr_FR", 12345, VYAltitude::kTypeGPS, "12\u202f345", "12\u202f345\u00a0m"},
        {"en_US", 100, VYAltitude::kTypeNonDEM, "330", "330ft"},
        {"en_US", 376.1232, VYAltitude::kTypeNonDEM, "1,230", "1,230ft"},
        {"fa", 495, VYAltitude::kTypeNonDEM, "\u06f4\u06f9\u06f5", "\u06f4\u06f9\u06f5m"},
    };
    for (const auto &c : cases) {
        platform::locale::setCurrentLocale(c.locale);
        const VYAltitude a = altitude(c.metres, c.type);
        EXPECT_EQ(SkarnCompassFormattedAltitude(&a, nullptr), c.text) << c.locale << " " << c.metres;
        EXPECT_EQ(SkarnCompassFormattedAltitudeAndUnits(&a, nullptr), c.withUnits) << c.locale << " " << c.metres;
    }
    platform::locale::setCurrentLocale("fr_FR");
    const VYAltitude nan = altitude(kNaN), none = altitude(10, VYAltitude::kTypeNone, -1);
    for (const VYAltitude *a : {&nan, &none, static_cast<const VYAltitude *>(nullptr)}) {
        EXPECT_EQ(SkarnCompassFormattedAltitude(a, nullptr), "--");
        EXPECT_EQ(SkarnCompassFormattedAltitudeAndUnits(a, nullptr), "--");
    }
    // An unknown accuracy gives an empty text, not dashes, so it can be appended to an altitude
    // without adding anything.
    EXPECT_EQ(SkarnCompassFormattedAltitudeAccuracy(&none, nullptr), "");
    EXPECT_EQ(SkarnCompassFormattedAltitudeAccuracy(nullptr, nullptr), "");
    const VYAltitude a = altitude(10, VYAltitude::kTypeNonDEM, 3.256);
    // Accuracy is not rounded to steps. It keeps two decimals, so 3.256 gives 3,26 with the French
    // comma, and the same value in feet, about 10.682, gives 10.68 below.
    EXPECT_EQ(SkarnCompassFormattedAltitudeAccuracy(&a, nullptr), "±3,26");
    const Bracketing formatter;
    EXPECT_EQ(SkarnCompassFormattedAltitude(&a, &formatter), "[10]");
    EXPECT_EQ(SkarnCompassFormattedAltitudeUnits(), "m");
    platform::locale::setCurrentLocale("en_US");
    EXPECT_EQ(SkarnCompassFormattedAltitudeAccuracy(&a, nullptr), "±10.68");
    EXPECT_EQ(SkarnCompassFormattedAltitudeUnits(), "ft");
}

TEST_F(Formatting, CoordinateComponents) {
    const std::string lat = SkarnCompassLocationComponentLatitudeKey, lng = SkarnCompassLocationComponentLongitudeKey;
    // The sign moves into the letter, so -0.5 becomes 0°30′ W, and a longitude of 0 counts as
    // east. Values that are not finite give dashes in place of the numbers but still get a letter.
    // Degrees too large for an integer stop at its limit, with 0 minutes.
    const struct {
        double latitude, longitude;
        bool seconds;
        const char *latText, *lngText;
    } cases[] = {
        {12.5, -0.5, true, "12°30′0″ N", "0°30′0″ W"},
        {-12.5, 0, false, "12°30′ S", "0°0′ E"},
        {1 + 59.0 / 60 + 58.0 / 3600, 1, true, "1°59′60″ N", "1°0′0″ E"},
        {kNaN, kInf, true, "--°--′--″ S", "--°--′--″ E"},
        {1e300, -1e300, false, "9223372036854776000°0′ N", "9223372036854776000°0′ W"},
    };
    for (const auto &c : cases) {
        const VYLocation l = location(c.latitude, c.longitude);
        EXPECT_EQ(SkarnCompassFormattedLocationAndDirectionForComponent(&l, c.seconds, lat), c.latText) << c.latitude;
        EXPECT_EQ(SkarnCompassFormattedLocationAndDirectionForComponent(&l, c.seconds, lng), c.lngText) << c.longitude;
    }
    const VYLocation l = location(46.5197, 6.6323);
    // With a location, a key that is neither latitude nor longitude is left out, so three requests
    // give two entries. The latitude has 0.5197 degrees beyond 46, which is 31 minutes and 10.92
    // seconds, shown as 10.
    const auto both = SkarnCompassFormattedLocationComponentStrings(&l, true, {lat, lng, "Altitude"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.at(lat).at(SkarnCompassLocationDMSKey), "46°31′10″");
    EXPECT_EQ(both.at(lng).at(SkarnCompassLocationDirectionKey), "E");
    EXPECT_TRUE(SkarnCompassFormattedLocationComponentStrings(&l, true, {"Altitude"}).empty());
    EXPECT_TRUE(SkarnCompassFormattedLocationComponentStrings(nullptr, true, {}).empty());
    // Without a location the key is not examined: any requested component gets dashes and an empty
    // direction. The dashes follow the seconds flag, so here they have two parts and not three.
    const auto unknown = SkarnCompassFormattedLocationComponentStrings(nullptr, false, {"Altitude"});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown.at("Altitude").at(SkarnCompassLocationDMSKey), "--°--′");
    EXPECT_EQ(unknown.at("Altitude").at(SkarnCompassLocationDirectionKey), "");
}

TEST_F(Formatting, TablesFollowTheLocale) {
    // A key missing from the table comes back as itself, and the comment argument is not shown.
    EXPECT_EQ(SkarnCompassLocalizedString("NO_SUCH_KEY", "comment"), "NO_SUCH_KEY");
    EXPECT_EQ(SkarnCompassLocalizedString("COMPASS_COMPLICATION_TITLE", ""), "Compass");
    platform::locale::setCurrentLocale("fr_FR");
    EXPECT_EQ(SkarnCompassFormattedDirection(true, 270), "Ouest");
    // The same reading is used for both locales, so the changes in language and digits come from
    // the locale at the time of the call.
    const VYHeading h = heading(315.2, 5);
    const Bracketing formatter;
    EXPECT_EQ(SkarnCompassFormattedFullHeadingAndDirection(&h, false, &formatter, true), "[315]° Nord-ouest");
    platform::locale::setCurrentLocale("fa");
    EXPECT_EQ(SkarnCompassFormattedHeading(&h, false, nullptr), "\u06f3\u06f1\u06f5°");
}

TEST_F(Formatting, TintColours) {
    EXPECT_EQ(SkarnCompassAppTintColor(), platform::ui::Color::fromRGB255(255, 85, 10));
    EXPECT_EQ(SkarnCompassBearingTintColor(), platform::ui::Color::fromRGB255(237, 38, 24));
}

TEST_F(Formatting, CombinedTextProviderHasThreePartsOrTwo) {
    const VYHeading accurate = heading(10, 5), inaccurate = heading(10, 200);
    const VYBearing bearing = *VYBearing::initWithBearing(200);
    const auto app = SkarnCompassAppTintColor(), red = SkarnCompassBearingTintColor();
    // A full text has five runs: degrees, direction and bearing, with an untinted space between
    // them. The bearing is left out when it is null, and also when the heading is unusable, as
    // with the accuracy of 200, even though a bearing was passed.
    const struct {
        const VYHeading *heading;
        const VYBearing *bearing;
        std::vector<TextRun> runs;
    } cases[] = {
        {&accurate, &bearing, {{"10°", app}, {" ", {}}, {"N", {}}, {" ", {}}, {"200°", red}}},
        {&accurate, nullptr, {{"10°", app}, {" ", {}}, {"N", {}}}},
        {&inaccurate, &bearing, {{"--", app}, {" ", {}}, {"--", {}}}},
        {nullptr, nullptr, {{"--", app}, {" ", {}}, {"--", {}}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SkarnCompassComplicationHeadingDirectionBearingTextProvider(c.heading, c.bearing)->runs(), c.runs);
    }
}

TEST_F(Formatting, ImagesResolveOnlyInsideTheCatalogue) {
    const auto image = SkarnCompassComplicationImageNamed("Compass/RichBezel Dot");
    ASSERT_NE(image, nullptr);
    // The catalogue images are made for two pixels per point, which the dial views rely on for
    // their sizes.
    EXPECT_EQ(image->scale(), 2);
    // Besides an unknown name, these try an absolute path, a step out of the catalogue, a
    // backslash as separator and an empty name. Each must give null, not an image.
    for (const char *name : {"Compass/Nothing", "/etc/passwd", "../en/SkarnCompass", "Compass\\Arrow", ""}) {
        EXPECT_EQ(SkarnCompassComplicationImageNamed(name), nullptr) << name;
    }
    // The length is passed because a plain literal would end at the embedded null character. The
    // 15 characters are the 13 of "Compass/Arrow", the null and an "x"; a look-up that stopped at
    // the null would see a shorter name than it was given.
    EXPECT_EQ(SkarnCompassComplicationImageNamed(std::string("Compass/Arrow\0x", 15)), nullptr);
}

TEST_F(Formatting, RightToLeftIsDecidedOnce) {
    platform::locale::setCurrentLocale("fa");
    // The first call in a process settles the answer, so Persian has to be current by then. The
    // later switch to English must not change it, and code that needs the current direction cannot
    // rely on this function after a locale change.
    EXPECT_TRUE(SkarnCompassComplicationLayoutIsRTL());
    platform::locale::setCurrentLocale("en_US");
    EXPECT_TRUE(SkarnCompassComplicationLayoutIsRTL());
}

} // namespace

#include "VYReadings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/log.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VYDeviceMotion sample(double heading, double accuracy, VYGravity g = {}, double timestamp = 0) {
    VYDeviceMotion s;
    s.heading = heading;
    s.headingAccuracy = accuracy;
    s.gravity = {g.x, g.y, g.z};
    s.timestamp = timestamp;
    return s;
}

std::shared_ptr<VYHeading> heading(double value, double accuracy, bool reading = true) {
    auto h = std::make_shared<VYHeading>();
    h->setHasReading(reading);
    h->setHeading(value);
    h->setAccuracy(accuracy);
    return h;
}

TEST(VYHeading, FromASampleWithOneCorrectionEachWay) {
    const struct { double in, out; } cases[] = {{360, 0}, {-0.5, 359.5}, {720, 360}, {359.9, 359.9}, {-360, 0}, {0, 0}};
    for (const auto &c : cases) {
        auto h = VYHeading::newHeading(sample(c.in, 5, {}, 12.5));
        EXPECT_TRUE(h->hasReading());
        EXPECT_DOUBLE_EQ(h->heading(), c.out) << c.in;
        EXPECT_EQ(h->accuracy(), 5);
        EXPECT_EQ(h->timestamp(), 12.5);
    }
    auto none = VYHeading::newHeading(std::nullopt);
    EXPECT_FALSE(none->hasReading());
    EXPECT_FALSE(none->isAccurate());
    EXPECT_EQ(none->heading(), 0);
}

TEST(VYHeading, AccurateBelow180) {
    const struct {
        double accuracy;
        bool reading, accurate;
    } cases[] = {{0, true, true},   {179.99, true, true}, {180, true, false},
                 {-1, true, false}, {kNaN, true, false},  {5, false, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(heading(10, c.accuracy, c.reading)->isAccurate(), c.accurate) << c.accuracy << " " << c.reading;
    }
}

TEST(VYHeading, SignificantChangeAndEqualityHaveTheirOwnTolerances) {
    const auto held = heading(100, 5);
    const struct {
        std::optional<VYDeviceMotion> sample;
        bool significant;
    } changes[] = {
        {sample(100.1, 5), false},      {sample(100.1000001, 5), true}, {sample(100, 5.1), false},
        {sample(100, 5.1000001), true}, {sample(99.95, 5.05), false},   {std::nullopt, true},
        {sample(460, 5), true}, // the raw heading is compared
    };
    for (const auto &c : changes) {
        EXPECT_EQ(held->updateHasSignificantChange(c.sample), c.significant)
            << (c.sample ? c.sample->heading : -1) << " " << (c.sample ? c.sample->headingAccuracy : -1);
    }
    // Without a reading, no sample is no change; a sample is one.
    EXPECT_FALSE(heading(0, 0, false)->updateHasSignificantChange(std::nullopt));
    EXPECT_TRUE(heading(0, 0, false)->updateHasSignificantChange(sample(0, 0)));

    // From zero the differences are exactly 0.1 as doubles.
    const auto zero = heading(0, 0);
    const struct {
        double heading, accuracy;
        bool equal;
    } others[] = {{0.1, 0, true}, {-0.1, 0, true}, {0, 0.1, false}, {0.2, 0, false}, {0, 0.05, true}};
    for (const auto &o : others) {
        EXPECT_EQ(zero->isEqual(*heading(o.heading, o.accuracy)), o.equal) << o.heading << " " << o.accuracy;
    }
    // hasReading and timestamp play no part; another class is never equal.
    auto other = heading(100, 5, false);
    other->setTimestamp(99);
    EXPECT_TRUE(held->isEqual(*other));
    EXPECT_FALSE(held->isEqual(*VYBearing::initWithBearing(100)));
}

TEST(VYIncline, GravityDerivesOrientationAndTilt) {
    const struct {
        VYGravity gravity;
        long long orientation;
        double verticalTilt, horizontalTilt;
    } cases[] = {
        {{0, -1, 0}, VYIncline::kOrientationVertical, 0, 0},
        {{0, 0, -1}, VYIncline::kOrientationHorizontal, 0, 0},
        {{0.7, -0.7, 0.14}, VYIncline::kOrientationVertical, 45, 0},
        {{0, 0, 1}, VYIncline::kOrientationHorizontal, 0, 0},
        {{0, 1, 0}, VYIncline::kOrientationVertical, 90, 0},     // limited to +90
        {{-1, 0.5, 0}, VYIncline::kOrientationVertical, -90, 0}, // limited to -90
        {{0, -0.5, 0.866}, VYIncline::kOrientationHorizontal, 0, 30.0029},
    };
    for (const auto &c : cases) {
        VYIncline incline;
        incline.setGravity(c.gravity);
        EXPECT_EQ(incline.orientation(), c.orientation) << c.gravity.x << " " << c.gravity.y << " " << c.gravity.z;
        EXPECT_NEAR(incline.verticalTilt(), c.verticalTilt, 1e-3) << c.gravity.x << " " << c.gravity.y;
        EXPECT_NEAR(incline.horizontalTilt(), c.horizontalTilt, 1e-3) << c.gravity.z;
    }
    // Horizontal readings keep the vertical tilt they had, and set the offset.
    VYIncline turning;
    turning.setGravity({0.7, -0.7, 0.14});
    turning.setGravity({0.1, 0.2, -0.97});
    EXPECT_EQ(turning.orientation(), VYIncline::kOrientationHorizontal);
    EXPECT_NEAR(turning.verticalTilt(), 45, 1e-9);
    EXPECT_EQ(turning.horizontalOffset(), (VYPoint{-0.1, 0.2}));
}

TEST(VYIncline, DifferencesOfAtMostTheToleranceAreNone) {
    auto held = VYIncline::newIncline(sample(0, 0, {0.5, -0.5, 0.5}, 3));
    EXPECT_EQ(held->timestamp(), 3);
    const struct {
        VYGravity g;
        bool differs;
    } cases[] = {{{0.5001, -0.5, 0.5}, false},
                 {{0.5, -0.4999, 0.5}, false},
                 {{0.50011, -0.5, 0.5}, true},
                 {{0.5, -0.5, 0.50011}, true},
                 {{0.50005, -0.49995, 0.50005}, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(held->updateHasSignificantChange(sample(0, 0, c.g)), c.differs) << c.g.x << " " << c.g.z;
        VYIncline other;
        other.setGravity(c.g);
        EXPECT_EQ(held->isEqual(other), !c.differs);
    }
    EXPECT_TRUE(held->updateHasSignificantChange(std::nullopt));
    EXPECT_FALSE(VYIncline::newIncline(std::nullopt)->updateHasSignificantChange(std::nullopt));
    EXPECT_TRUE(VYIncline::newIncline(std::nullopt)->updateHasSignificantChange(sample(0, 0)));
}

TEST(VYBearing, WholeDegreesOfOneTurn) {
    const struct {
        double in, out;
    } cases[] = {{359.9, 359}, {-0.1, 359},   {360, 0},
                 {725.5, 5},   {-725.5, 354}, {1e300, 0},
                 {-1e-20, 0},  {kNaN, 0},     {std::numeric_limits<double>::infinity(), 0}};
    for (const auto &c : cases) {
        const double b = VYBearing::initWithBearing(c.in)->bearing();
        EXPECT_GE(b, 0) << c.in;
        EXPECT_LT(b, 360) << c.in;
        EXPECT_EQ(b, std::floor(b)) << c.in;
        if (c.in != 1e300) {
            EXPECT_EQ(b, c.out) << c.in;
        }
    }
    EXPECT_EQ(VYBearing::initWithHeading(*heading(123.9, 5))->bearing(), 123);
}

TEST(VYReadings, IdealizedValuesAreSharedAndFixed) {
    EXPECT_EQ(VYHeading::idealizedHeading(), VYHeading::idealizedHeading());
    const auto h = VYHeading::idealizedHeading();
    EXPECT_TRUE(h->hasReading());
    EXPECT_EQ(h->heading(), 315);
    EXPECT_EQ(h->accuracy(), 10);
    EXPECT_EQ(h->timestamp(), 0);
    const auto i = VYIncline::idealizedIncline();
    EXPECT_EQ(i->orientation(), VYIncline::kOrientationHorizontal);
    EXPECT_EQ(i->horizontalTilt(), 0);
    EXPECT_EQ(i->verticalTilt(), 0);
    EXPECT_EQ(VYBearing::idealizedBearing()->bearing(), 0);
    const auto l = VYLocation::idealizedLocation();
    EXPECT_EQ(l, VYLocation::idealizedLocation());
    EXPECT_DOUBLE_EQ(l->coordinate().latitude, std::round(46.5197 * 3600) / 3600);
    EXPECT_DOUBLE_EQ(l->coordinate().longitude, std::round(6.6323 * 3600) / 3600);
    EXPECT_EQ(l->accuracy(), 10);
    EXPECT_EQ(l->timestamp(), l->reportedTimestamp());
    EXPECT_TRUE(l->hasReading());
    const auto a = VYAltitude::idealizedAltitude();
    EXPECT_EQ(a->altitude(), 495);
    EXPECT_EQ(a->accuracy(), 10);
    EXPECT_EQ(a->type(), VYAltitude::kTypeNonDEM);
}

TEST(VYLocation, CoordinatesInWholeArcSecondsAndTheInvalidOne) {
    const platform::Date now{1000};
    const struct {
        double in, out;
    } cases[] = {{10.0001, 10.0},
                 {10.00014, 10 + 1.0 / 3600},
                 {-10.00014, -10 - 1.0 / 3600},
                 {10 + 0.5 / 3600, 10 + 1.0 / 3600},
                 {-(10 + 0.5 / 3600), -10 - 1.0 / 3600}};
    for (const auto &c : cases) {
        VYLocationFix fix;
        fix.latitude = c.in;
        fix.longitude = c.in;
        fix.horizontalAccuracy = 5;
        fix.timestamp = platform::Date{900};
        auto l = VYLocation::locationWithLocation(fix, std::nullopt, now);
        EXPECT_NEAR(l->coordinate().latitude, c.out, 1e-12) << c.in;
        EXPECT_NEAR(l->coordinate().longitude, c.out, 1e-12) << c.in;
        EXPECT_EQ(l->timestamp(), platform::Date{900});
        EXPECT_EQ(l->reportedTimestamp(), now);
    }
    const platform::ErrorValue error{"com.quenta.yarrow", 5, nullptr};
    auto none = VYLocation::locationWithLocation(std::nullopt, error, now);
    EXPECT_EQ(none->coordinate(), VYLocationCoordinateInvalid);
    EXPECT_EQ(none->accuracy(), -1);
    EXPECT_EQ(none->timestamp(), now);
    EXPECT_EQ(none->error(), error);
    EXPECT_FALSE(none->hasReading());
    const struct {
        VYLocationCoordinate c;
        bool valid;
    } validity[] = {{{0, 0}, true},        {{90, 180}, true},  {{-90, -180}, true}, {{90.0001, 0}, false},
                    {{-180, -180}, false}, {{kNaN, 0}, false}, {{0, 1e300}, false}};
    for (const auto &v : validity) {
        EXPECT_EQ(VYLocationCoordinateIsValid(v.c), v.valid) << v.c.latitude << " " << v.c.longitude;
    }
}

TEST(VYAltitude, TheSourceFollowsTheFixTypeAndTheEstimate) {
    const platform::Date now{50};
    VYLocationFix fix;
    fix.altitude = 420;
    fix.verticalAccuracy = 6;
    fix.timestamp = platform::Date{40};
    const struct {
        int fixType;
        bool ground;
        double altitude, accuracy;
        long long type;
    } cases[] = {{1, true, 420, 6, 3},
                 {3, false, 420, 6, 3},
                 {0, true, 410, 12, 2},
                 {4, true, 410, 12, 2},
                 {0, false, 420, 6, 1}};
    for (const auto &c : cases) {
        fix.fixType = c.fixType;
        fix.groundAltitude = c.ground ? std::optional(platform::yarrow::GroundAltitude{410, 12}) : std::nullopt;
        auto a = VYAltitude::altitudeWithLocation(fix, std::nullopt, now);
        EXPECT_EQ(a->altitude(), c.altitude) << c.fixType << c.ground;
        EXPECT_EQ(a->accuracy(), c.accuracy) << c.fixType << c.ground;
        EXPECT_EQ(a->type(), c.type) << c.fixType << c.ground;
        EXPECT_EQ(a->timestamp(), platform::Date{40});
    }
    auto none = VYAltitude::altitudeWithLocation(std::nullopt, std::nullopt, now);
    EXPECT_EQ(none->type(), VYAltitude::kTypeNone);
    EXPECT_EQ(none->accuracy(), -1);
    EXPECT_EQ(none->timestamp(), now);
}

TEST(VYReadings, AcceptableAccuracies) {
    const struct {
        double accuracy;
        bool location, altitude;
    } cases[] = {{0, true, true},     {20, true, true},   {20.01, true, false}, {299.99, true, false},
                 {300, false, false}, {-1, false, false}, {kNaN, false, false}};
    for (const auto &c : cases) {
        VYLocation l;
        l.setAccuracy(c.accuracy);
        VYAltitude a;
        a.setAccuracy(c.accuracy);
        EXPECT_EQ(l.hasAcceptibleAccuracy(), c.location) << c.accuracy;
        EXPECT_EQ(a.hasAcceptibleAccuracy(), c.altitude) << c.accuracy;
    }
}

struct LocationCase {
    const char *rule;
    double accuracy;
    VYLocationCoordinate coordinate;
    bool error;
    double dt;
    double heldAccuracy;
    VYLocationCoordinate heldCoordinate;
    bool heldError;
    bool better;
};

TEST(VYLocation, BetterThanTheHeldOneByTheFirstRuleThatApplies) {
    const VYLocationCoordinate here{46.5, 6.6}, there{46.6, 6.7}, invalid = VYLocationCoordinateInvalid;
    const LocationCase cases[] = {
        {"older by any amount", 10, here, false, -0.001, 10, here, false, false},
        {"same values, same time", 500, here, false, 0, 500, here, false, true},
        {"same values with equal errors", -1, invalid, true, 0, -1, invalid, true, true},
        {"no error against one", 500, there, false, 1, 10, here, true, true},
        {"valid against invalid", 500, there, true, 1, 10, invalid, true, true},
        {"an accuracy against none", 500, invalid, true, 1, -1, invalid, true, true},
        {"more accurate", 40, there, false, 1, 50, here, false, true},
        {"acceptable", 299, there, false, 1, 50, here, false, true},
        {"unacceptable, 170 s newer", 500, there, false, 170, 50, here, false, false},
        {"unacceptable, 170.001 s newer", 500, there, false, 170.001, 50, here, false, true},
        {"an error against none, later", -1, invalid, true, 500, 50, here, false, false},
        {"another error", -1, invalid, true, 1, -1, invalid, false, false},
    };
    for (const auto &c : cases) {
        VYLocation held;
        held.setAccuracy(c.heldAccuracy);
        held.setCoordinate(c.heldCoordinate);
        held.setTimestamp(platform::Date{1000});
        if (c.heldError) {
            held.setError(platform::ErrorValue{"com.quenta.yarrow", 5, nullptr});
        }
        VYLocation fresh;
        fresh.setAccuracy(c.accuracy);
        fresh.setCoordinate(c.coordinate);
        fresh.setTimestamp(platform::Date{1000 + c.dt});
        if (c.error) {
            fresh.setError(
                platform::ErrorValue{"com.quenta.yarrow", c.rule == std::string("another error") ? 6 : 5, nullptr});
        }
        EXPECT_EQ(fresh.isBetterThan(&held), c.better) << c.rule;
    }
    EXPECT_TRUE(VYLocation().isBetterThan(nullptr));
}

struct AltitudeCase {
    const char *rule;
    double accuracy;
    long long type;
    double altitude;
    bool error;
    double dt;
    double heldAccuracy;
    long long heldType;
    double heldAltitude;
    bool heldError;
    bool better;
};

TEST(VYAltitude, BetterThanTheHeldOneByTheFirstRuleThatApplies) {
    const AltitudeCase cases[] = {
        {"older", 5, 3, 400, false, -1, 5, 3, 400, false, false},
        {"same values", 50, 1, 400, false, 0, 50, 1, 400, false, true},
        {"same within the float epsilon", 50, 1, 400.0000001, false, 0, 50, 1, 400, false, true},
        {"no error against one", 50, 1, 400, false, 1, 5, 3, 300, true, true},
        {"an accuracy against none", 50, 1, 400, false, 1, -1, 0, 0, false, true},
        {"more accurate", 40, 1, 400, false, 1, 50, 3, 300, false, true},
        {"estimate over satellite, 30 s", 15, 2, 400, false, 30, 5, 3, 300, false, false},
        {"estimate over satellite, 30.001 s", 15, 2, 400, false, 30.001, 5, 3, 300, false, true},
        {"estimate over estimate", 15, 2, 400, false, 1, 5, 2, 300, false, true},
        {"satellite over satellite", 15, 3, 400, false, 1, 5, 3, 300, false, true},
        {"plain over plain", 15, 1, 400, false, 1, 5, 1, 300, false, true},
        {"plain over an estimate, 170 s", 15, 1, 400, false, 170, 5, 2, 300, false, false},
        {"plain over an estimate, 171 s", 15, 1, 400, false, 171, 5, 2, 300, false, true},
        {"unacceptable, 171 s", 25, 3, 400, false, 171, 5, 3, 300, false, true},
        {"unacceptable, 10 s", 25, 3, 400, false, 10, 5, 3, 300, false, false},
    };
    platform::log::CaptureSink capture;
    for (const auto &c : cases) {
        VYAltitude held;
        held.setAccuracy(c.heldAccuracy);
        held.setType(c.heldType);
        held.setAltitude(c.heldAltitude);
        held.setTimestamp(platform::Date{1000});
        if (c.heldError) {
            held.setError(platform::ErrorValue{"com.quenta.yarrow", 5, nullptr});
        }
        VYAltitude fresh;
        fresh.setAccuracy(c.accuracy);
        fresh.setType(c.type);
        fresh.setAltitude(c.altitude);
        fresh.setTimestamp(platform::Date{1000 + c.dt});
        if (c.error) {
            fresh.setError(platform::ErrorValue{"com.quenta.yarrow", 5, nullptr});
        }
        EXPECT_EQ(fresh.isBetterThan(&held), c.better) << c.rule;
    }
    EXPECT_EQ(capture.count("new timestamp is older than shown"), 1u);
    EXPECT_EQ(capture.count("didn't meet any of the criterea"), 1u);
}

TEST(VYReadings, DescriptionsNameTheirValues) {
    VYLocation l;
    l.setCoordinate({46.51972, -6.63228});
    l.setAccuracy(12.345);
    l.setTimestamp(platform::Date{0});
    l.setReportedTimestamp(platform::Date{61.5});
    EXPECT_EQ(
        l.description(),
        "<+46.5197,-6.6323> ±12.35m @generated 2001-01-01 00:00:00.000 +0000 @reported 2001-01-01 00:01:01.500 +0000");
    VYAltitude a;
    a.setAltitude(495);
    a.setAccuracy(10);
    for (long long type : {0LL, 1LL, 2LL, 3LL, 7LL}) {
        a.setType(type);
        const char *names[] = {"NONE", "NonDEM", "DEM", "GPS", "NONE"};
        EXPECT_EQ(a.description(),
                  std::string("<495.00m> ±10.00m (") + names[type > 3 ? 4 : type] +
                      ") @generated 2001-01-01 00:00:00.000 +0000 @reported 2001-01-01 00:00:00.000 +0000");
    }
}

} // namespace

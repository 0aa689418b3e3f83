/*
 * Checks how angle-of-arrival zone probabilities, a direction and a device type become a scale
 * factor. The direction is rounded out to the corners of a grid cell in phi and theta, each corner
 * maps to a region, and the region picks the probability that counts. The best corner then sets
 * the factor, unless the golden area overrides it. The region lookup and the separate factor from
 * field-of-view confidence are tested on their own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "LumoSensorFusionTrackingTargetSet.h"
#include "platform/log.h"

using LumoSensorFusion::LumoSensorFusionTrackingTargetSet;

namespace {

using Zones = std::vector<double>;

TEST(ScaleFactor, FromTheZonesOfTheBestCorner) {
    // The usual factor is 6 p + 0.2, with p from the best corner: 0.45 gives 2.9. In region 2 on
    // device type 0 the larger of the first two zones counts, and above 0.8 and 0.9 the factor
    // jumps to 15 and 20; at exactly 0.8 it is still 5.0. A corner without a usable probability
    // counts 0.167, giving 1.202.
    struct Case {
        const char *name;
        int deviceType;
        double az, el;
        Zones p;
        double expected;
        bool golden;
    } cases[] = {
        // theta 30, phi 90: corners (80..100, 20..40), all region 2 on device type 0.
        {"golden area", 0, 0, -30, {0.1, 0.2, 0.3, 0.4, 0.5, 0.8}, 1.7, true},
        {"p6 0.7 is not golden", 0, 0, -30, {0.1, 0.2, 0.3, 0.4, 0.5, 0.7}, 6 * 0.2 + 0.2, false},
        {"no golden area on type 1", 1, 0, -30, {0.1, 0.2, 0.3, 0.4, 0.5, 0.8}, 6 * 0.2 + 0.2, false},
        {"outside the golden azimuths", 0, 11, -30, {0.1, 0.2, 0.3, 0.4, 0.5, 0.8}, 6 * 0.4 + 0.2, false},
        // theta 90, phi 0: corners (0..10, 80..100), all region 4.
        {"az 90, el 0", 0, 90, 0, {0.1, 0.2, 0.3, 0.45, 0.5, 0.6}, 6 * 0.45 + 0.2, false},
        {"region 2 above 0.9", 0, 0, -30, {0.95, 0, 0, 0, 0, 0}, 20, false},
        {"region 2 above 0.8", 0, 0, -30, {0, 0.85, 0, 0, 0, 0}, 15, false},
        {"region 2 at 0.8", 0, 0, -30, {0.8, 0, 0, 0, 0, 0}, 5.0, false},
        {"all zero", 0, 0, -30, {0, 0, 0, 0, 0, 0}, 0.2, false},
        {"fewer than six zones", 0, 0, -30, {0.9, 0.9}, 6 * 0.167 + 0.2, false},
        // Above the horizon phi is 270: corners (260, 20) region 1, (260, 40) region 6, (180, 20)
        // region 1 and (180, 40) region 3.
        {"positive elevation", 0, 0, 30, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 6 * 0.6 + 0.2, false},
        {"positive elevation, region 3 best", 0, 0, 30, {0.1, 0.2, 0.7, 0.4, 0.5, 0.6}, 6 * 0.7 + 0.2, false},
        // No region at all: every corner counts 0.167.
        {"device type 3", 3, 0, -30, {0.9, 0.9, 0.9, 0.9, 0.9, 0.1}, 6 * 0.167 + 0.2, false},
    };
    for (const Case &c : cases) {
        platform::log::CaptureSink log;
        const LumoSensorFusionTrackingTargetSet set(c.deviceType);
        EXPECT_DOUBLE_EQ(set.getAoaScaleFactor(c.p, c.az, c.el), c.expected) << c.name;
        // The log tells the override from an ordinary result, since p = 0.25 would also give 1.7.
        EXPECT_EQ(log.contains("AoA is in golden area, use default scale factor 1.700000 and ignore neural network "
                               "probability"),
                  c.golden)
            << c.name;
    }
}

TEST(ScaleFactor, RegionsByDeviceType) {
    // Several rows sit on either side of a border: on type 0 at phi 30, theta 20 is region 1 and
    // 21 is region 4, while at phi 150 the same step leads to region 3.
    struct Case {
        int deviceType;
        double phi, theta;
        int region;
    } cases[] = {
        {0, 90, 10, 1},  {1, 90, 10, 1},  {2, 90, 10, 1},   {0, 90, 15, 2},  {1, 90, 15, 1},
        {2, 90, 15, 1},  {0, 30, 20, 1},  {0, 30, 21, 4},   {0, 150, 20, 1}, {0, 150, 21, 3},
        {0, 60, 120, 2}, {0, 30, 150, 5}, {0, 270, 100, 6}, {0, 270, 10, 1}, {0, 360, 180, 6},
        {7, 5, 10, 1},   {7, 90, 10, 2},  {7, 30, 15, -1},  {3, 90, 10, -1}, {4, 90, 10, -1},
    };
    for (const Case &c : cases) {
        platform::log::CaptureSink log;
        const LumoSensorFusionTrackingTargetSet set(c.deviceType);
        EXPECT_EQ(set.getRegion(c.phi, c.theta), c.region)
            << "type " << c.deviceType << " phi " << c.phi << " theta " << c.theta;
        // A region of -1 alone does not mean an unsupported type: type 7 at phi 30, theta 15
        // yields -1 without this error.
        EXPECT_EQ(log.contains("LumoSensorFusionTrackingTargetSet::getRegion error: unsupported device type"),
                  c.deviceType == 3 || c.deviceType == 4);
    }
    // The default set is of device type 4.
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet().getRegion(90, 10), -1);
}

TEST(ScaleFactor, FromTheFieldOfViewConfidence) {
    // The factor grows linearly as 1 + 10 c, so 0.5 gives 6.
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet::getScaleFactor(0), 1);
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet::getScaleFactor(0.5), 6);
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet::getScaleFactor(1), 11);
    // The threadsafe style runs the test binary afresh for the death test instead of continuing in
    // a forked copy, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(LumoSensorFusionTrackingTargetSet::getScaleFactor(1.5),
                 "fov_confidence >= 0 && fov_confidence <= 1.0");
}

} // namespace

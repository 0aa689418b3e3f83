/*
 * Checks the unit and angle conversions against known values and round trips, and the file-size
 * helper against real files, a folder and a FIFO. The angle functions return results through their
 * first two reference arguments, in degrees.
 */
#include "LumoConversions.h"

#include <filesystem>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "GVUtilities.h"
#include "platform/testing/fifo.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(Conversions, UnitValues) {
    constexpr double c = 299792458.0;
    struct Case {
        double got;
        double want;
    };
    const Case cases[] = {
        {degreesToRadians(180), std::numbers::pi},
        {degreesToRadians(-90), -std::numbers::pi / 2},
        {radiansToDegrees(std::numbers::pi), 180},
        {picosecondsToMeters(1e12), c},
        {picosecondsToMeters(3335.64095198152), 1.0},
        {metersToPicoseconds(c), 1e12},
        {secondsToMeters(2), 2 * c},
        {metersToSeconds(c), 1},
        {secondsToPicoseconds(2.5), 2.5e12},
        {picosecondsToSeconds(2.5e12), 2.5},
        {milliToUnit(1500), 1.5},
        {unitToMilli(1.5), 1500},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The tolerance is relative for large values and absolute below 1: an expected 1e12 allows
        // an error of 1, an expected 1.5 allows 1.5e-12.
        EXPECT_NEAR(cases[i].got, cases[i].want, 1e-12 * std::max(1.0, std::fabs(cases[i].want))) << "case " << i;
    }
}

TEST(Conversions, SpecialSphericalAngles) {
    // -1 lies outside both result ranges, so an output left unset would fail.
    double phi = -1, theta = -1;
    azElToSpherical(phi, theta, 0, 90);
    EXPECT_NEAR(phi, 270, 1e-9); // atan2 gives -90, moved into [0, 360)
    EXPECT_NEAR(theta, 90, 1e-9);

    azElToSpherical(phi, theta, 0, 0);
    // Phi is not checked, since at theta 0 every phi describes the same direction.
    EXPECT_NEAR(theta, 0, 1e-9);

    double az = 0, el = 0;
    sphericalToAzEl(az, el, 329.357657952044, 35.53134776280418);
    EXPECT_NEAR(az, 30, 1e-9);
    EXPECT_NEAR(el, 20, 1e-9);

    azElToSpherical(phi, theta, 30, 20);
    EXPECT_NEAR(phi, 329.357657952044, 1e-9);
    EXPECT_NEAR(theta, 35.53134776280418, 1e-9);
}

TEST(Conversions, AzElRoundTripsThroughSpherical) {
    // Azimuth strictly inside (-90, 90): at +-90 the elevation is undefined.
    for (double az = -89.5; az < 90; az += 7.25) {
        for (double el = -179.5; el <= 180; el += 11.5) {
            double phi = 0, theta = 0;
            azElToSpherical(phi, theta, az, el);
            ASSERT_GE(phi, 0);
            ASSERT_LT(phi, 360);
            ASSERT_GE(theta, 0);
            ASSERT_LE(theta, 180);
            double az2 = 0, el2 = 0;
            sphericalToAzEl(az2, el2, phi, theta);
            EXPECT_NEAR(az2, az, 1e-9) << az << "," << el;
            // Elevation gets a looser bound because rounding errors grow as azimuth nears 90
            // degrees; at -89.5 the factor 1/cos is about 115.
            EXPECT_NEAR(el2, el, 1e-7) << az << "," << el;
        }
    }
}

TEST(Conversions, FileSize) {
    platform::testing::TempStateRoot root;
    const std::string empty = root.path() + "/empty";
    const std::string five = root.path() + "/five";
    std::ofstream(empty).close();
    std::ofstream(five, std::ios::binary) << "12345";
    EXPECT_EQ(getFileSize(root.path() + "/missing"), std::nullopt);
    EXPECT_EQ(getFileSize(empty), 0);
    EXPECT_EQ(getFileSize(five), 5);
    // Neither a folder nor a FIFO is a table file; the FIFO must not block the caller.
    const std::string fifo = root.path() + "/fifo";
    platform::testing::makeFifo(fifo);
    // Starts as 0 so that the empty result below proves the call ran and assigned it.
    std::optional<int64_t> size = 0;
    // Opening a FIFO for reading normally waits for a writer, and there is none here.
    EXPECT_TRUE(platform::testing::finishesWithoutWaitingOn(fifo, [&] { size = getFileSize(fifo); }));
    EXPECT_EQ(size, std::nullopt);
    EXPECT_EQ(getFileSize(root.path()), std::nullopt);
}

} // namespace

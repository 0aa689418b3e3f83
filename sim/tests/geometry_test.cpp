/*
 * Checks the attitude quaternions and the range, azimuth and elevation derived from them. World
 * axes are x east, y north and z up, while the device has x right, y down and z along its
 * boresight. Azimuth grows to the right, elevation upwards, and a positive yaw turns the device
 * left.
 */
#include "sim/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sim {
namespace {

void expectNear(const Vec3 &a, const Vec3 &b, const char *what) {
    EXPECT_NEAR(a.x, b.x, 1e-12) << what;
    EXPECT_NEAR(a.y, b.y, 1e-12) << what;
    EXPECT_NEAR(a.z, b.z, 1e-12) << what;
}

// At rest the device looks north (its boresight z) with its right side (x) east and its y down.
TEST(Geometry, RestAttitudeLooksNorth) {
    const Quaternion rest = attitudeFromYawPitchRoll(0, 0, 0);
    expectNear(rotate(rest, {0, 0, 1}), {0, 1, 0}, "boresight");
    expectNear(rotate(rest, {1, 0, 0}), {1, 0, 0}, "right");
    expectNear(rotate(rest, {0, 1, 0}), {0, 0, -1}, "down");
    EXPECT_NEAR(rest.w * rest.w + rest.x * rest.x + rest.y * rest.y + rest.z * rest.z, 1, 1e-12);
}

TEST(Geometry, BearingsFromTheDevice) {
    // Makes {s, s, 0} a north-east target at distance 1.
    const double s = std::sqrt(0.5);
    struct Case {
        const char *what;
        double yaw, pitch, roll;
        Vec3 target;
        double range, azimuth, elevation;
    };
    // In the first case the target is 3 ahead and 0.5 below: the range is the root of 9 + 0.25 and
    // the elevation is atan(-0.5 / 3), about -9.46 degrees.
    const Case cases[] = {
        {"ahead and below", 0, 0, 0, {0, 3, -0.5}, std::sqrt(9.25), 0, -9.462322208025617},
        {"east", 0, 0, 0, {2, 0, 0}, 2, 90, 0},
        {"north-east", 0, 0, 0, {1, 1, 0}, std::sqrt(2), 45, 0},
        {"device yawed left sees north on its right", 30, 0, 0, {0, 1, 0}, 1, 30, 0},
        {"device yawed right", -30, 0, 0, {0, 1, 0}, 1, -30, 0},
        {"nose up sees north below", 0, 10, 0, {0, 1, 0}, 1, 0, -10},
        {"right side down sees east above", 0, 0, 90, {s, s, 0}, 1, 0, 45},
    };
    for (const Case &c : cases) {
        const Bearing b = bearing({0, 0, 0}, attitudeFromYawPitchRoll(c.yaw, c.pitch, c.roll), c.target);
        EXPECT_NEAR(b.rangeM, c.range, 1e-12) << c.what;
        EXPECT_NEAR(b.azimuthDeg, c.azimuth, 1e-9) << c.what;
        EXPECT_NEAR(b.elevationDeg, c.elevation, 1e-9) << c.what;
        EXPECT_NEAR(norm(b.direction), 1, 1e-12) << c.what;
    }
    // The device's own position counts.
    const Bearing moved = bearing({5, 5, 1}, attitudeFromYawPitchRoll(0, 0, 0), {5, 8, 1});
    EXPECT_NEAR(moved.rangeM, 3, 1e-12);
    EXPECT_NEAR(moved.azimuthDeg, 0, 1e-12);
}

} // namespace
} // namespace sim

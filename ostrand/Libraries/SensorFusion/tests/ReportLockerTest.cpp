/*
 * Checks a lock that holds back reports until the device has turned too far. Each test locks at a
 * chosen time, feeds a motion history through update, and reads back the lock state, the
 * accumulated rotation and the captured log. The rotation is turned into yaw, pitch and roll, and
 * these decide whether the lock opens. The last test calls that conversion directly with hand-made
 * matrices.
 */
#include "ReportLocker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "EKFTestSupport.h"
#include "platform/log.h"

using LumoSensorFusion::ReportLocker;
using namespace sftest;

namespace {

constexpr double kDeg = std::numbers::pi / 180;

// Samples every 0.01 s after t0 up to t1, turning at `rate` (rad/s, filter axes).
IMUHistory turn(double t0, double t1, std::array<double, 3> rate) {
    IMUHistory history;
    // The sample at t0 carries no rate: with a lock at t0, only the samples after it add rotation,
    // each over the 0.01 s before it.
    history.add(sample(t0));
    // The 1e-9 slack keeps rounding from dropping the last sample: turn(5.0, 5.5) runs k from 1 to
    // 50, ending at 5.5.
    for (int k = 1; t0 + k * 0.01 <= t1 + 1e-9; ++k) {
        history.add(sample(t0 + k * 0.01, rate));
    }
    return history;
}

TEST(ReportLocker, StartsUnlockedAndAnUpdateThenDoesNothing) {
    platform::log::CaptureSink log;
    ReportLocker locker;
    EXPECT_FALSE(locker.isLocked());
    expectNear(locker.accumulatedRotation, diag(1, 1, 1), 0);
    locker.update(turn(0, 1, {0, 0, 1}));
    EXPECT_FALSE(locker.isLocked());
    EXPECT_EQ(locker.lockTime, 0);
    EXPECT_TRUE(log.records().empty());
}

TEST(ReportLocker, TwoLocksLogOnceAndTheSecondRestartsTheIntegration) {
    platform::log::CaptureSink log;
    ReportLocker locker;
    locker.lock(5.0);
    locker.update(turn(5.0, 5.2, {0, 0, 10 * kDeg}));
    // Shows that the first lock gathered some rotation (2 degrees of yaw), so the identity
    // expected after the second lock proves a reset.
    EXPECT_NE(locker.accumulatedRotation(0, 1), 0);
    locker.lock(6.0);
    EXPECT_TRUE(locker.isLocked());
    EXPECT_EQ(log.count("lock report from sensor fusion"), 1u);
    EXPECT_EQ(locker.lockTime, 6.0);
    ASSERT_EQ(locker.lockTimes.size(), 1u);
    // The second lock replaces the entry of the first instead of adding to it.
    EXPECT_EQ(locker.lockTimes.front(), 6.0);
    expectNear(locker.accumulatedRotation, diag(1, 1, 1), 0);

    locker.unlock();
    EXPECT_FALSE(locker.isLocked());
    EXPECT_TRUE(locker.lockTimes.empty());
    EXPECT_EQ(locker.lockTime, 6.0);
}

// Turns within one update, from a lock at 5.0 s: yaw about x2, pitch about x0, roll about x1.
TEST(ReportLocker, UnlocksPastAnAngleLimit) {
    // The angle reached is rate times (until - 5.0): 32 degrees per second for 0.5 s gives 16.
    // Pitch opens the lock at 16 but not at 14, while roll still holds at 16 and opens at 21, so
    // the axes do not share one limit.
    struct Case {
        const char *name;
        std::array<double, 3> degreesPerSecond;
        double until;
        bool unlocks;
    } cases[] = {
        {"slow turn", {2, 2, 4}, 5.5, false},
        {"pitch 16", {32, 0, 0}, 5.5, true},
        {"pitch 14", {28, 0, 0}, 5.5, false},
        {"yaw 21", {0, 0, 42}, 5.5, true},
        {"roll 16, small yaw and pitch", {2, 32, 2}, 5.5, false},
        {"roll 21", {0, 42, 0}, 5.5, true},
        // atan of the ratio: 170 degrees of yaw read as about -10.
        {"yaw 170", {0, 0, 170}, 6.0, false},
    };
    for (const Case &c : cases) {
        platform::log::CaptureSink log;
        ReportLocker locker;
        locker.lock(5.0);
        const auto &d = c.degreesPerSecond;
        locker.update(turn(5.0, c.until, {d[0] * kDeg, d[1] * kDeg, d[2] * kDeg}));
        EXPECT_EQ(locker.isLocked(), !c.unlocks) << c.name;
        EXPECT_EQ(log.contains("unlock report from sensor fusion, yaw: "), c.unlocks) << c.name;
        if (!c.unlocks) {
            // An update that keeps the lock moves lockTime on to the newest sample, so the next
            // one integrates only from there.
            EXPECT_NEAR(locker.lockTime, c.until, 1e-9) << c.name;
        }
    }
    ReportLocker locker;
    locker.lock(5.0);
    locker.update(turn(5.0, 6.0, {0, 0, 170 * kDeg}));
    double yaw = 0, pitch = 0, roll = 0;
    // Reads the angles behind the last case: sin 170 / cos 170 is about -0.176, whose atan is -10
    // degrees, within the yaw limit.
    ReportLocker::rotationMatrixToYawPitchRoll(locker.accumulatedRotation, yaw, pitch, roll);
    EXPECT_NEAR(yaw, -10, 0.1);
    EXPECT_NEAR(pitch, 0, 1e-9);
    EXPECT_NEAR(roll, 0, 1e-9);
}

TEST(ReportLocker, StaysLockedWhenItCannotIntegrate) {
    {
        platform::log::CaptureSink log;
        ReportLocker locker;
        locker.lock(5.0);
        IMUHistory history;
        // This sample lies 1.2 s after the lock, beyond the 1 s that may be bridged, so neither
        // the lock nor its time changes.
        history.add(sample(6.2, {0, 0, 1}));
        locker.update(history);
        EXPECT_TRUE(locker.isLocked());
        EXPECT_EQ(locker.lockTime, 5.0);
        EXPECT_TRUE(log.contains(platform::log::Level::Error, "ReportLocker: propagating more than 1 sec away"));
    }
    {
        platform::log::CaptureSink log;
        ReportLocker locker;
        locker.lock(5.0);
        // No sample is later than the lock at 5.0; one at exactly that time does not count.
        locker.update(stillHistory(4.9, 5.0));
        EXPECT_TRUE(locker.isLocked());
        EXPECT_EQ(locker.lockTime, 5.0);
        EXPECT_TRUE(log.contains(platform::log::Level::Error,
                                 "ReportLocker: cannot find any IMU data which comes later than current time"));
    }
}

// A matrix the conversion refuses leaves the angles infinite, which unlocks.
TEST(ReportLocker, AnUnconvertibleRotationUnlocks) {
    platform::log::CaptureSink log;
    ReportLocker locker;
    locker.lock(5.0);
    locker.accumulatedRotation = mat({{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}});
    IMUHistory history;
    // A sample without rotation leaves the matrix set above as it is, which the logged rows
    // confirm.
    history.add(sample(5.1));
    locker.update(history);
    EXPECT_FALSE(locker.isLocked());
    EXPECT_TRUE(log.contains(platform::log::Level::Error,
                             "LumoSensorFusion::ReportLocker: cannot convert rotation matrix to yaw, pitch, roll:\n "
                             "0.000000,1.000000,0.000000;-1.000000,0.000000,0.000000;0.000000,0.000000,1.000000;"));
    EXPECT_TRUE(log.contains("unlock report from sensor fusion, yaw: inf, pitch: inf, roll: inf"));
}

TEST(ReportLocker, RotationMatrixToYawPitchRoll) {
    const double c = std::cos(30 * kDeg), s = std::sin(30 * kDeg);
    // Angles are in degrees. The refused matrices each break one condition: R00 must not be zero,
    // R22 must exceed 1e-10 in size, and R02 must stay within the range of a sine.
    struct Case {
        const char *name;
        Matrix3 R;
        bool converts;
        double yaw, pitch, roll;
    } cases[] = {
        {"identity", diag(1, 1, 1), true, 0, 0, 0},
        {"yaw 30", mat({{c, s, 0}, {-s, c, 0}, {0, 0, 1}}), true, 30, 0, 0},
        {"pitch 30", mat({{1, 0, 0}, {0, c, s}, {0, -s, c}}), true, 0, 30, 0},
        {"roll 30", mat({{c, 0, -s}, {0, 1, 0}, {s, 0, c}}), true, 0, 0, 30},
        {"R00 zero", mat({{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}), false, 0, 0, 0},
        {"R22 at the bound", mat({{1, 0, 0}, {0, 1, 0}, {0, 0, 1e-10}}), false, 0, 0, 0},
        {"R02 beyond 1", mat({{1, 0, 1.5}, {0, 1, 0}, {0, 0, 1}}), false, 0, 0, 0},
    };
    for (const Case &k : cases) {
        platform::log::CaptureSink log;
        // 99 is no expected result, so finding it afterwards shows that a refused conversion wrote
        // to none of the three outputs.
        double yaw = 99, pitch = 99, roll = 99;
        ReportLocker::rotationMatrixToYawPitchRoll(k.R, yaw, pitch, roll);
        if (k.converts) {
            EXPECT_NEAR(yaw, k.yaw, 1e-12) << k.name;
            EXPECT_NEAR(pitch, k.pitch, 1e-12) << k.name;
            EXPECT_NEAR(roll, k.roll, 1e-12) << k.name;
        } else {
            EXPECT_EQ(yaw, 99) << k.name;
            EXPECT_EQ(pitch, 99) << k.name;
            EXPECT_EQ(roll, 99) << k.name;
        }
        EXPECT_EQ(log.contains("cannot convert rotation matrix"), !k.converts) << k.name;
    }
}

} // namespace

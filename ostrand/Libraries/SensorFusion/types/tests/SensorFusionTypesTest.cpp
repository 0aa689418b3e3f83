/*
 * Checks that the sensor-fusion value types put each number in the right place and report or reset
 * their state correctly. The inputs are mostly distinct ascending numbers, so a swapped or shifted
 * component shows up as a wrong value. Each test builds its own objects, so no order between them
 * matters.
 */
#include <gtest/gtest.h>

#include "SensorFusionTypes.h"

using namespace LumoSensorFusion;

namespace {

TEST(IMUData, ConstructorsPlaceEachValue) {
    const IMUData split({1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10}, 11.5);
    const IMUData block({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11.5);
    // The ten-value block is cut after the third and sixth values, so it must give the same three
    // vectors as the constructor that takes separate arrays.
    for (const IMUData *s : {&split, &block}) {
        EXPECT_EQ(s->acceleration, (std::vector<double>{1, 2, 3}));
        EXPECT_EQ(s->rotationRate, (std::vector<double>{4, 5, 6}));
        EXPECT_EQ(s->quaternion, (std::vector<double>{7, 8, 9, 10}));
        EXPECT_EQ(s->time, 11.5);
    }
    IMUData set;
    set.setAccelerationAndRotationRate({1, 2, 3, 4, 5, 6});
    set.setQuaternion({7, 8, 9, 10});
    set.setTime(11.5);
    EXPECT_EQ(set.acceleration, split.acceleration);
    EXPECT_EQ(set.rotationRate, split.rotationRate);
    EXPECT_EQ(set.quaternion, split.quaternion);
}

TEST(IMUData, ImprobableAndEmpty) {
    struct Case {
        std::array<double, 10> values;
        double time;
        bool improbable;
        bool empty;
    };
    // With all values zero, a time of 1.0 alone makes a sample non-empty yet not improbable. A
    // lone 0.5 in the last quaternion slot is improbable even at time 0.0, while 0.1 of
    // acceleration or -0.1 of rotation rate counts as motion and clears the flag.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0, false, true},    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, false, false},
        {{0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 1.0, true, false},    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5}, 0.0, true, false},
        {{0, 0, 0.1, 0, 0, 0, 1, 0, 0, 0}, 1.0, false, false}, {{0, 0, 0, 0, 0, -0.1, 1, 0, 0, 0}, 1.0, false, false},
    };
    for (const Case &c : cases) {
        const IMUData sample(c.values, c.time);
        EXPECT_EQ(sample.isImprobable(), c.improbable) << c.values[2] << " " << c.values[5] << " " << c.values[6];
        EXPECT_EQ(sample.isEmpty(), c.empty) << c.time;
    }
}

TEST(SensorFusionSolution, ResetKeepsTargetAndTickets) {
    SensorFusionSolution s;
    s.time = 3;
    s.targetId = 0x1122334455667788ull;
    s.ticketIds = {4, 9};
    s.range = s.elevation = s.azimuth = s.rangeSigma = s.elevationSigma = s.azimuthSigma = 2;
    s.status = SensorFusionStatus::Success;
    s.reset();
    EXPECT_EQ(s.time, 0);
    // Each term was 2 and none is negative, so a single field missed by the reset would leave the
    // sum at 2.
    EXPECT_EQ(s.range + s.elevation + s.azimuth + s.rangeSigma + s.elevationSigma + s.azimuthSigma, 0);
    EXPECT_EQ(s.status, SensorFusionStatus::FailUninitialized);
    EXPECT_EQ(static_cast<int>(s.status), 8);
    EXPECT_EQ(s.targetId, 0x1122334455667788ull);
    EXPECT_EQ(s.ticketIds, (std::set<uint16_t>{4, 9}));
}

TEST(TrackingTargetStatus, Names) {
    EXPECT_EQ(toString(TrackingTargetStatus::Tentative), "Tentative");
    EXPECT_EQ(toString(TrackingTargetStatus::Confirmed), "Confirmed");
    EXPECT_EQ(toString(TrackingTargetStatus::Error), "Error");
    EXPECT_EQ(toString(TrackingTargetStatus::Unspecified), "Unspecified");
    // 7 matches no enumerator, so it takes the default branch.
    EXPECT_EQ(toString(static_cast<TrackingTargetStatus>(7)), "Unspecified");
}

TEST(SensorLeverArms, VectorsKeepTheOrder) {
    const SensorLeverArms arms({1, 2, 3}, {4, 5, 6}, {7, 8, 9});
    const SensorLeverArmVectors v(arms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v.propagationLeverArm(i, 0), 1 + i);
        EXPECT_EQ(v.rangeLeverArm(i, 0), 4 + i);
        EXPECT_EQ(v.aoaLeverArm(i, 0), 7 + i);
    }
    const SensorLeverArmVectors zero{SensorLeverArms()};
    EXPECT_EQ(zero.aoaLeverArm(2, 0), 0.0);
}

} // namespace

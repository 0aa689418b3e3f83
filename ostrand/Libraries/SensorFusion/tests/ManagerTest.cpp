/*
 * Drives the manager from both sides, motion samples through addIMUdata and peer measurements
 * through addLumoMeasurementsToTrackingTargetSet, and checks what it admits, keeps and drops. The
 * sample history, estimatorArrayMap and targetServiceMap are read directly, because a target has
 * to appear in and vanish from both maps together. Order matters: a measurement is refused until a
 * sample has been admitted. Time passes through the stamps of later samples, so the timeout tests
 * feed a sample far ahead instead of waiting. Log texts are compared too, so rewording a message
 * in the manager breaks tests here.
 */
#include "LumoSensorFusionManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "EKFInternal.h"
#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::SensorFusionSolution;
using LumoSensorFusion::SensorLeverArms;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kPeerA = 0xA1;
constexpr uint64_t kPeerB = 0xB2;
constexpr const char *kRefusedSample = "LumoSensorFusionManager error:: add IMU data to MHT failed";

// The angles are fixed and the peer is chosen by the caller. A negative range, as in of(kPeerA,
// 1.0, -1), gives a measurement that creates a track but does not start its filter.
RangeAndAoaMeasurement of(uint64_t target, double t, double range = 3) {
    RangeAndAoaMeasurement m = measurement(t, range, -0.2, 0.1);
    m.targetId = target;
    return m;
}

class ManagerTest : public FilterTest {
protected:
    // Feeds samples 0.02 s apart with both ends included, so 0 to 1.0 gives 51 of them. Times are
    // computed from k rather than summed, and the 1e-9 keeps rounding from losing the last one.
    void samples(double t0, double t1) {
        for (int k = 0; t0 + k * 0.02 <= t1 + 1e-9; ++k) {
            ASSERT_TRUE(manager.addIMUdata(sample(t0 + k * 0.02)));
        }
    }

    // GoogleTest builds the fixture anew for each test, so no history or target carries over from
    // one test to the next.
    LumoSensorFusionManager manager{0, SensorLeverArms{}};
};

TEST_F(ManagerTest, ConstructionWritesTheFiltersSettings) {
    EXPECT_EQ(LumoSensorFusionManager::kQT, 0.010000000000000002);
    EXPECT_EQ(LumoSensorFusionManager::kQA, 9.61703842225e-7);
    EXPECT_EQ(LumoSensorFusionManager::kQG, 1.949551486634935e-8);
    // The filter settings are shared by all filters, not held by a manager. The fixture's manager
    // has already written them, so they are overwritten with 1 here to show that constructing
    // another manager writes them again.
    ASSERT_TRUE(LumoSensorFusionEKF::setDynamicsNoise(1, 1, 1));
    const LumoSensorFusionManager other(2, SensorLeverArms({1, 2, 3}, {4, 5, 6}, {7, 8, 9}));
    EXPECT_EQ(other.deviceType, 2);
    EXPECT_FALSE(other.receivedFirstIMU);
    const auto arms = LumoSensorFusionEKF::getLeverArms();
    EXPECT_EQ(arms.propagationLeverArm(2), 3);
    EXPECT_EQ(arms.rangeLeverArm(0), 4);
    EXPECT_EQ(arms.aoaLeverArm(1), 8);
    const auto &settings = LumoSensorFusion::ekf::settings();
    EXPECT_EQ(settings.QT(1, 1), LumoSensorFusionManager::kQT);
    EXPECT_EQ(settings.QA(0, 0), LumoSensorFusionManager::kQA);
    EXPECT_EQ(settings.QG(2, 2), LumoSensorFusionManager::kQG);
}

TEST_F(ManagerTest, MotionSamplesAreAdmittedInTimeOrder) {
    platform::log::CaptureSink log;
    ASSERT_TRUE(manager.addIMUdata(sample(1.0)));
    EXPECT_TRUE(manager.receivedFirstIMU);
    EXPECT_FALSE(log.contains("Timing out"));
    // Time must strictly increase: a sample with the same stamp as the last one is refused just
    // like an older one.
    EXPECT_FALSE(manager.addIMUdata(sample(1.0)));
    EXPECT_FALSE(manager.addIMUdata(sample(0.5)));
    EXPECT_FALSE(manager.addIMUdata(sample(kNaN)));
    EXPECT_EQ(log.count(kRefusedSample), 3u);
    EXPECT_EQ(manager.fIMUHistory.size(), 1u);
    // The three refusals left the last admitted time at 1.0, so the next regular sample still goes
    // in.
    ASSERT_TRUE(manager.addIMUdata(sample(1.02)));
    EXPECT_EQ(manager.fIMUHistory.size(), 2u);
}

// A value that is not finite, or a vector of the wrong length, is refused, also as the first sample.
TEST_F(ManagerTest, UnusableMotionSamplesAreRefused) {
    // The faulty samples with a usable time are stamped 2.0, later than the good sample at 1.0
    // below, so they cannot be refused for their order.
    IMUData shortAcceleration = sample(2.0);
    shortAcceleration.acceleration.pop_back();
    IMUData longQuaternion = sample(2.0);
    longQuaternion.quaternion.push_back(1);
    struct Case {
        const char *name;
        IMUData data;
    } cases[] = {
        {"time not a number", sample(kNaN)},
        {"infinite time", sample(kInf)},
        {"infinite acceleration", sample(2.0, {0, 0, 0}, {kInf, 0, 0})},
        {"rate not a number", sample(2.0, {0, kNaN, 0})},
        {"quaternion not a number", sample(2.0, {0, 0, 0}, {0, 0, 0}, {1, 0, kNaN, 0})},
        {"two accelerations", shortAcceleration},
        {"five quaternion values", longQuaternion},
    };
    // Each sample is tried twice, on a manager that has seen nothing and again after a good
    // sample, which is why two refusals are counted at the end.
    for (const Case &c : cases) {
        platform::log::CaptureSink log;
        LumoSensorFusionManager fresh(0, {});
        EXPECT_FALSE(fresh.addIMUdata(c.data)) << c.name;
        // A refused sample must not count as the first one, since measurements are turned away for
        // lack of motion data on the strength of what was admitted.
        EXPECT_FALSE(fresh.receivedFirstIMU) << c.name;
        EXPECT_TRUE(fresh.fIMUHistory.empty()) << c.name;
        ASSERT_TRUE(fresh.addIMUdata(sample(1.0)));
        EXPECT_FALSE(fresh.addIMUdata(c.data)) << c.name;
        EXPECT_EQ(fresh.fIMUHistory.size(), 1u) << c.name;
        EXPECT_EQ(log.count(kRefusedSample), 2u) << c.name;
    }
}

// A gap of exactly 1.0 s keeps the history and 1.5 s clears it, unless a target set exists, whose
// filters still need the older samples to be carried across the gap.
TEST_F(ManagerTest, AGapClearsTheHistoryOnlyWithoutATarget) {
    struct Case {
        double gap;
        bool withSet;
        bool cleared;
    } cases[] = {{1.0, false, false}, {1.5, false, true}, {1.5, true, false}};
    for (const Case &c : cases) {
        platform::log::CaptureSink log;
        LumoSensorFusionManager m(0, {});
        // Puts 51 samples in the history, the last at 1.0 s, so the gap of each case is measured
        // from there.
        for (int k = 0; k <= 50; ++k) {
            ASSERT_TRUE(m.addIMUdata(sample(k * 0.02)));
        }
        if (c.withSet) {
            ASSERT_TRUE(m.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0)}, 1));
        }
        const double t = 1.0 + c.gap;
        ASSERT_TRUE(m.addIMUdata(sample(t)));
        EXPECT_TRUE(m.receivedFirstIMU);
        // Clearing happens before the new sample is stored, so that sample is left alone in the
        // history: 1 instead of 51 + 1 = 52.
        EXPECT_EQ(m.fIMUHistory.size(), c.cleared ? 1u : 52u) << c.gap << c.withSet;
        EXPECT_EQ(m.fIMUHistory.timeBuffer.front(), c.cleared ? t : 0.0);
        EXPECT_EQ(log.contains("LumoSensorFusionManager: IMU history is cleared."), c.cleared);
    }
}

TEST_F(ManagerTest, TheHistoryKeepsTheNewest500Samples) {
    // The times run from 0 to 5.0 s. The 501st sample pushes out the one at 0, from both queues,
    // which leaves 0.01 as the oldest.
    for (int k = 0; k < 501; ++k) {
        ASSERT_TRUE(manager.addIMUdata(sample(k * 0.01)));
    }
    EXPECT_EQ(manager.fIMUHistory.size(), 500u);
    EXPECT_EQ(manager.fIMUHistory.timeBuffer.front(), 0.01);
    EXPECT_EQ(manager.fIMUHistory.imuDataBuffer.front().time, 0.01);
    EXPECT_EQ(manager.fIMUHistory.timeBuffer.back(), 5.0);
}

// A set last updated at 10.0 s is carried to a sample at 13.0 s and dropped, with its tickets, at
// 13.0001 s.
TEST_F(ManagerTest, ATargetTimesOutThreeSecondsAfterItsLastUpdate) {
    samples(9.5, 10.0);
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 10.0)}, 4));
    // The second ticket on the same peer shows below that a timeout removes the target's whole
    // ticket entry, not just one ticket.
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 10.0)}, 5));
    ASSERT_EQ(manager.estimatorArrayMap.at(kPeerA).getLatestMeasurementUpdateTime(), 10.0);

    platform::log::CaptureSink log;
    // Exactly 3 s after the update is still in time, so the limit is exclusive. The 3 s jump
    // between samples does not clear the history either, because a target set exists.
    ASSERT_TRUE(manager.addIMUdata(sample(13.0)));
    ASSERT_EQ(manager.estimatorArrayMap.count(kPeerA), 1u);
    EXPECT_EQ(manager.estimatorArrayMap.at(kPeerA).targets.at(0).filter.time, 13.0);
    ASSERT_TRUE(manager.addIMUdata(sample(13.0001)));
    EXPECT_EQ(manager.estimatorArrayMap.count(kPeerA), 0u);
    EXPECT_EQ(manager.targetServiceMap.count(kPeerA), 0u);
    // Target IDs are logged in decimal: 161 is 0xA1, kPeerA.
    EXPECT_TRUE(log.contains("LumoSensorFusionManager: Timing out target with ID 161 - Last received measurement time "
                             "is 10.000000 s, last IMU data time is 13.000100 s"));
}

// Tracks whose filters never started have no update time, so the motion road never drops them.
TEST_F(ManagerTest, ASetWithoutAnUpdateTimeIsNeverTimedOut) {
    samples(0, 1.0);
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0, -1)}, 4));
    // An update time of 0 stands for no update at all. Were it taken as a real time, the sample at
    // 100.0 s below would be far past the 3 s limit and the set would be dropped.
    ASSERT_EQ(manager.estimatorArrayMap.at(kPeerA).getLatestMeasurementUpdateTime(), 0);
    ASSERT_TRUE(manager.addIMUdata(sample(100.0)));
    EXPECT_EQ(manager.estimatorArrayMap.count(kPeerA), 1u);
    EXPECT_EQ(manager.targetServiceMap.at(kPeerA), std::set<uint16_t>{4});
}

TEST_F(ManagerTest, RefusedMeasurementsCreateNothing) {
    {
        platform::log::CaptureSink log;
        EXPECT_FALSE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0)}, 4));
        const auto records = log.records();
        // Both indices start one past the last record, which means not found. Checking failed
        // against the size and then rejected against failed therefore proves that both lines exist
        // and that the reason comes before the summary.
        size_t rejected = records.size(), failed = records.size();
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].text == "LumoSensorFusionManager error: Lumo measurement rejected because no IMU data has "
                                   "been received yet.") {
                rejected = i;
            }
            if (records[i].text == "LumoSensorFusionManager::addLumoMeasurementsToTrackingTargetSet failed: IMU buffer "
                                   "is empty") {
                failed = i;
            }
        }
        ASSERT_LT(failed, records.size());
        EXPECT_LT(rejected, failed);
        EXPECT_TRUE(log.contains("LumoSensorFusionManager::addLumoMeasurementsToTrackingTargetSet: Empty IMU buffer"));
    }
    samples(0, 1.0);
    platform::log::CaptureSink log;
    // One call carries the measurements of one target. A mixed batch is refused as a whole rather
    // than split, so neither peer gets a set.
    EXPECT_FALSE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0), of(kPeerB, 1.0)}, 4));
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "LumoSensorFusionManager error: lumo measurements vector "
                                                          "contains measurements from different targets."));
    EXPECT_FALSE(manager.addLumoMeasurementsToTrackingTargetSet({}, 4));
    EXPECT_TRUE(
        log.contains(platform::log::Level::Error, "LumoSensorFusionManager error: empty lumo measurement vector."));
    // Each of the two refusals above, the mixed batch and the empty one, adds this summary of the
    // 51 samples held.
    EXPECT_EQ(log.count("LumoSensorFusionManager::addLumoMeasurementsToTrackingTargetSet failed: IMU buffer size is "
                        "51, time stamps from 0.000000 to 1.000000"),
              2u);
    EXPECT_TRUE(manager.estimatorArrayMap.empty());
    EXPECT_TRUE(manager.targetServiceMap.empty());
}

TEST_F(ManagerTest, ATargetGoesWithItsLastTicket) {
    samples(0, 1.0);
    // Peer A holds ticket 4 alone while peer B holds 4 and 5, so removing service 4 drops A and
    // leaves B with ticket 5.
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0)}, 4));
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerB, 1.0)}, 4));
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerB, 1.0)}, 5));
    platform::log::CaptureSink log;
    manager.removeService(4);
    EXPECT_EQ(manager.estimatorArrayMap.count(kPeerA), 0u);
    EXPECT_EQ(manager.targetServiceMap.count(kPeerA), 0u);
    EXPECT_TRUE(log.contains(platform::log::Level::Error,
                             "LumoSensorFusionManager: Timing out target with ID 161 since it has no attached service "
                             "left"));
    ASSERT_EQ(manager.estimatorArrayMap.count(kPeerB), 1u);
    EXPECT_EQ(manager.targetServiceMap.at(kPeerB), std::set<uint16_t>{5});
    manager.removeService(5);
    EXPECT_TRUE(manager.estimatorArrayMap.empty());
    EXPECT_TRUE(manager.targetServiceMap.empty());
}

TEST_F(ManagerTest, SolutionQueriesWithoutMotionOrWithoutASet) {
    SensorFusionSolution s;
    // Values are put in beforehand to see what a failed query does with the caller's object: the
    // range is reset to 0, but the ticket ids stay.
    s.ticketIds = {9};
    s.range = 4;
    EXPECT_FALSE(manager.getSolutionFromTrackingTargetSet(kPeerA, s));
    EXPECT_EQ(s.status, SensorFusionStatus::FailNoKnownMotionState);
    EXPECT_EQ(s.range, 0);
    EXPECT_EQ(s.ticketIds, std::set<uint16_t>{9});

    // With motion data present the reason changes from no known motion state to uninitialized,
    // since the peer has no set yet.
    samples(0, 1.0);
    EXPECT_FALSE(manager.getSolutionFromTrackingTargetSet(kPeerA, s));
    EXPECT_EQ(s.status, SensorFusionStatus::FailUninitialized);
    EXPECT_TRUE(manager.getAllSolutionsFromTrackingTargetSets().empty());
    EXPECT_FALSE(manager.getTrackingTargetStates(kPeerA).has_value());

    // A set of tentative tracks answers nothing.
    ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet({of(kPeerA, 1.0)}, 4));
    EXPECT_FALSE(manager.getSolutionFromTrackingTargetSet(kPeerA, s));
    EXPECT_EQ(s.targetId, kPeerA);
    EXPECT_TRUE(manager.getAllSolutionsFromTrackingTargetSets().empty());
    // The track states are the one query here that shows tentative tracks; the solution and EKF
    // state queries answer false until a track has got further.
    const auto states = manager.getTrackingTargetStates(kPeerA);
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->size(), 1u);
    LumoSensorFusion::EKFStateAndCovariance state;
    EXPECT_FALSE(manager.getEKFStateAndCovariance(kPeerA, state));
}

} // namespace

// The tracker over whole runs through the manager: motion samples at 50 Hz, a cycle of angle
// hypotheses at 10 Hz between them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "EKFTestSupport.h"
#include "LumoSensorFusionManager.h"

using namespace sftest;
using LumoSensorFusion::SensorFusionSolution;
using LumoSensorFusion::TrackingTarget;
using LumoSensorFusion::TrackingTargetStatus;

namespace {

constexpr double kDeg = std::numbers::pi / 180;
constexpr uint64_t kPeer = 0x0200000001;
constexpr double kSampleStep = 0.02;
constexpr double kCycleStep = 0.1;
constexpr double kCycleOffset = 0.005; // cycles fall between samples

double norm(const StateVector &v) { return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2)); }

// Degrees between a solution's direction and a body-frame position.
double directionError(const SensorFusionSolution &s, const StateVector &truth) {
    const double az = s.azimuth * kDeg, el = s.elevation * kDeg;
    const StateVector u = vec(std::sin(az), std::cos(az) * std::cos(el), std::cos(az) * std::sin(el));
    const double c = (u(0) * truth(0) + u(1) * truth(1) + u(2) * truth(2)) / norm(truth);
    return std::acos(std::min(1.0, std::max(-1.0, c))) / kDeg;
}

// A device at the origin turning about x2 by yaw(t) radians, and a peer fixed in the world.
struct World {
    std::function<double(double)> yaw = [](double) { return 0.0; };
    std::function<double(double)> yawRate = [](double) { return 0.0; };
    StateVector peer = vec(0.4, 3, -0.5);

    StateVector inBody(double t) const {
        const double a = yaw(t), c = std::cos(a), s = std::sin(a);
        return vec(c * peer(0) + s * peer(1), -s * peer(0) + c * peer(1), peer(2));
    }
};

class TrackedPeer {
public:
    explicit TrackedPeer(World world, unsigned seed) : fWorld(std::move(world)), fRng(seed) {}

    // Samples up to t.
    void until(double t) {
        while (fTime + kSampleStep <= t + 1e-9) {
            fTime += kSampleStep;
            ASSERT_TRUE(manager.addIMUdata(sample(fTime, {0, 0, fWorld.yawRate(fTime)})));
            afterSample();
        }
    }
    // One cycle at t: the true hypothesis with noise at `truthAt`, then `decoys` random ones.
    void cycle(double t, size_t truthAt, int decoys) {
        std::normal_distribution<double> noise(0, 1);
        std::uniform_real_distribution<double> az(-80 * kDeg, 80 * kDeg), el(-80 * kDeg, 0);
        RangeAndAoaMeasurement truth = measurementOf(t, fWorld.inBody(t));
        truth.range += 0.03 * noise(fRng);
        truth.elevation += 0.02 * noise(fRng);
        truth.azimuth += 0.02 * noise(fRng);
        std::vector<RangeAndAoaMeasurement> batch;
        for (int k = 0; k < decoys; ++k) {
            RangeAndAoaMeasurement decoy = truth;
            decoy.azimuth = az(fRng);
            decoy.elevation = el(fRng);
            batch.push_back(decoy);
        }
        batch.insert(batch.begin() + static_cast<long>(std::min(truthAt, batch.size())), truth);
        for (auto &m : batch) {
            m.targetId = kPeer;
        }
        ASSERT_TRUE(manager.addLumoMeasurementsToTrackingTargetSet(batch, 3));
    }
    // Cycles from the first at kCycleOffset up to t, with their samples.
    void cyclesUntil(double t, int decoys) {
        for (; kCycleOffset + fCycles * kCycleStep <= t + 1e-9; ++fCycles) {
            const double tc = kCycleOffset + fCycles * kCycleStep;
            until(tc);
            cycle(tc, static_cast<size_t>(fCycles % 3), decoys);
            afterCycle();
        }
    }
    LumoSensorFusion::LumoSensorFusionTrackingTargetSet &set() { return manager.estimatorArrayMap.at(kPeer); }
    const World &world() const { return fWorld; }

    LumoSensorFusionManager manager{0, {}};
    std::function<void()> afterSample = [] {};
    std::function<void()> afterCycle = [] {};

private:
    World fWorld;
    std::mt19937 fRng;
    double fTime = -kSampleStep;
    int fCycles = 0;
};

using TrackerScenario = FilterTest;

// One true hypothesis and two at random directions each cycle: the true track is confirmed and
// chosen, and the random ones go after their fifth miss.
TEST_F(TrackerScenario, StationaryPeerAmongRandomHypotheses) {
    for (unsigned seed : {1u, 2u, 3u}) {
        TrackedPeer run(World{}, seed);
        run.cyclesUntil(4.0, 2);
        const auto &targets = run.set().targets;
        int confirmed = 0;
        for (const TrackingTarget &t : targets) {
            if (t.id == 0) {
                EXPECT_EQ(t.status, TrackingTargetStatus::Confirmed) << seed;
                EXPECT_EQ(t.trackEpochs, 39u) << seed;
                EXPECT_EQ(t.missedAssignments, 0) << seed;
            } else {
                // A random track lives five misses, a little longer when a later random
                // hypothesis happened to fall near it.
                EXPECT_EQ(t.status, TrackingTargetStatus::Tentative) << seed;
                EXPECT_LE(t.missedAssignments, 4) << seed << " track " << t.id;
                EXPECT_LT(t.trackEpochs, 10u) << seed << " track " << t.id;
            }
            confirmed += t.status == TrackingTargetStatus::Confirmed;
        }
        EXPECT_EQ(confirmed, 1) << seed;
        // About two tracks opened per cycle, few left.
        EXPECT_GT(run.set().nextId, 60) << seed;
        EXPECT_LE(targets.size(), 12u) << seed;

        SensorFusionSolution s;
        ASSERT_TRUE(run.manager.getSolutionFromTrackingTargetSet(kPeer, s)) << seed;
        EXPECT_LT(directionError(s, run.world().inBody(s.time)), 2.0) << seed;
        EXPECT_NEAR(s.range, norm(run.world().peer), 0.05) << seed;
        const auto all = run.manager.getAllSolutionsFromTrackingTargetSets();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].ticketIds, std::set<uint16_t>{3});
        EXPECT_EQ(all[0].azimuth, s.azimuth);
    }
}

// Yawing 45 degrees one way and 90 back at 30 degrees per second: once confirmed, every chosen
// solution, after each cycle and after each sample, points at the peer.
TEST_F(TrackerScenario, TurningDeviceKeepsTheChosenTracksDirection) {
    World world;
    const double w = 30 * kDeg;
    world.yaw = [w](double t) { return t < 1.5 ? w * t : t < 4.5 ? w * (3.0 - t) : w * (t - 6.0); };
    world.yawRate = [w](double t) { return t < 1.5 ? w : t < 4.5 ? -w : w; };
    TrackedPeer run(world, 11);
    double worst = 0;
    int solutions = 0;
    auto check = [&] {
        for (const SensorFusionSolution &s : run.manager.getAllSolutionsFromTrackingTargetSets()) {
            worst = std::max(worst, directionError(s, run.world().inBody(s.time)));
            ++solutions;
        }
    };
    run.afterCycle = check;
    run.afterSample = check;
    run.cyclesUntil(6.0, 1);
    EXPECT_GT(solutions, 200);
    EXPECT_LT(worst, 3.0);
    RecordProperty("worst_degrees", std::to_string(worst));
}

// All tracks pruned: the next cycle seeds the set again and solutions follow.
TEST_F(TrackerScenario, AReseededSetYieldsSolutionsAgain) {
    TrackedPeer run(World{}, 5);
    run.cyclesUntil(2.0, 0);
    SensorFusionSolution s;
    ASSERT_TRUE(run.manager.getSolutionFromTrackingTargetSet(kPeer, s));
    for (TrackingTarget &t : run.set().targets) {
        t.trackScore = -11;
    }
    run.set().pruneTrackingTargets();
    ASSERT_TRUE(run.set().targets.empty());
    EXPECT_FALSE(run.manager.getSolutionFromTrackingTargetSet(kPeer, s));

    run.cyclesUntil(2.1, 0);
    ASSERT_EQ(run.set().targets.size(), 1u);
    EXPECT_GT(run.set().targets[0].id, 0);
    run.cyclesUntil(3.5, 0);
    ASSERT_TRUE(run.manager.getSolutionFromTrackingTargetSet(kPeer, s));
    EXPECT_LT(directionError(s, run.world().inBody(s.time)), 2.0);
}

} // namespace

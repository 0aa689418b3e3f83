/*
 * Checks which track of a set supplies the reported solution, and when none may. Small track
 * descriptions are turned into tracking targets with a ready filter and placed straight into a
 * set, bypassing measurements and assignment. The choice compares the two confirmed tracks with
 * the most epochs: a clear lead in score or epochs decides, otherwise the two must point nearly
 * the same way. A report lock or a high sixth-zone average refuses a solution before any track is
 * chosen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "EKFTestSupport.h"
#include "LumoSensorFusionTrackingTargetSet.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::LumoSensorFusionTrackingTargetSet;
using LumoSensorFusion::SensorFusionSolution;
using LumoSensorFusion::TrackingTarget;
using LumoSensorFusion::TrackingTargetStatus;

namespace {

constexpr double kDeg = std::numbers::pi / 180;
constexpr auto Confirmed = TrackingTargetStatus::Confirmed;
constexpr auto Tentative = TrackingTargetStatus::Tentative;

// The body-frame position at azimuth and elevation (degrees) and range.
StateVector toward(double azDeg, double elDeg, double range) {
    const double az = azDeg * kDeg, el = elDeg * kDeg;
    // Azimuth is measured from the x1-x2 plane and elevation within it, so the vector's length is
    // the range. toward(0, 0, 2) is (0, 2, 0).
    return vec(range * std::sin(az), range * std::cos(az) * std::cos(el), range * std::cos(az) * std::sin(el));
}

// Holds just what the choice depends on: status, age in epochs, score and position.
struct Track {
    TrackingTargetStatus status;
    uint64_t epochs;
    double score;
    StateVector x;
};

TrackingTarget make(const Track &t) {
    TrackingTarget target;
    target.status = t.status;
    target.trackEpochs = t.epochs;
    target.trackScore = t.score;
    // Every filter stands at 2.0 s, the time an answered solution must report.
    target.filter = filterAt(2.0, t.x);
    return target;
}

LumoSensorFusionTrackingTargetSet setOf(const std::vector<Track> &tracks) {
    LumoSensorFusionTrackingTargetSet set(0);
    // Set by hand because the tracks are pushed in directly, without a first batch of
    // measurements.
    set.initialised = true;
    for (const Track &t : tracks) {
        // Keeps the order of the list, so a case's answer can serve as an index into targets.
        set.targets.push_back(make(t));
    }
    return set;
}

using SolutionChoice = FilterTest;

// Each track has a range of its own, which tells which one answered.
TEST_F(SolutionChoice, TakesTheTwoOldestConfirmedTracks) {
    const StateVector ahead = toward(0, 0, 2);
    const StateVector far = toward(30, -40, 3);
    // The cosine of the angle to ahead is cos(az) cos(el). Solving for 20 degrees in total with 5
    // of azimuth gives an elevation of about 19.4.
    const double close20El = std::acos(std::cos(20 * kDeg) / std::cos(5 * kDeg)) / kDeg;
    // A multiple of a vector whose cosine with it rounds just past 1.
    const StateVector parallel = vec(2.0932399119703646, 3.3468916207072823, 1.0189265231407791);
    // Without a clamp, acos of a cosine past 1 is NaN, and the pair would not compare as close.
    const StateVector parallelTwice = vec(4.186479823940729, 6.693783241414565, 2.0378530462815583);
    // Scores 50 or less apart and epochs up to 10 apart count as similar: 35 against 25 is, 36
    // against 25 is not. Similar tracks answer only when close, and then the older one does. Both
    // the angle between them and the azimuth difference count: 12 degrees of azimuth fails
    // although 20 degrees overall passes. A position at the origin has angle 0 to anything,
    // leaving azimuth to decide.
    struct Case {
        const char *name;
        std::vector<Track> tracks;
        int answer; // the track, or -1 for none
    } cases[] = {
        {"no confirmed track", {{Tentative, 30, 200, ahead}, {Tentative, 20, 100, far}}, -1},
        {"one confirmed among tentative ones",
         {{Tentative, 90, 900, ahead}, {Confirmed, 3, 61, far}, {Tentative, 50, 59, toward(0, -10, 4)}},
         1},
        {"score difference over 50", {{Confirmed, 30, 200, ahead}, {Confirmed, 25, 100, far}}, 0},
        {"the second's score over 50 higher", {{Confirmed, 30, 100, ahead}, {Confirmed, 25, 200, far}}, 1},
        {"similar, 90 degrees apart", {{Confirmed, 30, 200, ahead}, {Confirmed, 25, 160, toward(0, 90, 3)}}, -1},
        {"similar, 20 degrees and 5 of azimuth apart",
         {{Confirmed, 30, 200, ahead}, {Confirmed, 25, 160, toward(5, close20El, 3)}},
         0},
        {"similar, azimuths 12 apart", {{Confirmed, 30, 200, ahead}, {Confirmed, 25, 160, toward(12, 0, 3)}}, -1},
        {"epochs 50 and 25", {{Confirmed, 50, 200, ahead}, {Confirmed, 25, 190, far}}, 0},
        {"epochs 35 and 25 are similar", {{Confirmed, 35, 200, ahead}, {Confirmed, 25, 190, far}}, -1},
        {"epochs 36 and 25 are not", {{Confirmed, 25, 190, far}, {Confirmed, 36, 200, ahead}}, 1},
        {"three confirmed: the youngest takes no part",
         {{Confirmed, 10, 300, far}, {Confirmed, 40, 100, ahead}, {Confirmed, 30, 110, toward(2, 3, 3)}},
         1},
        {"equal epochs: the earlier leads", {{Confirmed, 30, 190, toward(1, 0, 3)}, {Confirmed, 30, 200, ahead}}, 0},
        {"parallel positions are close", {{Confirmed, 30, 200, parallel}, {Confirmed, 25, 160, parallelTwice}}, 0},
        {"at the origin, azimuths 5 apart",
         {{Confirmed, 30, 200, toward(5, -60, 2)}, {Confirmed, 25, 160, vec(0, 0, 0)}},
         0},
        {"at the origin, azimuths 15 apart",
         {{Confirmed, 30, 200, toward(15, -60, 2)}, {Confirmed, 25, 160, vec(0, 0, 0)}},
         -1},
    };
    for (const Case &c : cases) {
        const LumoSensorFusionTrackingTargetSet set = setOf(c.tracks);
        SensorFusionSolution solution;
        // The target and ticket ids belong to the caller and must survive. The stale range of 77
        // must not, even when no track answers.
        solution.targetId = 0x42;
        solution.ticketIds = {3};
        solution.range = 77;
        const bool answered = set.getSolutionFromTrackingTargetSet(solution);
        EXPECT_EQ(answered, c.answer >= 0) << c.name;
        EXPECT_EQ(solution.targetId, 0x42u) << c.name;
        EXPECT_EQ(solution.ticketIds, std::set<uint16_t>{3}) << c.name;
        if (c.answer < 0) {
            // Having no answer clears the earlier result, so a caller that ignores the return
            // value finds no old range.
            EXPECT_EQ(solution.range, 0) << c.name;
            EXPECT_EQ(solution.time, 0) << c.name;
            EXPECT_EQ(solution.status, SensorFusionStatus::FailUninitialized) << c.name;
            continue;
        }
        SensorFusionSolution expected;
        // Asks the expected track's own filter, so exact equality is right below; the differing
        // ranges reveal a wrong choice.
        set.targets[static_cast<size_t>(c.answer)].filter.getSolution(expected);
        EXPECT_EQ(solution.range, expected.range) << c.name;
        EXPECT_EQ(solution.azimuth, expected.azimuth) << c.name;
        EXPECT_EQ(solution.time, 2.0) << c.name;
        EXPECT_EQ(solution.status, SensorFusionStatus::Success) << c.name;
    }
}

TEST_F(SolutionChoice, AngleBetweenTracks) {
    const TrackingTarget a = make({Confirmed, 1, 1, toward(0, 0, 2)});
    EXPECT_NEAR(
        LumoSensorFusionTrackingTargetSet::angleBetweenTrackingTargets(a, make({Confirmed, 1, 1, toward(0, 90, 5)})),
        90, 1e-9);
    EXPECT_NEAR(
        LumoSensorFusionTrackingTargetSet::angleBetweenTrackingTargets(a, make({Confirmed, 1, 1, toward(0, -30, 5)})),
        30, 1e-9);
    // A zero vector has no direction and its cosine would be 0 / 0; the angle is defined as 0
    // instead.
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet::angleBetweenTrackingTargets(a, make({Confirmed, 1, 1, vec(0, 0, 0)})),
              0);
    const TrackingTarget p = make({Confirmed, 1, 1, vec(2.0932399119703646, 3.3468916207072823, 1.0189265231407791)});
    const TrackingTarget q = make({Confirmed, 1, 1, vec(4.186479823940729, 6.693783241414565, 2.0378530462815583)});
    EXPECT_EQ(LumoSensorFusionTrackingTargetSet::angleBetweenTrackingTargets(p, q), 0);
}

TEST_F(SolutionChoice, RefusedWhileLockedOrInZoneSix) {
    platform::log::CaptureSink log;
    // One confirmed track would answer by itself, so each refusal below comes from the lock or the
    // zone average.
    LumoSensorFusionTrackingTargetSet set = setOf({{Confirmed, 30, 200, toward(0, 0, 2)}});
    set.reportLocker.lock(1.0);
    SensorFusionSolution solution;
    solution.targetId = 0xAB;
    solution.range = 77;
    EXPECT_FALSE(set.getSolutionFromTrackingTargetSet(solution));
    // The lock is tested before the solution is cleared, unlike the refusal by average below,
    // which resets the range to 0.
    EXPECT_EQ(solution.range, 77); // untouched
    EXPECT_TRUE(log.contains("sensor fusion report is locked, no sensor fusion solution for target 0xab"));

    set.reportLocker.unlock();
    // Seven entries are enough for an average, and 1.2 lies above the threshold.
    set.p6History = {1.2, 1.2, 1.2, 1.2, 1.2, 1.2, 1.2};
    EXPECT_FALSE(set.getSolutionFromTrackingTargetSet(solution));
    EXPECT_EQ(solution.range, 0);
    EXPECT_TRUE(log.contains("average p6 is above threshold, no sensor fusion solution for target 0xab"));

    // Six entries do not make an average.
    set.p6History.pop_front();
    // The six entries left still hold 1.2, so the answer returns because of their number, not
    // their values.
    EXPECT_TRUE(set.getSolutionFromTrackingTargetSet(solution));
    EXPECT_NEAR(solution.range, 2, 1e-9);
}

} // namespace

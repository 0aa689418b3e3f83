/*
 * Checks how a set of tracks takes in batches of range and angle measurements: seeding, gating,
 * the search for the best assignment, scoring, confirmation, removal and propagation. Some tests
 * build a set by hand from tracks with known filters and feed it through addMeasurements; others
 * call one stage alone, such as the cost tables, the search or the pruning. The stages depend on
 * one another: the gate distance sets the cost, the costs decide the assignment, and a hit or a
 * miss moves the score that pruning reads. Filters and motion history are simple enough for these
 * numbers to be worked out by hand.
 */
#include "LumoSensorFusionTrackingTargetSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "EKFTestSupport.h"
#include "platform/log.h"

using namespace sftest;
using LumoSensorFusion::LumoSensorFusionTrackingTargetSet;
using LumoSensorFusion::TrackingTarget;
using LumoSensorFusion::TrackingTargetStatus;

namespace {

using Set = LumoSensorFusionTrackingTargetSet;

// A track whose filter stands at t with P = I, straight ahead 1 m unless told otherwise.
TrackingTarget trackAt(int id, double t, const StateVector &x = vec(0, 1, 0)) {
    // Score, counters and status keep their defaults, so each test sets just the fields it is
    // about. The default state puts the 1 m on the second component, the axis that zero elevation
    // and zero azimuth point along.
    TrackingTarget track;
    track.id = id;
    track.filter = filterAt(t, x, 1.0);
    return track;
}

// Against such a track, with unit sigmas, S = 2I: a range offset of 4 m gives d^2 = 8 exactly.
RangeAndAoaMeasurement ahead(double t, double range = 1.0) { return measurement(t, range, 0, 0, 1.0, 1.0); }

// Fixture that can skip the seeding batch. Going through addMeasurements would fix the filters,
// scores and statuses by itself, whereas withTracks lets a test start from exact values.
class TrackingTargetSetTest : public FilterTest {
protected:
    // An initialised set holding the given tracks, the history still up to 1.0 s.
    Set withTracks(std::vector<TrackingTarget> tracks) {
        Set set(0);
        // Without this flag the next batch would be taken as a first one and would seed new tracks
        // instead of being matched against the given ones.
        set.initialised = true;
        // New ids continue from the number of tracks, so the given tracks should carry the ids 0
        // to n-1; otherwise a newly opened track could repeat an id.
        set.nextId = static_cast<int>(tracks.size());
        set.targets = std::move(tracks);
        return set;
    }
    // Filters and measurements placed at 1.0 s sit at the end of this history, so comparing them
    // needs no step in time and the distances stay exact.
    IMUHistory history = stillHistory(0, 1.0);
};

// The first batch has no tracks to match, so each measurement becomes a track with the next id, in
// batch order. Seeding is not a scoring cycle: score, epochs and misses stay 0, and no measurement
// counts as assigned.
TEST_F(TrackingTargetSetTest, FirstBatchSeedsOneTentativeTrackPerMeasurement) {
    Set set(0);
    std::vector<RangeAndAoaMeasurement> batch = {measurement(1.0, 3, 0, 0), measurement(1.0, 3, -0.3, 0.5),
                                                 measurement(1.0, 3, -0.5, -0.7)};
    for (auto &m : batch) {
        // A high sixth zone value is given on purpose: the empty p6History below then shows that a
        // seeding batch records nothing for the kill rule.
        m.zoneProbabilities = {0, 0, 0, 0, 0, 0.95};
    }
    ASSERT_TRUE(set.addMeasurements(batch, history));
    EXPECT_TRUE(set.initialised);
    ASSERT_EQ(set.targets.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const TrackingTarget &t = set.targets[i];
        EXPECT_EQ(t.id, i);
        EXPECT_EQ(t.status, TrackingTargetStatus::Tentative);
        EXPECT_EQ(t.trackScore, 0);
        EXPECT_EQ(t.trackEpochs, 0u);
        EXPECT_EQ(t.assignedMeasurement, TrackingTarget::kNoMeasurement);
        EXPECT_EQ(t.missedAssignments, 0);
        EXPECT_TRUE(t.filter.isInitialized);
        EXPECT_NEAR(t.filter.getAzimuth(), batch[i].azimuth, 1e-9);
    }
    EXPECT_EQ(set.nextId, 3);
    EXPECT_TRUE(set.p6History.empty());
    EXPECT_EQ(set.getEarliestMeasurementUpdateTime(), 1.0);
    EXPECT_EQ(set.getLatestMeasurementUpdateTime(), 1.0);
    const auto states = set.getTrackingTargetStates();
    ASSERT_TRUE(states.has_value());
    ASSERT_EQ(states->size(), 3u);
    // The exported status is a plain number, and 1 stands for Tentative here. The second position
    // component is the one that holds the 3 m of a measurement straight ahead.
    EXPECT_EQ((*states)[2].id, 2);
    EXPECT_EQ((*states)[2].status, 1);
    EXPECT_NEAR((*states)[0].position(1), 3, 1e-9);

    platform::log::CaptureSink log;
    // An empty batch returns false and logs an error, but the set is not reset: the three tracks
    // are still there afterwards.
    EXPECT_FALSE(set.addMeasurements({}, history));
    EXPECT_TRUE(log.contains(platform::log::Level::Error,
                             "[LumoSensorFusionTrackingTargetSet: get empty lumo measurements vector]"));
    EXPECT_EQ(set.targets.size(), 3u);
}

// The bound belongs to the gate. An offset of 4 m against S = 2I gives 16 / 2 = 8 and stays open,
// while 4.0000001 m gives 8.0000004 and closes. The squared distance is still stored for a closed
// pair, so the table tells how far off it was.
TEST_F(TrackingTargetSetTest, GateIsTheSquaredDistanceUpToEight) {
    struct Case {
        double range;
        bool open;
        double distance;
    } cases[] = {{1.0, true, 0}, {5.0, true, 8}, {5.0000001, false, 8.0000004}};
    for (const Case &c : cases) {
        const Set set = withTracks({trackAt(0, 1.0)});
        const std::vector<RangeAndAoaMeasurement> batch = {ahead(1.0, c.range), ahead(1.0)};
        // Sized by two measurements and one track. Rows are measurements; the first column is the
        // track, followed by one new-track column per measurement, which makes three columns.
        Set::AssignmentTables tables(2, 1);
        set.computeAssignmentMatrix(batch, tables, history);
        EXPECT_EQ(tables.gate(0, 0), c.open) << c.range;
        EXPECT_NEAR(tables.distance(0, 0), c.distance, 1e-6) << c.range;
        if (c.open) {
            // S is 3 by 3 with 2 on its diagonal, hence the determinant 2 * 2 * 2 = 8. A closed
            // pair holds 1000 instead and a cost of 0, so a cost means something only where the
            // gate is open.
            EXPECT_EQ(tables.determinant(0, 0), 8.0);
            // The cost is the logarithm of five times the Gaussian density of the innovation, so
            // larger is better. From distance 0 to distance 8 it falls by 4, half the squared
            // distance.
            const double density = Set::kGaussianNormaliser / std::sqrt(8.0) * std::exp(-c.distance / 2);
            EXPECT_DOUBLE_EQ(tables.cost(0, 0), std::log(5 * density)) << c.range;
        } else {
            EXPECT_EQ(tables.determinant(0, 0), 1000.0);
            EXPECT_EQ(tables.cost(0, 0), 0.0);
        }
        // Each measurement's own new-track column is open at ln 0.1; the other's is closed.
        EXPECT_TRUE(tables.gate(0, 1));
        EXPECT_EQ(tables.cost(0, 1), Set::kNewTrackCost);
        EXPECT_FALSE(tables.gate(0, 2));
        EXPECT_EQ(tables.cost(0, 2), 0.0);
        EXPECT_TRUE(tables.gate(1, 2));
    }

    const Set empty = withTracks({});
    Set::AssignmentTables noTracks(1, 0);
    // Building the tables for a set without tracks raises an error. The inner handler checks the
    // text and throws again, since EXPECT_THROW has to see the exception leave the block.
    EXPECT_THROW(
        {
            try {
                empty.computeAssignmentMatrix({ahead(1.0)}, noTracks, history);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(),
                             "computeAssignmentMatrix: get initial assignment matrix with incorrect dimensions");
                throw;
            }
        },
        std::runtime_error);
}

// A pair whose prediction the history cannot carry is a closed entry; the measurement then opens
// a track of its own.
TEST_F(TrackingTargetSetTest, APredictionThatRaisesClosesTheGate) {
    platform::log::CaptureSink log;
    // The filter stands at 10.0 s, where the history also begins, and the measurement is from 5.0
    // s. The prediction would have to go back past the oldest sample, so it raises; the set
    // catches that, logs it and stores 1000 as the distance.
    Set set = withTracks({trackAt(0, 10.0)});
    const IMUHistory late = stillHistory(10.0, 10.1);
    Set::AssignmentTables tables(1, 1);
    set.computeAssignmentMatrix({ahead(5.0)}, tables, late);
    EXPECT_FALSE(tables.gate(0, 0));
    EXPECT_EQ(tables.distance(0, 0), 1000.0);
    EXPECT_TRUE(log.contains(platform::log::Level::Error,
                             "LumoSensorFusionTrackingTargetSet error: no prediction of measurement 0 for tracking "
                             "target 0 (In delayed path but no delay is found!), gate closed"));

    ASSERT_TRUE(set.addMeasurements({ahead(5.0)}, late));
    ASSERT_EQ(set.targets.size(), 2u);
    // The closed pair is treated like any other miss: the old track survives with one missed
    // assignment, and the measurement gets the next free id.
    EXPECT_EQ(set.targets[0].missedAssignments, 1);
    EXPECT_EQ(set.targets[1].id, 1);
}

// One track, one measurement: an exact one (d^2 0, det 8) is assigned, a far one (d^2 12.5) is
// missed and opens a track of its own.
TEST_F(TrackingTargetSetTest, ScoresConfirmAndRemove) {
    const double c = 6 * 0.167 + 0.2; // every corner in region 1, zones undecided
    // With c = 1.202 and ln(sqrt(8)) = 1.04 the gain is about 4.76. A hit keeps 0.9 of the old
    // score and adds the gain: 62 becomes 55.8 + 4.76 = 60.56 and is confirmed, 61 becomes 59.66
    // and is not. A miss takes off a flat 4 without the factor, and 999 is the ceiling.
    const double gain = c * (5 - std::log(std::sqrt(8.0)));
    struct Case {
        const char *name;
        bool hit;
        double score;
        TrackingTargetStatus status;
        int32_t missed;
        bool kept;
        double expectedScore;
        TrackingTargetStatus expectedStatus;
    } cases[] = {
        {"reaches 60", true, 62, TrackingTargetStatus::Tentative, 2, true, 0.9 * 62 + gain,
         TrackingTargetStatus::Confirmed},
        {"stays below 60", true, 61, TrackingTargetStatus::Tentative, 0, true, 0.9 * 61 + gain,
         TrackingTargetStatus::Tentative},
        {"capped", true, 1200, TrackingTargetStatus::Confirmed, 0, true, 999, TrackingTargetStatus::Confirmed},
        {"confirmed 60.5 misses", false, 60.5, TrackingTargetStatus::Confirmed, 0, true, 56.5,
         TrackingTargetStatus::Tentative},
        {"fourth miss", false, 500, TrackingTargetStatus::Confirmed, 3, true, 496, TrackingTargetStatus::Confirmed},
        {"fifth miss", false, 500, TrackingTargetStatus::Confirmed, 4, false, 0, {}},
        {"down to -10", false, -6, TrackingTargetStatus::Tentative, 0, true, -10, TrackingTargetStatus::Tentative},
        {"below -10", false, -6.5, TrackingTargetStatus::Tentative, 0, false, 0, {}},
    };
    for (const Case &k : cases) {
        TrackingTarget track = trackAt(0, 1.0);
        track.trackScore = k.score;
        track.status = k.status;
        track.missedAssignments = k.missed;
        track.trackEpochs = 7;
        Set set = withTracks({track});
        // A hit measures the predicted 1 m exactly. A miss measures 6 m, an offset of 5 m, so the
        // squared distance is 25 / 2 = 12.5 and the gate is closed.
        ASSERT_TRUE(set.addMeasurements({ahead(1.0, k.hit ? 1.0 : 6.0)}, history)) << k.name;

        // A hit leaves the one track. A miss adds a new track, whether or not the old one survives
        // the cycle, so the count is 2 or 1.
        const size_t expectedTracks = (k.kept ? 1 : 0) + (k.hit ? 0 : 1);
        ASSERT_EQ(set.targets.size(), expectedTracks) << k.name;
        if (k.kept) {
            const TrackingTarget &t = set.targets[0];
            EXPECT_EQ(t.id, 0) << k.name;
            EXPECT_DOUBLE_EQ(t.trackScore, k.expectedScore) << k.name;
            EXPECT_EQ(t.status, k.expectedStatus) << k.name;
            // The epoch count goes up on a hit and on a miss alike, while one hit sets the missed
            // count back to 0 whatever it was before.
            EXPECT_EQ(t.trackEpochs, 8u) << k.name;
            EXPECT_EQ(t.missedAssignments, k.hit ? 0 : k.missed + 1) << k.name;
            EXPECT_EQ(t.assignedMeasurement, k.hit ? 0u : TrackingTarget::kNoMeasurement) << k.name;
        }
        if (!k.hit) {
            // New tracks are appended, so the opened one is last even when the old track has been
            // removed. It enters with score 0 and is not charged for the cycle that created it.
            const TrackingTarget &opened = set.targets.back();
            EXPECT_EQ(opened.id, 1) << k.name;
            EXPECT_EQ(opened.status, TrackingTargetStatus::Tentative) << k.name;
            EXPECT_EQ(opened.trackScore, 0) << k.name;
        }
    }
}

// Removal below -10 or at five misses, keeping the others' order; Confirmed from 60 on.
TEST_F(TrackingTargetSetTest, PruningAndConfirmationBounds) {
    struct Row {
        double score;
        int32_t missed;
        bool kept;
        TrackingTargetStatus status;
    } rows[] = {
        {60, 0, true, TrackingTargetStatus::Confirmed},  {59.999, 0, true, TrackingTargetStatus::Tentative},
        {-10, 0, true, TrackingTargetStatus::Tentative}, {-10.001, 0, false, {}},
        {900, 4, true, TrackingTargetStatus::Confirmed}, {900, 5, false, {}},
        {61, 0, true, TrackingTargetStatus::Confirmed},
    };
    std::vector<TrackingTarget> tracks;
    for (size_t i = 0; i < std::size(rows); ++i) {
        TrackingTarget t = trackAt(static_cast<int>(i), 1.0);
        t.trackScore = rows[i].score;
        t.missedAssignments = rows[i].missed;
        // Each row starts out Confirmed, so the rows expected to be Tentative show that pruning
        // also takes the status back when the score is under 60. The row with 900 and five misses
        // shows that a high score does not protect a track.
        t.status = TrackingTargetStatus::Confirmed;
        tracks.push_back(t);
    }
    Set set = withTracks(tracks);
    set.pruneTrackingTargets();
    // Walks the surviving rows and the remaining tracks side by side; the final comparison makes
    // sure that no extra track is left behind.
    size_t next = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (!rows[i].kept) {
            continue;
        }
        ASSERT_LT(next, set.targets.size());
        EXPECT_EQ(set.targets[next].id, static_cast<int>(i));
        EXPECT_EQ(set.targets[next].status, rows[i].status) << i;
        ++next;
    }
    EXPECT_EQ(next, set.targets.size());
}

TEST_F(TrackingTargetSetTest, MeasurementsOutsideEveryGateOpenTracksAndEveryTrackMisses) {
    Set set = withTracks({trackAt(0, 1.0), trackAt(1, 1.0, vec(0, 0, 1))});
    // Both tracks stand at range 1 m, so the range offsets of 6 and 7 m already add 18 and 24.5 to
    // the squared distance, far beyond 8. Each track loses 4 points, and the measurements open
    // tracks 2 and 3 in batch order.
    ASSERT_TRUE(set.addMeasurements({ahead(1.0, 7.0), ahead(1.0, 8.0)}, history));
    ASSERT_EQ(set.targets.size(), 4u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(set.targets[k].trackScore, -4);
        EXPECT_EQ(set.targets[k].missedAssignments, 1);
        EXPECT_EQ(set.targets[k].trackEpochs, 1u);
    }
    EXPECT_EQ(set.targets[2].id, 2);
    EXPECT_EQ(set.targets[3].id, 3);
    EXPECT_NEAR(set.targets[3].filter.getRange(), 8.0, 1e-9);
    // The batch adds a single p6 entry although it holds two measurements; without zones that
    // entry is the neutral 0.167.
    EXPECT_EQ(set.p6History.size(), 1u);
    EXPECT_EQ(set.p6History.back(), 0.167);
}

TEST_F(TrackingTargetSetTest, SearchFindsTheBestAssignmentAndKeepsTheFirstOfEqualOnes) {
    // The search looks for the largest total. Crossing wins in the second case because -0.5 - 0.5
    // = -1 beats -1 - 1.5 = -2.5. A new track costs ln 0.1, about -2.3, so it beats a match worth
    // -3. If some measurement has no open column, the result is empty.
    const double L = Set::kNewTrackCost;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        size_t rows, cols;
        std::vector<double> cost;
        std::vector<bool> gate;
        std::vector<size_t> expected;
    } cases[] = {
        {"equal totals", 2, 4, {-1, -1, L, 0, -1, -1, 0, L}, {1, 1, 1, 0, 1, 1, 0, 1}, {0, 1}},
        {"crossed is better", 2, 4, {-1, -0.5, L, 0, -0.5, -1.5, 0, L}, {1, 1, 1, 0, 1, 1, 0, 1}, {1, 0}},
        {"closed entries", 2, 4, {-1, -1, L, 0, -1, -1, 0, L}, {0, 0, 1, 0, 1, 1, 0, 1}, {2, 0}},
        {"a new track is worth more", 1, 2, {-3, L}, {1, 1}, {1}},
        {"not a number never wins", 1, 2, {nan, L}, {1, 1}, {1}},
        {"no complete assignment", 1, 2, {-1, L}, {0, 0}, {}},
    };
    for (const Case &c : cases) {
        Set::Table<double> cost(c.rows, c.cols, 0.0);
        Set::Table<bool> gate(c.rows, c.cols, false);
        for (size_t i = 0; i < c.cost.size(); ++i) {
            // The cells are stored row by row, so the flat lists above read as one row of columns
            // per measurement.
            cost.cells[i] = c.cost[i];
            gate.cells[i] = c.gate[i];
        }
        EXPECT_EQ(Set::findOptimalAssociation(cost, gate), c.expected) << c.name;
    }
    platform::log::CaptureSink log;
    EXPECT_TRUE(Set::findOptimalAssociation({}, {}).empty());
    EXPECT_TRUE(log.contains(platform::log::Level::Error,
                             "LumoSensorFusionTrackingTargetSet::findOptimalAssociation: assignment matrix is empty, "
                             "return now"));
}

// Seven cycles after the first batch: the kill rule reads the newest three p6 of a full history.
TEST_F(TrackingTargetSetTest, ConsistentZoneSixKillsEveryTrack) {
    struct Case {
        const char *name;
        std::vector<std::vector<double>> zones; // one per cycle
        int killedAtCycle;                      // 0: never
    } cases[] = {
        {"mean 0.9 exactly", {{.1}, {.1}, {.1}, {.1}, {.9}, {.9}, {.9}}, 0},
        {"mean above 0.9", {{.1}, {.1}, {.1}, {.1}, {.9}, {.9}, {.95}}, 7},
        {"history not yet full", {{.95}, {.95}, {.95}, {.95}, {.95}, {.95}, {.95}}, 7},
        {"zones missing", {{}, {}, {}, {}, {}, {}, {}}, 0},
    };
    for (const Case &c : cases) {
        IMUHistory h = stillHistory(0, 1.0);
        Set set(0);
        ASSERT_TRUE(set.addMeasurements({measurement(1.0, 3, -0.2, 0.1)}, h));
        int killedAt = 0;
        for (size_t k = 0; k < c.zones.size(); ++k) {
            const double t = 1.1 + 0.1 * k;
            // The history has to reach the measurement's time before the batch is handed over, so
            // a sample is added first.
            h.add(sample(t));
            RangeAndAoaMeasurement m = measurement(t, 3, -0.2, 0.1);
            if (!c.zones[k].empty()) {
                m.zoneProbabilities = {0.01, 0.01, 0.01, 0.01, 0.01, c.zones[k][0]};
            }
            ASSERT_TRUE(set.addMeasurements({m}, h)) << c.name;
            // Remembers the first cycle that cleared the flag, because a later batch would seed
            // the set again and hide the kill.
            if (killedAt == 0 && !set.initialised) {
                killedAt = static_cast<int>(k + 1);
            }
        }
        EXPECT_EQ(killedAt, c.killedAtCycle) << c.name;
        if (c.killedAtCycle == 0) {
            ASSERT_EQ(set.p6History.size(), 7u) << c.name;
            EXPECT_EQ(set.p6History.back(), c.zones.back().empty() ? 0.167 : c.zones.back()[0]) << c.name;
            continue;
        }
        EXPECT_FALSE(set.getTrackingTargetStates().has_value()) << c.name;
        EXPECT_EQ(set.getEarliestMeasurementUpdateTime(), 0) << c.name;
        EXPECT_EQ(set.getLatestMeasurementUpdateTime(), 0) << c.name;
        EXPECT_TRUE(set.p6History.empty()) << c.name;
        // The next batch starts over with ids from 0.
        h.add(sample(2.0));
        // After a kill the id counter is back at 0, unlike after ordinary pruning, where the ids
        // go on.
        ASSERT_TRUE(set.addMeasurements({measurement(2.0, 3, -0.2, 0.1), measurement(2.0, 3, -0.2, 0.6)}, h));
        ASSERT_EQ(set.targets.size(), 2u) << c.name;
        EXPECT_EQ(set.targets[0].id, 0) << c.name;
        EXPECT_EQ(set.targets[1].id, 1) << c.name;
    }
}

// A zone vector too short to hold six zones counts as none.
TEST_F(TrackingTargetSetTest, ShortZoneVectorsCountAsUndecided) {
    Set set = withTracks({trackAt(0, 1.0)});
    RangeAndAoaMeasurement m = ahead(1.0);
    // Five values of 0.99 would pull the score and p6 far from neutral if they were read. The
    // result equals that of a measurement without zones: 0.9 * 0 plus the gain of about 4.76.
    m.zoneProbabilities = {0.99, 0.99, 0.99, 0.99, 0.99};
    ASSERT_TRUE(set.addMeasurements({m}, history));
    EXPECT_EQ(set.p6History.back(), 0.167);
    EXPECT_DOUBLE_EQ(set.targets[0].trackScore, (6 * 0.167 + 0.2) * (5 - std::log(std::sqrt(8.0))));
}

// With every track removed, the next batch seeds new tracks; ids go on.
TEST_F(TrackingTargetSetTest, AnInitialisedSetWithoutTracksStartsOver) {
    Set set = withTracks({trackAt(0, 1.0), trackAt(1, 1.0)});
    // The two entries are a marker: after seeding there are still two, so starting over this way
    // neither clears the history nor adds to it.
    set.p6History = {0.2, 0.3};
    for (TrackingTarget &t : set.targets) {
        // Just under the limit of -10, so pruning removes both tracks while the set itself stays
        // initialised.
        t.trackScore = -11;
    }
    set.pruneTrackingTargets();
    ASSERT_TRUE(set.targets.empty());
    ASSERT_TRUE(set.initialised);

    ASSERT_TRUE(set.addMeasurements({ahead(1.0, 2.0), ahead(1.0, 4.0)}, history));
    ASSERT_EQ(set.targets.size(), 2u);
    EXPECT_EQ(set.targets[0].id, 2);
    EXPECT_EQ(set.targets[1].id, 3);
    EXPECT_TRUE(set.targets[1].filter.isInitialized);
    EXPECT_EQ(set.p6History.size(), 2u);
}

TEST_F(TrackingTargetSetTest, PropagationSkipsTracksOfNeitherStatus) {
    Set set = withTracks({trackAt(0, 0.5), trackAt(1, 0.5), trackAt(2, 0.5), trackAt(3, 0.5)});
    set.targets[1].status = TrackingTargetStatus::Confirmed;
    set.targets[2].status = TrackingTargetStatus::Error;
    set.targets[3].status = TrackingTargetStatus::Unspecified;
    // Tracks 0 and 1 are carried from 0.5 s to the newest sample at 1.0 s. The Error and
    // Unspecified tracks must keep their old time.
    set.propagateToLatestIMU(history);
    EXPECT_NEAR(set.targets[0].filter.time, 1.0, 1e-12);
    EXPECT_NEAR(set.targets[1].filter.time, 1.0, 1e-12);
    EXPECT_EQ(set.targets[2].filter.time, 0.5);
    EXPECT_EQ(set.targets[3].filter.time, 0.5);
}

TEST_F(TrackingTargetSetTest, TrackDescription) {
    TrackingTarget t;
    t.id = 3;
    t.status = TrackingTargetStatus::Confirmed;
    t.trackScore = 60.54321;
    t.trackEpochs = 7;
    t.missedAssignments = 1;
    // The score is printed with six significant digits, so 60.54321 shortens to 60.5432, and a
    // track without an assigned measurement shows -1.
    EXPECT_EQ(Set::trackingTargetToString(t),
              "ID: 3, Status: Confirmed, Track score: 60.5432, Track epochs: 7, Assigned measurement: -1, Missed "
              "Assignments: 1, EKF internal state: LumoEKF not initialized");
}

} // namespace

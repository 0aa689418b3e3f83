// A cycle's measurements through the tracker: association, scoring, confirmation and removal.
#include "LumoSensorFusionTrackingTargetSet.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "EKFInternal.h"
#include "LumoConversions.h"

namespace LumoSensorFusion {

using namespace ekf;

namespace {

// Built on first use and never destroyed, so the returned reference stays valid even while other
// static objects are torn down at exit.
const std::vector<double> &defaultZoneProbabilities() {
    static const auto *zones = new std::vector<double>(LumoSensorFusionTrackingTargetSet::kNumberOfZones,
                                                       LumoSensorFusionTrackingTargetSet::kDefaultZoneProbability);
    return *zones;
}

} // namespace

// Rows are measurements. The first columns are existing tracks, followed by one new-track column
// per measurement: 2 measurements and 3 tracks give 2 rows and 5 columns. Gates start closed, so a
// pair must be opened explicitly before the search can choose it.
LumoSensorFusionTrackingTargetSet::AssignmentTables::AssignmentTables(size_t measurements, size_t tracks)
    : cost(measurements, tracks + measurements, 0.0), gate(measurements, tracks + measurements, false),
      distance(measurements, tracks + measurements, kTableFill),
      determinant(measurements, tracks + measurements, kTableFill) {}

// Ids start again from 0, so an id identifies a track just until the next reset.
void LumoSensorFusionTrackingTargetSet::reset() {
    initialised = false;
    targets.clear();
    nextId = 0;
    p6History.clear();
}

// The first batch opens tracks directly; later ones are gated, associated and scored. False comes
// from an empty batch or a failed association. A batch that ends in the near-field kill still
// returns true, though no tracks remain.
bool LumoSensorFusionTrackingTargetSet::addMeasurements(const std::vector<RangeAndAoaMeasurement> &measurements,
                                                        const IMUHistory &history) {
    if (measurements.empty()) {
        log().error("[LumoSensorFusionTrackingTargetSet: get empty lumo measurements vector]");
        return false;
    }
    // A set whose tracks were all removed has nothing to associate with: it starts over as with
    // a first batch.
    if (!initialised || targets.empty()) {
        seedTracks(measurements, history);
        logInternalState();
        return true;
    }

    const size_t count = measurements.size();
    // The table columns refer to positions in targets as they are now, so no track may be removed
    // before updateTracks has used the assignment.
    AssignmentTables tables(count, targets.size());
    computeAssignmentMatrix(measurements, tables, history);
    const std::vector<size_t> assignment = findOptimalAssociation(tables.cost, tables.gate);
    // The search returns an empty vector when no complete assignment scores above its starting
    // total. Without a column for each measurement the update cannot index the assignment, so the
    // set starts over.
    if (assignment.size() != count) {
        reset();
        log().error("LumoSensorFusionTrackingTargetSet error: assignmentVec size is %zu, measurement size is %zu, "
                    "reset state",
                    assignment.size(), count);
        return false;
    }

    // A vector too short to hold the six zones says nothing about them.
    const std::vector<double> &first = measurements.front().zoneProbabilities;
    const bool zonesKnown = first.size() >= kNumberOfZones;
    // One entry per batch, taken from the last zone of the first measurement. Unknown zones add
    // the default, so the window keeps advancing.
    p6History.push_back(zonesKnown ? first.back() : kDefaultZoneProbability);
    if (p6History.size() > kP6HistoryLength) {
        p6History.pop_front();
    }
    updateTracks(measurements, assignment, tables, zonesKnown ? first : defaultZoneProbabilities(), history);

    // Averages the newest kKillWindow entries, and not before the history is full. Since reset
    // empties the history too, the kill cannot fire again until that many new batches have been
    // associated.
    if (p6History.size() == kP6HistoryLength) {
        double sum = 0;
        for (size_t k = kP6HistoryLength - kKillWindow; k < kP6HistoryLength; ++k) {
            sum += p6History[k];
        }
        if (sum / kKillWindow > kKillThreshold) {
            reset();
            log().notice("LumoSensorFusionTrackingTargetSet:: killed all tracking targets because detected in NFOV "
                         "consistently");
        }
    }
    logInternalState();
    return true;
}

// Opens one track per measurement with no association between them. Pruning is not run on this
// path, so seeded tracks keep their initial status and score until a later batch.
void LumoSensorFusionTrackingTargetSet::seedTracks(const std::vector<RangeAndAoaMeasurement> &measurements,
                                                   const IMUHistory &history) {
    for (const RangeAndAoaMeasurement &m : measurements) {
        appendTrack(m, history);
    }
    initialised = true;
}

void LumoSensorFusionTrackingTargetSet::appendTrack(const RangeAndAoaMeasurement &measurement,
                                                    const IMUHistory &history) {
    TrackingTarget track;
    track.id = nextId++;
    // The track is stored whether or not its filter took the measurement. Storing it may also
    // reallocate targets, so callers must not hold a reference to a track across this call.
    track.filter.propAndMeasUpdateMain(measurement, history);
    targets.push_back(track);
}

void LumoSensorFusionTrackingTargetSet::computeAssignmentMatrix(const std::vector<RangeAndAoaMeasurement> &measurements,
                                                                AssignmentTables &tables,
                                                                const IMUHistory &history) const {
    const size_t rows = tables.cost.rows;
    const size_t cols = tables.cost.cols;
    // The column count must match the present tracks plus one new-track column per row; any other
    // shape would make the indexing below read the wrong track or run out of bounds.
    if (rows < 1 || cols <= rows || rows != measurements.size() || cols != targets.size() + rows) {
        throw std::runtime_error("computeAssignmentMatrix: get initial assignment matrix with incorrect dimensions");
    }
    const size_t tracks = cols - rows;
    for (size_t j = 0; j < rows; ++j) {
        for (size_t k = 0; k < tracks; ++k) {
            tables.gate(j, k) = gateEntry(measurements[j], j, targets[k], history, tables.cost(j, k),
                                          tables.distance(j, k), tables.determinant(j, k));
        }
        // Opens just the measurement's own new-track column: with 3 tracks, measurement 0 gets
        // column 3 and measurement 1 gets column 4. Each row thus has a column no other row can
        // take, so a complete assignment exists even if every track gate is closed.
        tables.gate(j, tracks + j) = true;
        tables.cost(j, tracks + j) = kNewTrackCost;
    }
}

// Predicts the measurement from the track and tests how far off it is, measured against the
// predicted spread. The filter is not updated here, so a track can be compared with several
// measurements from the same starting point.
bool LumoSensorFusionTrackingTargetSet::gateEntry(const RangeAndAoaMeasurement &measurement, size_t measurementIndex,
                                                  const TrackingTarget &track, const IMUHistory &history, double &cost,
                                                  double &distance, double &determinant) const {
    StateVector y;
    Matrix3 S;
    try {
        LumoSensorFusionEKF::predictMeasurement(track.filter, y, S, history, measurement);
    } catch (const std::runtime_error &e) {
        // The history cannot carry the track to this measurement: the pair cannot be associated.
        log().error("LumoSensorFusionTrackingTargetSet error: no prediction of measurement %zu for tracking target %d "
                    "(%s), gate closed",
                    measurementIndex, track.id, e.what());
        return false;
    }
    const StateVector weighted = product(inverse(S), y);
    // The squared distance in units of the innovation covariance: y = (2, 0, 0) with S = diag(4,
    // 4, 4) gives 1.
    const double d2 = qvmatrix::Dot(y, weighted);
    // Stored before the gate test, so a rejected pair keeps its distance while its cost and
    // determinant stay at their initial values.
    distance = d2;
    if (d2 > kGate) {
        return false;
    }
    QVMatrix<3, 1, int> pivots;
    Matrix3 work;
    const double det = qvmatrix::Det(S, pivots, work);
    determinant = det;
    const double density = kGaussianNormaliser / std::sqrt(det) * std::exp(-d2 / 2);
    // The logarithm of a Gaussian likelihood, so adding costs along an assignment multiplies
    // likelihoods. Despite the name, a greater cost is better. A large determinant lowers it, so a
    // vague prediction does not win merely by having a small distance.
    cost = std::log(kLikelihoodFactor * density);
    return true;
}

// Tries each complete choice of one open column per measurement, with no column used twice, and
// keeps the greatest total. Suppose one track scores 3 with measurement 0 and 2 with measurement
// 1, and a new track costs 1. The totals are 3 + 1 = 4, 1 + 2 = 3 and 1 + 1 = 2, so the result is
// columns 0 and 2. The work grows steeply with the number of open gates.
std::vector<size_t> LumoSensorFusionTrackingTargetSet::findOptimalAssociation(const Table<double> &cost,
                                                                              const Table<bool> &gate) {
    if (cost.rows == 0 || cost.cols == 0) {
        log().error(
            "LumoSensorFusionTrackingTargetSet::findOptimalAssociation: assignment matrix is empty, return now");
        return {};
    }
    const size_t rows = cost.rows;
    const size_t cols = cost.cols;
    std::vector<size_t> path(rows);
    std::vector<size_t> best;
    std::vector<bool> used(cols, false);
    double bestTotal = kSearchStart;
    // Depth first, columns ascending; only a strictly greater total replaces the best, so ties
    // keep the path found first. A lambda handed itself recurses without a std::function's
    // allocation.
    const auto search = [&](const auto &self, size_t m, double total) -> void {
        if (m == rows) {
            if (total > bestTotal) {
                bestTotal = total;
                best = path;
            }
            return;
        }
        for (size_t c = 0; c < cols; ++c) {
            if (!gate(m, c) || used[c]) {
                continue;
            }
            used[c] = true;
            path[m] = c;
            self(self, m + 1, total + cost(m, c));
            // Released on the way back, so the next column tried for this row leaves the full
            // choice to the rows below.
            used[c] = false;
        }
    };
    search(search, 0, 0.0);
    return best;
}

void LumoSensorFusionTrackingTargetSet::updateTracks(const std::vector<RangeAndAoaMeasurement> &measurements,
                                                     const std::vector<size_t> &assignment,
                                                     const AssignmentTables &tables,
                                                     const std::vector<double> &zoneProbabilities,
                                                     const IMUHistory &history) {
    // Taken before any track is appended: it separates track columns from new-track columns and
    // keeps the miss loop away from tracks opened in this batch.
    const size_t existing = targets.size();
    std::vector<bool> assigned(existing, false);
    // Clears last cycle's links, so a track that goes unassigned this time does not still point at
    // an old measurement.
    for (TrackingTarget &t : targets) {
        t.assignedMeasurement = TrackingTarget::kNoMeasurement;
    }
    for (size_t i = 0; i < measurements.size(); ++i) {
        const size_t a = assignment[i];
        const RangeAndAoaMeasurement &m = measurements[i];
        if (a >= existing) {
            appendTrack(m, history);
            continue;
        }
        // The reference is taken afresh in each pass, because appendTrack in an earlier pass may
        // have moved the vector's storage.
        TrackingTarget &t = targets[a];
        t.filter.propAndMeasUpdateMain(m, history);
        const double c =
            getAoaScaleFactor(zoneProbabilities, radiansToDegrees(m.azimuth), radiansToDegrees(m.elevation));
        // The gate's distance and determinant, from before this cycle's update.
        const double increase =
            c * (kScoreBase - std::log(std::sqrt(tables.determinant(i, a))) - 0.5 * tables.distance(i, a));
        // The old score fades by the decay factor before the new evidence is added. With
        // determinant 64 and distance 1 the increase is c times (kScoreBase − 2.08 − 0.5), so
        // close and sharp predictions gain most. The cap limits how much credit a long-lived track
        // can store up against later misses.
        t.trackScore = std::min(kScoreDecay * t.trackScore + increase, kScoreCap);
        ++t.trackEpochs;
        t.assignedMeasurement = static_cast<uint32_t>(i);
        t.missedAssignments = 0;
        assigned[a] = true;
    }
    for (size_t k = 0; k < existing; ++k) {
        if (!assigned[k]) {
            TrackingTarget &t = targets[k];
            // A miss takes off a fixed penalty without decay and still counts as an epoch. An
            // assignment sets the miss count back to 0, so it measures consecutive misses.
            t.trackScore -= kMissPenalty;
            ++t.trackEpochs;
            ++t.missedAssignments;
        }
    }
    // Pruning comes last because erasing shifts the positions that assignment and the tables refer
    // to.
    pruneTrackingTargets();
}

void LumoSensorFusionTrackingTargetSet::pruneTrackingTargets() {
    std::erase_if(targets, [](const TrackingTarget &t) {
        // Either condition is enough: a score that has sunk too low, or too many misses in a row
        // even with a good score left.
        return t.trackScore < kRemovalScore || t.missedAssignments >= kRemovalMisses;
    });
    // The status is worked out anew from the score each time, so a confirmed track falls back to
    // tentative when its score drops below the threshold.
    for (TrackingTarget &t : targets) {
        t.status =
            t.trackScore >= kConfirmationScore ? TrackingTargetStatus::Confirmed : TrackingTargetStatus::Tentative;
    }
}

// Moves the filters on with motion data alone; scores, epochs and misses are not touched.
void LumoSensorFusionTrackingTargetSet::propagateToLatestIMU(const IMUHistory &history) {
    for (TrackingTarget &t : targets) {
        if (t.status == TrackingTargetStatus::Tentative || t.status == TrackingTargetStatus::Confirmed) {
            t.filter.dynamicPropMain(history);
        }
    }
}

double LumoSensorFusionTrackingTargetSet::getEarliestMeasurementUpdateTime() const {
    if (targets.empty()) {
        return 0;
    }
    // Starts from a real track's time and not from 0, which would win against any positive time.
    double earliest = targets.front().filter.snapshotTime;
    for (const TrackingTarget &t : targets) {
        earliest = std::min(earliest, t.filter.snapshotTime);
    }
    return earliest;
}

double LumoSensorFusionTrackingTargetSet::getLatestMeasurementUpdateTime() const {
    // Starting from 0 makes an empty set report 0, which the manager's timeout check reads as
    // having no measurement.
    double latest = 0;
    for (const TrackingTarget &t : targets) {
        latest = std::max(latest, t.filter.snapshotTime);
    }
    return latest;
}

std::optional<std::vector<TrackingTargetState>> LumoSensorFusionTrackingTargetSet::getTrackingTargetStates() const {
    if (targets.empty()) {
        return std::nullopt;
    }
    std::vector<TrackingTargetState> states;
    states.reserve(targets.size());
    for (const TrackingTarget &t : targets) {
        TrackingTargetState s;
        const EKFStateAndCovariance filterState = t.filter.getStateAndCovariance();
        s.id = t.id;
        s.position = filterState.position;
        s.covariance = filterState.covariance;
        s.status = static_cast<int>(t.status);
        s.trackScore = t.trackScore;
        s.trackEpochs = t.trackEpochs;
        states.push_back(s);
    }
    return states;
}

// The assigned measurement is printed as a signed number, so values in the upper half of the
// unsigned range appear negative.
std::string LumoSensorFusionTrackingTargetSet::trackingTargetToString(const TrackingTarget &t) {
    std::ostringstream out;
    out << "ID: " << t.id << ", "
        << "Status: " << toString(t.status) << ", "
        << "Track score: " << t.trackScore << ", "
        << "Track epochs: " << t.trackEpochs << ", "
        << "Assigned measurement: " << static_cast<int32_t>(t.assignedMeasurement) << ", "
        << "Missed Assignments: " << t.missedAssignments << ", "
        << "EKF internal state: " << t.filter.stateToString();
    return out.str();
}

void LumoSensorFusionTrackingTargetSet::logInternalState() const {
    // Leaves early when the level is off, which saves building a string for each track after each
    // batch.
    if (!log().isEnabled(platform::log::Level::Default)) {
        return;
    }
    log().notice("LumoSensorFusionTrackingTargetSet internal state after measurement update:");
    for (size_t i = 0; i < targets.size(); ++i) {
        // The number printed first is the position in the vector, which shifts when tracks are
        // pruned; the ID inside the text stays with the track.
        log().notice("    tracking target %d:  %s", static_cast<int>(i), trackingTargetToString(targets[i]));
    }
}

} // namespace LumoSensorFusion

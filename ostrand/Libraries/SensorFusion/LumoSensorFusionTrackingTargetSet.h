// The multiple-hypothesis tracker of one peer. Each angle hypothesis is followed by a track with
// a position filter of its own; every cycle the measurements are associated with the tracks by
// an exhaustive search for the most likely assignment, the tracks are scored, confirmed or
// removed, and a peer seen in zone 6 for several cycles in a row loses every track. The peer's
// solution is chosen among its confirmed tracks.
//
// Angles of measurements are radians; the scale factor and the solution choice work in degrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "IMUHistory.h"
#include "LumoSensorFusionEKF.h"
#include "ReportLocker.h"
#include "SensorFusionTypes.h"

namespace LumoSensorFusion {

struct TrackingTarget {
    static constexpr uint32_t kNoMeasurement = 0xFFFFFFFF;

    int id = 0;
    LumoSensorFusionEKF filter;
    TrackingTargetStatus status = TrackingTargetStatus::Tentative;
    double trackScore = 0;
    uint64_t trackEpochs = 0;
    uint32_t assignedMeasurement = kNoMeasurement; // in the latest cycle
    int32_t missedAssignments = 0;                 // cycles in a row
};

class LumoSensorFusionTrackingTargetSet {
public:
    // Association.
    static constexpr double kGate = 8.0;                         // squared Mahalanobis distance, inclusive
    static constexpr double kNewTrackCost = -2.3025850929940455; // ln 0.1
    static constexpr double kLikelihoodFactor = 5.0;
    static constexpr double kGaussianNormaliser = 0.063493635934241; // (2 pi)^(-3/2)
    static constexpr double kTableFill = 1000.0;
    static constexpr double kSearchStart = -1e9;
    // Scoring.
    static constexpr double kScoreDecay = 0.9;
    static constexpr double kScoreBase = 5.0;
    static constexpr double kScoreCap = 999.0;
    static constexpr double kMissPenalty = 4.0;
    static constexpr double kRemovalScore = -10.0;
    static constexpr int32_t kRemovalMisses = 5;
    static constexpr double kConfirmationScore = 60.0;
    // Zone 6.
    static constexpr size_t kP6HistoryLength = 7;
    static constexpr size_t kKillWindow = 3;
    static constexpr double kKillThreshold = 0.9;
    static constexpr double kDefaultZoneProbability = 0.167;
    static constexpr size_t kNumberOfZones = 6;
    static constexpr int kNumberOfRegions = 6;
    // Solution choice.
    static constexpr double kAverageP6Threshold = 1.1;
    static constexpr double kScoreDifference = 50.0;
    static constexpr uint64_t kEpochMargin = 10;
    static constexpr double kCloseAngleDeg = 40.0;
    static constexpr double kCloseAzimuthDeg = 10.0;

    // Row j is measurement j; column k < N is track k, column N + j measurement j's new track.
    template <class T> struct Table {
        // Bools are kept as bytes, so that a cell can be handed out by reference.
        using Cell = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;

        size_t rows = 0;
        size_t cols = 0;
        std::vector<Cell> cells;

        Table() = default;
        Table(size_t r, size_t c, T fill) : rows(r), cols(c), cells(r * c, static_cast<Cell>(fill)) {}
        Cell &operator()(size_t r, size_t c) { return cells[r * cols + c]; }
        T operator()(size_t r, size_t c) const { return static_cast<T>(cells[r * cols + c]); }
    };
    struct AssignmentTables {
        Table<double> cost;
        Table<bool> gate;
        Table<double> distance;
        Table<double> determinant;

        AssignmentTables(size_t measurements, size_t tracks);
    };

    LumoSensorFusionTrackingTargetSet() : LumoSensorFusionTrackingTargetSet(4) {}
    explicit LumoSensorFusionTrackingTargetSet(int type) : deviceType(type) {}

    // False for an empty batch and when the association failed (the set has then reset itself).
    bool addMeasurements(const std::vector<RangeAndAoaMeasurement> &measurements, const IMUHistory &history);
    // Brings every Tentative or Confirmed track's filter to the newest sample.
    void propagateToLatestIMU(const IMUHistory &history);
    // Over the tracks' last measurement updates; 0 without a track.
    double getEarliestMeasurementUpdateTime() const;
    double getLatestMeasurementUpdateTime() const;
    // None without a track.
    std::optional<std::vector<TrackingTargetState>> getTrackingTargetStates() const;
    // True when the solution was filled from a confirmed track.
    bool getSolutionFromTrackingTargetSet(SensorFusionSolution &solution) const;

    // Throws std::runtime_error unless the tables have a row and more columns than rows.
    void computeAssignmentMatrix(const std::vector<RangeAndAoaMeasurement> &measurements, AssignmentTables &tables,
                                 const IMUHistory &history) const;
    // One column per measurement; empty for an empty table.
    static std::vector<size_t> findOptimalAssociation(const Table<double> &cost, const Table<bool> &gate);
    void pruneTrackingTargets();
    static std::string trackingTargetToString(const TrackingTarget &target);

    // The scale factor of a track's score increase, from the zone probabilities and the
    // measurement's angles in degrees.
    double getAoaScaleFactor(const std::vector<double> &zoneProbabilities, double azimuthDeg,
                             double elevationDeg) const;
    // 1 ... 6, or -1 when no region holds the spherical angles (degrees).
    int getRegion(double phiDeg, double thetaDeg) const;
    // Defined for confidences in [0, 1].
    static double getScaleFactor(double fovConfidence);

    static bool areTrackingTargetsClose(const TrackingTarget &a, const TrackingTarget &b);
    // Degrees between the two positions; 0 when either is at the origin.
    static double angleBetweenTrackingTargets(const TrackingTarget &a, const TrackingTarget &b);

    // Not initialised, no track, ids from 0, no p6 history.
    void reset();

    bool initialised = false;
    std::vector<TrackingTarget> targets; // in order of creation
    int nextId = 0;
    std::deque<double> p6History; // oldest first
    int deviceType = 4;
    ReportLocker reportLocker;

private:
    // One track per measurement, each filter started from its measurement.
    void seedTracks(const std::vector<RangeAndAoaMeasurement> &measurements, const IMUHistory &history);
    void appendTrack(const RangeAndAoaMeasurement &measurement, const IMUHistory &history);
    // Writes the pair's cost, distance and determinant; true when the gate is open.
    bool gateEntry(const RangeAndAoaMeasurement &measurement, size_t measurementIndex, const TrackingTarget &track,
                   const IMUHistory &history, double &cost, double &distance, double &determinant) const;
    void updateTracks(const std::vector<RangeAndAoaMeasurement> &measurements, const std::vector<size_t> &assignment,
                      const AssignmentTables &tables, const std::vector<double> &zoneProbabilities,
                      const IMUHistory &history);
    void logInternalState() const;
};

} // namespace LumoSensorFusion

// Which confirmed track a peer's fused solution comes from: of the two with the most epochs, a
// clearly better score wins, then a clearly older track; two comparable tracks answer only when
// they point in nearly the same direction.
#include <algorithm>
#include <cmath>

#include "EKFInternal.h"
#include "LumoConversions.h"
#include "LumoSensorFusionTrackingTargetSet.h"

namespace LumoSensorFusion {

using namespace ekf;

// The lock is tested before the reset, so a locked call leaves the caller's solution as it was,
// while each later refusal hands back one that has been reset. True is returned only after a
// confirmed track's filter has been asked to fill it.
bool LumoSensorFusionTrackingTargetSet::getSolutionFromTrackingTargetSet(SensorFusionSolution &solution) const {
    constexpr const char *kWhere = "LumoSensorFusionTrackingTargetSet::getSolutionFromTrackingTargetSet";
    if (reportLocker.isLocked()) {
        log().notice("sensor fusion report is locked, no sensor fusion solution for target 0x%llx", solution.targetId);
        return false;
    }
    log().debug("%s start, TrackingTargets size = %zu", kWhere, targets.size());
    solution.reset();

    // The average stays 0 until the history holds all seven values, so a shorter history can never
    // block a solution.
    double averageP6 = 0;
    if (p6History.size() == kP6HistoryLength) {
        double sum = 0;
        for (double p6 : p6History) {
            sum += p6;
        }
        averageP6 = sum / kP6HistoryLength;
    }
    log().debug("LumoSensorFusionTrackingTargetSet: average p6 is %f", averageP6);
    if (averageP6 > kAverageP6Threshold) {
        log().notice("average p6 is above threshold, no sensor fusion solution for target 0x%llx", solution.targetId);
        return false;
    }

    // One pass finds the two confirmed tracks with the most epochs. Comparisons are strict, so on
    // a tie the track created earlier ranks first: epochs 12, 30, 30 give index 1 as first and
    // index 2 as second. A confirmed track with 0 epochs is not picked.
    int maxIndex = -1;
    int secondMaxIndex = -1;
    uint64_t maxEpochs = 0;
    uint64_t secondEpochs = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const TrackingTarget &t = targets[i];
        if (t.status != TrackingTargetStatus::Confirmed) {
            continue;
        }
        log().debug("%s: TrackingTarget %d confirmed; track time %llu", kWhere, static_cast<int>(i), t.trackEpochs);
        if (t.trackEpochs > maxEpochs) {
            secondMaxIndex = maxIndex;
            secondEpochs = maxEpochs;
            maxIndex = static_cast<int>(i);
            maxEpochs = t.trackEpochs;
        } else if (t.trackEpochs > secondEpochs) {
            secondMaxIndex = static_cast<int>(i);
            secondEpochs = t.trackEpochs;
        }
    }
    log().debug("%s: maxIndex %d secondMaxIndex %d maxTrackEpoch %llu secondMaxTrackEpoch %llu", kWhere, maxIndex,
                secondMaxIndex, maxEpochs, secondEpochs);
    if (maxIndex == -1) {
        log().debug("%s: maxIndex is -1, no confirmed tracking target, FAIL", kWhere);
        return false;
    }
    const TrackingTarget &first = targets[static_cast<size_t>(maxIndex)];
    // A lone confirmed track answers whatever its score is, since there is nothing to weigh it
    // against.
    if (secondMaxIndex == -1) {
        log().debug("%s: secondMaxIndex is -1, one confirmed tracking target, returning solution for maxIndex %d",
                    kWhere, maxIndex);
        first.filter.getSolution(solution);
        return true;
    }
    const TrackingTarget &second = targets[static_cast<size_t>(secondMaxIndex)];
    // Score outranks age here: 120 after 15 epochs beats 60 after 90 epochs, because they differ
    // by 60. A difference of exactly 50 still goes on to the epoch comparison.
    if (std::fabs(first.trackScore - second.trackScore) > kScoreDifference) {
        (first.trackScore > second.trackScore ? first : second).filter.getSolution(solution);
        return true;
    }
    // The margin is inclusive: 40 epochs against 30 count as comparable, 41 against 30 make the
    // first track clearly older and it answers below.
    if (maxEpochs <= secondEpochs + kEpochMargin) {
        if (areTrackingTargetsClose(first, second)) {
            first.filter.getSolution(solution);
            log().debug("%s: find two close tracking targets, reporting solution from the one with longer track "
                        "epochs",
                        kWhere);
            return true;
        }
        log().debug("%s: two confirmed tracking targets with similar track epochs and track score, FAIL", kWhere);
        return false;
    }
    first.filter.getSolution(solution);
    return true;
}

// Both limits are exclusive and both must hold. When a position is at the origin the angle comes
// back as 0, so the azimuth test alone decides.
bool LumoSensorFusionTrackingTargetSet::areTrackingTargetsClose(const TrackingTarget &a, const TrackingTarget &b) {
    return angleBetweenTrackingTargets(a, b) < kCloseAngleDeg &&
           std::fabs(a.filter.getAzimuthDeg() - b.filter.getAzimuthDeg()) < kCloseAzimuthDeg;
}

double LumoSensorFusionTrackingTargetSet::angleBetweenTrackingTargets(const TrackingTarget &a,
                                                                      const TrackingTarget &b) {
    const StateVector &u = a.filter.x;
    const StateVector &v = b.filter.x;
    const double nu = euclideanNorm(u);
    const double nv = euclideanNorm(v);
    // Written as a negated comparison so that a NaN norm also ends here, as well as a zero one
    // that would make the division below meaningless.
    if (!(nu > 0) || !(nv > 0)) {
        return 0;
    }
    // Rounding can carry the cosine of two parallel positions just past 1, where acos has no value.
    const double cosine = std::clamp(qvmatrix::Dot(u, v) / (nu * nv), -1.0, 1.0);
    return radiansToDegrees(std::acos(cosine));
}

} // namespace LumoSensorFusion

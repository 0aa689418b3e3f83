/*
 * Feeds motion samples and ranging batches to per-target trackers and reads fused solutions back
 * from them. An accepted motion sample goes into a bounded history, then moves each live tracking
 * set forward or drops the set if it has gone too long without a measurement. A ranging batch is
 * admitted once motion data has arrived; it creates the target's set on first use and ties the
 * caller's ticket to it. Solutions are read from these sets, and a target disappears with its last
 * ticket or by timeout. The three maps share the target id as key, so removal has to keep them in
 * step.
 */
#include "LumoSensorFusionManager.h"

#include <cmath>

#include "LumoLog.h"
#include "RangeAndAoaMeasurements.h"

using LumoSensorFusion::EKFStateAndCovariance;
using LumoSensorFusion::IMUData;
using LumoSensorFusion::LumoSensorFusionEKF;
using LumoSensorFusion::LumoSensorFusionTrackingTargetSet;
using LumoSensorFusion::RangeAndAoaMeasurement;
using LumoSensorFusion::SensorFusionSolution;
using LumoSensorFusion::SensorFusionStatus;
using LumoSensorFusion::TrackingTargetState;

namespace {

constexpr const char *kIntake = "LumoSensorFusionManager::addLumoMeasurementsToTrackingTargetSet";
constexpr const char *kSolution = "LumoSensorFusionManager::getSolutionFromTrackingTargetSet";

const platform::log::Channel &log() { return lumo::generalLog(); }

// A wrong length fails just as NaN or infinity does, so a sample that passes usable has 3, 3 and 4
// components that can be indexed directly.
bool allFinite(const std::vector<double> &values, size_t count) {
    if (values.size() != count) {
        return false;
    }
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// A sample every filter can use: one value that is not a number would spread into every state.
bool usable(const IMUData &data) {
    return std::isfinite(data.time) && allFinite(data.acceleration, 3) && allFinite(data.rotationRate, 3) &&
           allFinite(data.quaternion, 4);
}

} // namespace

LumoSensorFusionManager::LumoSensorFusionManager(int type, const LumoSensorFusion::SensorLeverArms &leverArms)
    : deviceType(type) {
    // Both setters act on the filter class and not on an object, so constructing another manager
    // changes the settings of filters that are already running.
    LumoSensorFusionEKF::setLeverArms(leverArms);
    LumoSensorFusionEKF::setDynamicsNoise(kQT, kQA, kQG);
}

bool LumoSensorFusionManager::addIMUdata(const IMUData &data) {
    const double t = data.time;
    // The time must be strictly greater than the last one, so a repeated timestamp is refused
    // along with an older one. A refused sample changes nothing.
    if (!usable(data) || (!fIMUHistory.empty() && !(t > fIMUHistory.timeBuffer.back()))) {
        log().error("LumoSensorFusionManager error:: add IMU data to MHT failed");
        return false;
    }
    // After a long pause old samples cannot bridge the gap, so with no target alive the history
    // starts afresh: a last sample at 10.0 s and a new one at 11.5 s leave just the new one, while
    // a gap of exactly 1 s is kept. While targets exist the history stays, since their filters are
    // propagated from it.
    if (estimatorArrayMap.empty() && !fIMUHistory.empty() && t - fIMUHistory.timeBuffer.back() > kMotionGapSec) {
        receivedFirstIMU = false;
        fIMUHistory.clear();
        log().notice("LumoSensorFusionManager: IMU history is cleared.");
    }
    fIMUHistory.add(data);
    // Set again straight after a clear, so on leaving this method the flag is true and the history
    // holds at least this sample. The intake below relies on that pairing.
    receivedFirstIMU = true;
    // One sample is added per call, so removing one is enough to restore the limit: 501 becomes
    // 500.
    if (fIMUHistory.size() > kHistoryCapacity) {
        fIMUHistory.popOldest();
    }
    log().debug("LumoSensorFusionManager::addIMUdata: IMU buffer size is %lu, time stamps from %f to %f",
                fIMUHistory.size(), fIMUHistory.timeBuffer.front(), fIMUHistory.timeBuffer.back());

    // Ids are gathered first and erased after the loop, because erasing from the map inside a
    // range-for would invalidate the iterator in use.
    std::vector<uint64_t> expired;
    for (auto &[targetId, set] : estimatorArrayMap) {
        const double latest = set.getLatestMeasurementUpdateTime();
        // A latest time of 0 means that the set has no tracks or no measurement time yet, and such
        // a set does not time out. With a last measurement at 10.0 s, a sample at 13.5 s expires
        // the target, but one at 13.0 s still propagates it.
        if (latest > 0 && t - latest > kTargetTimeoutSec) {
            expired.push_back(targetId);
            log().notice("LumoSensorFusionManager: Timing out target with ID %llu - Last received measurement time is "
                         "%f s, last IMU data time is %f s",
                         targetId, latest, t);
        } else {
            set.propagateToLatestIMU(fIMUHistory);
        }
    }
    for (uint64_t targetId : expired) {
        estimatorArrayMap.erase(targetId);
        // The tickets go with the set. A later batch for the same target builds both again from
        // nothing.
        targetServiceMap.erase(targetId);
    }
    return true;
}

// True means that the batch was handed to its target's set, not that a filter took it in: the
// set's own result is discarded. The checks share one failure exit through the admitted flag.
bool LumoSensorFusionManager::addLumoMeasurementsToTrackingTargetSet(
    const std::vector<RangeAndAoaMeasurement> &measurements, uint16_t ticket) {
    log().debug("%s", kIntake);
    if (fIMUHistory.empty()) {
        log().notice("%s: Empty IMU buffer", kIntake);
    } else {
        log().notice("%s: IMU buffer size is %lu, time from %f to %f before measurement update", kIntake,
                     fIMUHistory.size(), fIMUHistory.timeBuffer.front(), fIMUHistory.timeBuffer.back());
    }

    bool admitted = false;
    if (measurements.empty()) {
        log().error("LumoSensorFusionManager error: empty lumo measurement vector.");
    } else {
        const uint64_t targetId = measurements.front().targetId;
        log().debug("%s: targetId %llu", kIntake, targetId);
        bool consistent = true;
        // A batch goes to a single set, chosen by the first measurement's id, so one stray id
        // refuses the whole batch.
        for (const RangeAndAoaMeasurement &m : measurements) {
            consistent = consistent && m.targetId == targetId;
        }
        if (!consistent) {
            log().error("LumoSensorFusionManager error: lumo measurements vector contains measurements from different "
                        "targets.");
        } else {
            log().debug("%s: targetId %llu consistent", kIntake, targetId);
            if (!receivedFirstIMU) {
                log().error("LumoSensorFusionManager error: Lumo measurement rejected because no IMU data has been "
                            "received yet.");
            } else {
                log().debug("%s: targetId %llu receivedIMU", kIntake, targetId);
                admitted = true;
            }
        }
    }
    if (!admitted) {
        log().debug("%s: serviceID %hu: failure", kIntake, ticket);
        // front and back are undefined on an empty buffer, so the times are logged in the other
        // branch.
        if (fIMUHistory.empty()) {
            log().error("%s failed: IMU buffer is empty", kIntake);
        } else {
            log().error("%s failed: IMU buffer size is %lu, time stamps from %f to %f", kIntake, fIMUHistory.size(),
                        fIMUHistory.timeBuffer.front(), fIMUHistory.timeBuffer.back());
        }
        return false;
    }

    const uint64_t targetId = measurements.front().targetId;
    // Reached after admission, so a refused batch never creates a target.
    auto it = estimatorArrayMap.find(targetId);
    if (it == estimatorArrayMap.end()) {
        log().debug("%s: targetId %llu added to LumoEstimatorArrayMap", kIntake, targetId);
        it = estimatorArrayMap.emplace(targetId, LumoSensorFusionTrackingTargetSet(deviceType)).first;
    }
    log().debug("%s: targetId %llu measurements added to LumoEstimatorArrayMap", kIntake, targetId);
    (void)it->second.addMeasurements(measurements, fIMUHistory);
    log().notice("%s: TargetID %llu, measurement update time ranges from %f to %f after consuming current lumo "
                 "measurements",
                 kIntake, targetId, it->second.getEarliestMeasurementUpdateTime(),
                 it->second.getLatestMeasurementUpdateTime());
    log().debug("%s: serviceID %hu: success: mapping targetId %llu", kIntake, ticket, targetId);
    // Tickets form a set: a service that sends many batches is recorded once and needs one
    // removeService call.
    targetServiceMap[targetId].insert(ticket);
    return true;
}

// Detaches the ticket from each target that carries it, and removes a target when no ticket is
// left.
void LumoSensorFusionManager::removeService(uint16_t ticket) {
    const auto services = targetServiceMap; // erasing below does not disturb this walk
    for (const auto &[targetId, tickets] : services) {
        if (tickets.count(ticket) == 0) {
            continue;
        }
        // The key is sure to exist, since the walk follows a copy of this map and erases no entry
        // but the current one. targetId refers to that copy, so it remains valid through the
        // erasures below.
        auto &remaining = targetServiceMap[targetId];
        remaining.erase(ticket);
        if (remaining.empty()) {
            log().error("LumoSensorFusionManager: Timing out target with ID %llu since it has no attached service left",
                        targetId);
            estimatorMap.erase(targetId);
            targetServiceMap.erase(targetId);
            estimatorArrayMap.erase(targetId);
        }
    }
}

bool LumoSensorFusionManager::getSolutionFromTrackingTargetSet(uint64_t targetId, SensorFusionSolution &solution) {
    log().debug("%s: target %llu", kSolution, targetId);
    // Cleared before any check, so a caller who reuses the object does not see an earlier solution
    // after a failure.
    solution.reset();
    if (!receivedFirstIMU) {
        solution.status = SensorFusionStatus::FailNoKnownMotionState;
        log().notice("%s: target %llu failed: no motion state", kSolution, targetId);
        return false;
    }
    const auto it = estimatorArrayMap.find(targetId);
    if (it == estimatorArrayMap.end()) {
        log().notice("%s: target %llu failed: LumoEstimatorArrayMap count is zero", kSolution, targetId);
        return false;
    }
    log().debug("%s: target %llu: found estimator", kSolution, targetId);
    solution.targetId = targetId;
    return it->second.getSolutionFromTrackingTargetSet(solution);
}

// Targets that have no solution are left out, so the result may be shorter than the map, and its
// order is that of an unordered map. Unlike the single-target call, this one fills in the ticket
// ids.
std::vector<SensorFusionSolution> LumoSensorFusionManager::getAllSolutionsFromTrackingTargetSets() {
    std::vector<SensorFusionSolution> solutions;
    for (const auto &[targetId, set] : estimatorArrayMap) {
        SensorFusionSolution solution;
        solution.targetId = targetId;
        solution.reset();
        if (!set.getSolutionFromTrackingTargetSet(solution)) {
            continue;
        }
        // Looked up with find because the index operator would insert an empty ticket set for a
        // target that has none.
        if (const auto tickets = targetServiceMap.find(targetId); tickets != targetServiceMap.end()) {
            solution.ticketIds = tickets->second;
        }
        solutions.push_back(std::move(solution));
    }
    return solutions;
}

// Empty both for an unknown target and for a set that currently has no tracks.
std::optional<std::vector<TrackingTargetState>> LumoSensorFusionManager::getTrackingTargetStates(uint64_t targetId) {
    const auto it = estimatorArrayMap.find(targetId);
    if (it == estimatorArrayMap.end()) {
        return std::nullopt;
    }
    return it->second.getTrackingTargetStates();
}

// On false the caller's state is left untouched.
bool LumoSensorFusionManager::getEKFStateAndCovariance(uint64_t targetId, EKFStateAndCovariance &state) {
    const auto it = estimatorMap.find(targetId);
    if (it == estimatorMap.end()) {
        return false;
    }
    state = it->second.getStateAndCovariance();
    return true;
}

std::vector<RangeAndAoaMeasurement>
LumoSensorFusionManager::toRangeAndAoaMeasurements(const lumo::LumoMeasurementSet &set, double hostContinuousTime) {
    // Uses nothing of the manager's state, so it can be called before any motion data has arrived.
    return LumoSensorFusion::makeRangeAndAoaMeasurements(set, hostContinuousTime);
}

// The one entry through which a measurement reaches a filter, and the propagation over the
// motion history. A measurement older than the filter is applied by rewinding to the last update,
// propagating through the history to its time and forward again to the newest sample.
#include "EKFInternal.h"

namespace LumoSensorFusion {

using namespace ekf;

// Four cases: the first measurement initialises the filter, an empty history stops the step, a
// measurement at or after the filter's time is applied directly, and an older one goes to
// updateDelayed.
void LumoSensorFusionEKF::propAndMeasUpdateMain(const RangeAndAoaMeasurement &m, const IMUHistory &history) {
    const double t = m.time;
    log().debug("propAndMeasUpdateMain start");
    if (!isInitialized) {
        if (initialize(m, history)) {
            // Taken before the propagation, so that the snapshot holds the freshly initialised
            // state and a later delayed measurement can start from there.
            takeSnapshot();
            dynamicPropMain(history);
            // Replaces whatever status the propagation left: finding no newer sample to advance to
            // does not count as a failed initialisation.
            status = SensorFusionStatus::Success;
        }
    } else if (history.empty()) {
        log().error("LumoEKF: imuHistory is empty in propAndMeasUpdateMain()");
        return;
    } else if (t >= time) {
        log().notice("LumoEKF: Measurement update with a non-delayed measurement at t = %f s , range = %f m, Az = %f "
                     "rad, El = %f rad",
                     t, m.range, m.azimuth, m.elevation);
        log().notice("LumoEKF: fetch last IMU data");
        const IMUData &newest = history.imuDataBuffer.back();
        log().notice("LumoEKF: fetch last IMU data done");
        // At an azimuth of plus or minus 90 degrees x1 and x2 both vanish, so elevation =
        // atan2(x2, x1) is undefined and the angle model breaks down. Either the measurement or
        // the state being close to it is enough to switch to the update on a converted position.
        if (nearAzimuthSingularity(m.azimuth) || nearAzimuthSingularity(getAzimuth())) {
            log().notice("LumoEKF: Measurement az: %f rad, state az: %f rad. Alternative Range&AoA measurement update "
                         "done in the non-delayed measurement at t = %f s",
                         m.azimuth, getAzimuth(), t);
            propAndMeasUpdateAlt(m, newest);
        } else {
            propAndMeasUpdateAoA(aoaPart(m), newest);
            log().notice("LumoEKF: AoA measurement update done in the non-delayed measurement at t = %f s", t);
            // A range that is not a number goes to the range update, which refuses it.
            if (!(m.range < 0)) {
                propAndMeasUpdateRange(rangePart(m), newest);
                log().notice("LumoEKF: range measurement update done in the non-delayed measurement at t = %f s", t);
            } else {
                // Only the range is dropped; the angle update made just before stands.
                log().error("LumoEKF error: Lumo range measurement with negative range rejected at t = %f s", t);
            }
        }
        // Taken whatever the updates decided, so the snapshot follows the filter after every
        // non-delayed measurement.
        takeSnapshot();
    } else {
        updateDelayed(m, history);
    }
    log().debug("propAndMeasUpdateMain end");
}

void LumoSensorFusionEKF::updateDelayed(const RangeAndAoaMeasurement &m, const IMUHistory &history) {
    const double t = m.time;
    log().notice("LumoEKF: Measurement update with a delayed measurement at t = %f s, range = %f m, Az = %f rad, El = "
                 "%f rad",
                 t, m.range, m.azimuth, m.elevation);
    // A value that is not finite would spread through every later state: refused before anything
    // changes.
    if (!isFinite(m)) {
        log().error("LumoEKF error: Delayed lumo range&Aoa measurement to be used in the alternative measurement "
                    "update rejected - Invalid angles or range.");
        status = SensorFusionStatus::FailInvalidLumoInput;
        return;
    }
    // The rewind needs a sample at or before the snapshot and before t, and one after each.
    const size_t size = history.size();
    const size_t iS = upperBound(history, snapshotTime);
    const size_t iM = upperBound(history, t);
    // Checked before the rewind, so a refused measurement leaves x, R and time alone and changes
    // only the status.
    if (iS == size || iM == size || iS == 0 || iM == 0) {
        log().error("LumoEKF error: Aborting measurement update with a delayed measurement at t = %f s", t);
        status = SensorFusionStatus::FailRejectedLumoMeas;
        return;
    }

    log().notice("LumoEKF: Rewinding back to the last measurement at t = %f s from t = %f s", snapshotTime, time);
    // State, matrix and time go back together, since the propagation measures its interval from
    // time. Only motion lies between the snapshot and the present, and the history can replay it.
    x = snapshotX;
    R = snapshotR;
    time = snapshotTime;
    log().notice("LumoEKF: Will propagate using IMU data from t = %f s (index %ld) to t = %f s",
                 history.timeBuffer[iS - 1], static_cast<long>(iS - 1), history.timeBuffer[iM - 1]);
    // With samples at 1.00, 1.01, 1.02, 1.03 and 1.04, a snapshot at 1.005 and t = 1.025, iS is 1
    // and iM is 3. The loop steps to 1.01 and 1.02, the call after it reaches 1.025, and the final
    // loop goes on to 1.03 and 1.04. When both times fall between the same two samples, this loop
    // does nothing.
    for (size_t i = iS; i < iM; ++i) {
        propagateToIMU(history.imuDataBuffer[i - 1], history.imuDataBuffer[i]);
    }
    propagateToTime(history.imuDataBuffer[iM - 1], history.imuDataBuffer[iM], t);

    // The state's azimuth is read after the propagation, so the choice rests on where the peer is
    // expected at t.
    if (nearAzimuthSingularity(m.azimuth) || nearAzimuthSingularity(getAzimuth())) {
        if (validAngles(aoaPart(m)) && validRange(rangePart(m))) {
            applyAltUpdate(m);
            log().notice("LumoEKF: Measurement az: %f rad, state az: %f rad. Alternative Range&AoA measurement update "
                         "done in the delayed measurement at t = %f s",
                         m.azimuth, getAzimuth(), t);
        } else {
            log().error("LumoEKF error: Delayed lumo range&Aoa measurement to be used in the alternative measurement "
                        "update rejected - Invalid angles or range.");
            status = SensorFusionStatus::FailInvalidLumoInput;
        }
    } else {
        // The filter has already been brought to t, so the plain updates are called, without their
        // propagating counterparts.
        const AoaMeasurement angles = aoaPart(m);
        (void)measUpdateAoA(aoaVector(angles), aoaNoise(angles));
        // NaN was refused on entry, so a plain comparison is enough; a range of exactly zero is
        // passed on.
        if (m.range >= 0) {
            const RangeMeasurement range = rangePart(m);
            (void)measUpdateRange(rangeVector(range), rangeNoise(range));
            log().notice("LumoEKF: range measurement update done in the delayed measurement at t = %f s", t);
        } else {
            log().error("LumoEKF error: Delayed Lumo range measurement with negative range rejected at t = %f s", t);
        }
    }

    // Must come before the replay: the snapshot has to hold the corrected state at t, not the one
    // at the newest sample.
    takeSnapshot();
    // iM is below size, so at least one step runs, the first starting partway between two samples.
    // Each step sets the status, so the caller sees that of the last step, not that of the update.
    for (size_t j = iM; j < size; ++j) {
        propagateToIMU(history.imuDataBuffer[j - 1], history.imuDataBuffer[j]);
    }
}

void LumoSensorFusionEKF::dynamicPropMain(const IMUHistory &history) {
    if (!isInitialized) {
        return;
    }
    if (history.empty()) {
        log().error("LumoEKF error: imuHistory is empty in dynamicPropMain()");
        return;
    }
    const size_t size = history.size();
    // Only samples later than the filter are applied, so calling this again with the same history
    // does not apply any motion twice.
    const size_t i = upperBound(history, time);
    if (i == 0) {
        log().error("LumoEKF error: Could not complete dynamic propagation because the filter tries to advance to a "
                    "new IMUData without a preceding one to interpolate from, Filter time = %f s, new IMU time = %f s",
                    time, history.timeBuffer.front());
        return;
    }
    if (i == size) {
        log().error("LumoEKF: The filter time is already ahead of all the current IMU data - No propagation is done. "
                    "Filter time = %f s, last IMU time = %f s",
                    time, history.timeBuffer.back());
        return;
    }
    // With samples at 2.00, 2.01 and 2.02 and the filter at 2.004, i is 1 and the steps are 0.006
    // and 0.01. A step that fails does not stop the loop.
    for (size_t j = i; j < size; ++j) {
        propagateToIMU(history.imuDataBuffer[j - 1], history.imuDataBuffer[j]);
    }
}

} // namespace LumoSensorFusion

/*
 * Copies one cycle's range result into a vector with an entry per angle hypothesis, changing
 * angles from degrees to radians. Range, time and device fields repeat in each entry, while the
 * angles and uncertainties can differ. A set without hypotheses gives an empty vector, so its
 * range is not passed on either.
 */
#include "RangeAndAoaMeasurements.h"

#include "LittleEndian.h"
#include "LumoConversions.h"
#include "LumoLog.h"

namespace LumoSensorFusion {
namespace {
// Both fallbacks are in the units of the fields they fill: metres here, radians below.
constexpr double kDefaultRangeSigma = 0.1;
constexpr double kDefaultAngleSigma = 0.17453292519943295; // 10 degrees
} // namespace

std::vector<RangeAndAoaMeasurement> makeRangeAndAoaMeasurements(const lumo::LumoMeasurementSet &set,
                                                                double hostContinuousTime) {
    const lumo::RangeResult &result = set.rangeResult;
    const Lumo::RangeResultEvent &event = result.rangeResultEvent;
    // Sized before the write, because writeLE is handed only a pointer and cannot grow the vector.
    std::vector<uint8_t> deviceAddress(8);
    lumo::bytes::writeLE(deviceAddress.data(), event.deviceMacAddress);

    std::vector<RangeAndAoaMeasurement> measurements;
    measurements.reserve(event.aoaHypotheses.size());
    for (const lumo::AoaHypothesis &hypothesis : event.aoaHypotheses) {
        RangeAndAoaMeasurement m;
        m.targetId = result.macAddress;
        m.cycleIndex = event.cycleIndex;
        m.deviceIndex = event.deviceIndex;
        m.deviceMacAddress = deviceAddress;
        m.time = hostContinuousTime;
        m.range = event.rangeMeters;
        m.azimuth = degreesToRadians(hypothesis.azimuthDeg);
        m.elevation = degreesToRadians(hypothesis.elevationDeg);
        // The engine's uncertainties count only as a full set; the raw metric is never used.
        if (event.rangeUncMeters && hypothesis.measEngAzimuthUncertaintyDegrees &&
            hypothesis.measEngElevationUncertaintyDegrees) {
            m.rangeSigma = *event.rangeUncMeters;
            m.azimuthSigma = degreesToRadians(*hypothesis.measEngAzimuthUncertaintyDegrees);
            m.elevationSigma = degreesToRadians(*hypothesis.measEngElevationUncertaintyDegrees);
            m.fieldOfViewConfidence = event.fieldOfViewConfidence;
        } else {
            // One missing value replaces all three: with a range uncertainty of 0.05 but no
            // elevation uncertainty, the range sigma still becomes 0.1. The test runs per
            // hypothesis, so one set can mix both kinds and log this line several times.
            lumo::generalLog().error(
                "LumoSensorFusion: No measurement uncertainties are provided - using default values.");
            m.rangeSigma = kDefaultRangeSigma;
            m.elevationSigma = kDefaultAngleSigma;
            m.azimuthSigma = kDefaultAngleSigma;
        }
        m.thirdAoaSigma = 0;
        m.zoneProbabilities = result.zoneProbabilities;
        measurements.push_back(std::move(m));
    }
    return measurements;
}

} // namespace LumoSensorFusion

// One cycle's measurement set as sensor-fusion measurements, one per angle-of-arrival hypothesis.
#pragma once

#include <vector>

#include "LumoMeasurementSet.h"
#include "SensorFusionTypes.h"

namespace LumoSensorFusion {

// hostContinuousTime is the cycle's time, which every measurement carries; the range result's own
// times are not used.
std::vector<RangeAndAoaMeasurement> makeRangeAndAoaMeasurements(const lumo::LumoMeasurementSet &set,
                                                                double hostContinuousTime);

} // namespace LumoSensorFusion

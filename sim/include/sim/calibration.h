// The simulated devices' calibration files (sim/calibration/, written by tools/ostrand-aoa-tables
// from the antenna model): the booter's file 1 with the four forward angle-to-phase tables.
#pragma once

#include <string_view>

#include "platform/device_type.h"

namespace sim {

// The device type's file; any type without one of its own has the W301's antennas, so the W301's.
std::string_view forwardCalibrationFile(platform::DeviceType type);

} // namespace sim

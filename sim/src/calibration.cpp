/*
 * Picks the embedded calibration file for a device type: M521 and M531 get their own, and any
 * other type falls back to the W301 file.
 */
#include "sim/calibration.h"

namespace sim {

// Embedded from sim/calibration/ at build time.
std::string_view calibrationFileW301();
std::string_view calibrationFileM521();
std::string_view calibrationFileM531();

std::string_view forwardCalibrationFile(platform::DeviceType type) {
    switch (type) {
    case platform::DeviceType::M521:
        return calibrationFileM521();
    case platform::DeviceType::M531:
        return calibrationFileM531();
    default:
        return calibrationFileW301();
    }
}

} // namespace sim

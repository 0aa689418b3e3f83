/*
 * Stateless linear conversions from raw report integers to doubles; the axis and orientation ones
 * compute in single precision, so their results carry float rounding when widened.
 */
#include "OstrelInputReport.h"

#include <cstdlib>

namespace marrek {

double scaledAxis(uint8_t value) {
    const int a = value;
    if (std::abs(a - 127) < 3) {
        return 0.0;
    }
    const float fraction = static_cast<float>(a) / 255.0f;
    return static_cast<float>(2.0f * fraction - 1.0f);
}

double scaledAccelerometer(int16_t raw) { return (raw + 32768.0) * 32.0 / 65535.0 - 16.0; }

double scaledGyroscope(int16_t raw) { return (raw + 32768.0) * 800.0 / 13107.0 - 2000.0; }

double scaledOrientation(int16_t raw) { return static_cast<float>(raw) / 32767.0f; }

} // namespace marrek

// The controller's 23-byte input report (no report ID byte; 16-bit values little-endian, signed)
// and the scaling of its values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace marrek {

inline constexpr size_t kOstrelInputReportSize = 23;
using OstrelInputReport = std::array<uint8_t, kOstrelInputReportSize>;

inline constexpr size_t kAxis1Offset = 0;
inline constexpr size_t kAxis2Offset = 1;
inline constexpr size_t kButtonsOffset = 2;
inline constexpr size_t kAccelerometerOffset = 3; // x, y, z
inline constexpr size_t kGyroscopeOffset = 9;     // x, y, z
inline constexpr size_t kOrientationOffset = 15;  // x, y, z, w
// The ten 16-bit values, from offset 3 to 21.
inline constexpr size_t kFirstMotionValueOffset = 3;
inline constexpr size_t kMotionValueCount = 10;

inline int16_t int16At(const OstrelInputReport &report, size_t offset) {
    return static_cast<int16_t>(static_cast<uint16_t>(report[offset] | report[offset + 1] << 8));
}
inline bool bit(uint8_t byte, unsigned index) { return (byte >> index & 1u) != 0; }

// Axis byte to [-1, 1] with a dead zone of 2 around 127.
double scaledAxis(uint8_t value);
// To [-16, 16].
double scaledAccelerometer(int16_t raw);
// To [-2000, 2000].
double scaledGyroscope(int16_t raw);
// Divided in single precision.
double scaledOrientation(int16_t raw);

} // namespace marrek

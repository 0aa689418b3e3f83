// The chip's device type as the ranging library reads it. The parameter cache implements the
// source and installs itself; the interface lives here so that the ranging library can link
// the chip library without a cycle.
#pragma once

#include <cstdint>

namespace lumo {

// 0 W301, 1 M521, 2 M531, 3 other, 4 unknown.
inline constexpr int32_t kUnknownChipDeviceType = 4;

class ChipDeviceTypeSource {
public:
    virtual ~ChipDeviceTypeSource() = default;
    virtual int32_t chipDeviceType() const = 0;
};

// The source must outlive every later read; nullptr removes it.
void installChipDeviceTypeSource(const ChipDeviceTypeSource *source);

// The installed source, or nullptr.
const ChipDeviceTypeSource *installedChipDeviceTypeSource();

} // namespace lumo

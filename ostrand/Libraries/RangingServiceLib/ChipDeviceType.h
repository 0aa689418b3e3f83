// The chip's device type as the chip library's parameter cache knows it. The ranging library
// is built below the chip library, so it reads the cache through this interface; the cache
// installs itself once at start-up and lives until process exit.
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

// The installed source's device type; unknown (4) when none is installed.
int32_t currentChipDeviceType();

} // namespace lumo

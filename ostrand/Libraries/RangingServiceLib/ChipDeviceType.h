// The chip's device type as the chip library's parameter cache knows it. The interface is the
// chip library's; the cache installs itself when first created and lives until process exit.
#pragma once

#include <cstdint>

#include "ChipDeviceTypeSource.h"

namespace lumo {

// The installed source's device type; the parameter cache's when none is installed.
int32_t currentChipDeviceType();

} // namespace lumo

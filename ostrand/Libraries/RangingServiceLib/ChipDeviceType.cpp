#include "ChipDeviceType.h"

#include "LumoLog.h"

namespace lumo {

int32_t currentChipDeviceType() {
    const ChipDeviceTypeSource *source = installedChipDeviceTypeSource();
    if (source == nullptr) {
        rangingLog().error("No chip device type source installed; using device type %d", kUnknownChipDeviceType);
        return kUnknownChipDeviceType;
    }
    return source->chipDeviceType();
}

} // namespace lumo

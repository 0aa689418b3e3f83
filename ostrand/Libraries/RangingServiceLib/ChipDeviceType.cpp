#include "ChipDeviceType.h"

#include <atomic>

#include "LumoLog.h"

namespace lumo {

namespace {
std::atomic<const ChipDeviceTypeSource *> gSource{nullptr};
}

void installChipDeviceTypeSource(const ChipDeviceTypeSource *source) { gSource.store(source); }

int32_t currentChipDeviceType() {
    const ChipDeviceTypeSource *source = gSource.load();
    if (source == nullptr) {
        rangingLog().error("No chip device type source installed; using device type %d", kUnknownChipDeviceType);
        return kUnknownChipDeviceType;
    }
    return source->chipDeviceType();
}

} // namespace lumo

#include "ChipDeviceType.h"

#include "LumoParameterCache.h"

namespace lumo {

int32_t currentChipDeviceType() {
    const ChipDeviceTypeSource *source = installedChipDeviceTypeSource();
    if (source == nullptr) {
        // Nothing installed another source: the process's parameter cache answers (and installs itself).
        source = &LumoParameterCache::instance();
    }
    return source->chipDeviceType();
}

} // namespace lumo

/*
 * Keeps one process-wide atomic pointer to the installed source, so installing and reading may
 * happen on different threads.
 */
#include "ChipDeviceTypeSource.h"

#include <atomic>

namespace lumo {

namespace {
std::atomic<const ChipDeviceTypeSource *> gSource{nullptr};
}

void installChipDeviceTypeSource(const ChipDeviceTypeSource *source) { gSource.store(source); }

const ChipDeviceTypeSource *installedChipDeviceTypeSource() { return gSource.load(); }

} // namespace lumo

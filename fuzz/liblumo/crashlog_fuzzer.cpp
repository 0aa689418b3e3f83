// Any bytes as a chip crash log: the crash code, the section walk, the crash reason, the core-dump
// regions and the core file headers they give. Nothing may read outside the log, and what comes
// out must keep the limits the collection relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LumoCrashLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace Lumo::crashlog;
    const std::vector<uint8_t> log(data, data + size);
    (void)crashCode(log);
    for (uint32_t tag : {kCrashStringTag, kRegionsTag}) {
        if (const auto section = findSection(log, tag)) {
            if (section->offset + kSectionHeaderSize > log.size() || section->tag != tag) {
                std::abort();
            }
        }
    }
    if (const auto crashString = extractCrashString(log)) {
        if (crashString->text.size() > log.size() || (!crashString->sectionFound && crashString->versionFound)) {
            std::abort();
        }
    }
    const std::vector<CoreDumpRegion> regions = extractCoreDumpRegions(log);
    if (regions.size() > kMaxRegions) {
        std::abort();
    }
    for (const CoreDumpRegion &region : regions) {
        if (region.length > kMaxRegionSize) {
            std::abort();
        }
    }
    const size_t n = regions.size();
    if (coreFileHeader(0, regions).size() != 28 + 84 + 56 * n ||
        coreFileHeader(1, regions).size() != 32 + 288 + 72 * n) {
        std::abort();
    }
    return 0;
}

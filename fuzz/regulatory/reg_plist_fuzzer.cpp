// The regulatory area file from arbitrary bytes, read at unlock and after: a damaged file answers
// false without ending the process, and the next write always leaves a good file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "LumoRegulatoryCompliance.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    const std::string path = platform::resolvePath(kRegulatoryAreaFile);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    writeBytes(path, data, size);

    LumoRegulatoryCompliance db(platform::DeviceType::W301, kRegulatoryDefaultsSuite, path);
    db.unlock();
    std::string area;
    RegulatoryAreaStatus status;
    const bool read = db.getRegulatoryArea(area, status);
    if (read != (status == RegulatoryAreaStatus::Available) || (!read && !area.empty()) ||
        status == RegulatoryAreaStatus::Missing) {
        std::abort();
    }
    if (!db.setRegulatoryArea("US")) {
        std::abort();
    }
    LumoRegulatoryCompliance restarted(platform::DeviceType::W301, kRegulatoryDefaultsSuite, path);
    restarted.unlock();
    if (!restarted.getRegulatoryArea(area, status) || area != "US") {
        std::abort();
    }
    return 0;
}

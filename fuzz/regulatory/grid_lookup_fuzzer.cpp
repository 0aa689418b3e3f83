// The grid lookup on an arbitrary grid file and coordinates: the first 16 bytes are the latitude
// and longitude, the rest is the file in use. Any answer is fine; reading past the file, a
// crash or a hang is not, and a damaged file never answers unrestricted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "GVRegulatoryGridMap.h"
#include "fileutil.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    if (size < 16) {
        return 0;
    }
    static auto *queue = new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::create("fuzz.grid"));
    static auto *db = new LumoRegulatoryCompliance(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                                   platform::resolvePath(kRegulatoryAreaFile));
    static auto *map = new GVRegulatoryGridMap(*queue, *db);
    double lat = 0, lon = 0;
    std::memcpy(&lat, data, 8);
    std::memcpy(&lon, data + 8, 8);
    const std::string path = platform::resolvePath(kGridTileFile);
    const std::string temporary = path + ".fuzz";
    writeBytes(temporary, data + 16, size - 16);
    std::rename(temporary.c_str(), path.c_str()); // a new file each time, as a download leaves it

    const bool unrestricted = map->isUnrestrictedGrid(lat, lon);
    map->isTileAvailableBasedOnFile(lat, lon);
    if (unrestricted && !fileutil::isCrcOkay(path)) {
        std::abort();
    }
    if (map->isUnrestrictedGrid(lat, lon) != unrestricted) { // the memo gives the same answer
        std::abort();
    }
    return 0;
}

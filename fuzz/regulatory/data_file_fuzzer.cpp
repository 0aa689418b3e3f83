// A regulatory data file from arbitrary bytes: the header and the tile header read or fail
// without reading past what is there, and the CRC check agrees with a CRC computed here.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "GVRegulatoryFileManager.h"
#include "fileutil.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    const std::string path = platform::resolvePath("/var/db/ostrand/fuzz.bin");
    writeBytes(path, data, size);

    fileutil::Header header;
    const bool read = fileutil::getHeader(path, header);
    if (read != (size >= 178 && (data[0] == 1 || data[0] == 2) && data[1] != 0 && (data[32] != 0 || data[33] != 0))) {
        std::abort();
    }
    fileutil::isExpired(path);
    fileutil::Header tile;
    if (GVRegulatoryFileManager::getTileHeaderOfFile(path, tile) && (!read || size < 184)) {
        std::abort();
    }
    const bool crcOkay = fileutil::isCrcOkay(path);
    if (read) {
        std::vector<uint8_t> copy(data, data + size);
        for (size_t i = 174; i < 178; ++i) {
            copy[i] = 0;
        }
        const auto crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), copy.data(), static_cast<uInt>(copy.size())));
        if (crcOkay != (crc == header.crc)) {
            std::abort();
        }
    } else if (crcOkay) {
        std::abort();
    }
    return 0;
}

// Global tile files laid out by hand for the grid tests: the common header, the extension and a
// data block the test fills in.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace gridfixtures {

using Bytes = std::vector<uint8_t>;

// Little-endian; the CRC sealed over the whole file with its field as zero.
inline Bytes tileFile(int8_t minLat, int8_t maxLat, const Bytes &data, uint32_t binSize = 10,
                      std::optional<uint32_t> declaredSize = std::nullopt) {
    Bytes b(184, 0);
    b[0] = 1;
    b[1] = 1;
    const std::string type = "GvGlobalTile";
    std::copy(type.begin(), type.end(), b.begin() + 2);
    b[32] = 1; // version 1
    const uint32_t size = declaredSize.value_or(static_cast<uint32_t>(data.size()));
    for (int i = 0; i < 4; ++i) {
        b[170 + i] = static_cast<uint8_t>(size >> (8 * i));
        b[180 + i] = static_cast<uint8_t>(binSize >> (8 * i));
    }
    b[178] = static_cast<uint8_t>(minLat);
    b[179] = static_cast<uint8_t>(maxLat);
    b.insert(b.end(), data.begin(), data.end());
    const auto crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
    for (int i = 0; i < 4; ++i) {
        b[174 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return b;
}

inline void writeFile(const std::string &path, const Bytes &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temporary = path + ".fixture";
    std::ofstream(temporary, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    std::filesystem::rename(temporary, path);
}

// The grid file in use, under the state root.
inline std::string writeGridFile(const Bytes &bytes) {
    const std::string path = platform::resolvePath("/var/db/ostrand/gvglobaltile.bin");
    writeFile(path, bytes);
    return path;
}

} // namespace gridfixtures

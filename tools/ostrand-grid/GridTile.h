// The global tile file: a regulatory data file (the common 178-byte header), a 6-byte extension
// (southern and northern edge in whole degrees, cell size in hundredths of a degree) and one bit
// per 0.1-degree cell, set where UWB is unrestricted. Rows of latitude run north from the
// southern edge, each of 3600 cells from 0 to 360 degrees east; a cell's bit is bit (index % 8)
// of byte (index / 8), index = row * 3600 + column. ostrand-grid writes such files, gzipped, into
// the asset folder; tests build their fixtures with the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gridtile {

inline constexpr size_t kHeaderSize = 178;
inline constexpr size_t kExtensionSize = 6;
inline constexpr int kColumns = 3600;

// Cells whose centre lies in [minLat, maxLat) x [minLon, maxLon) degrees are restricted. Longitudes
// are taken modulo 360; a box whose minLon is above its maxLon wraps through 0.
struct Box {
    double minLat = 0;
    double minLon = 0;
    double maxLat = 0;
    double maxLon = 0;
};

struct TileSpec {
    int minLat = -60; // whole degrees, -90 to 90
    int maxLat = 85;  // not included
    std::vector<Box> restricted;
    uint8_t endian = 1; // 1 little, 2 big
    uint8_t headerVersion = 1;
    std::string type = "GvGlobalTile";
    uint16_t version = 1;
    std::string copyright = "ostrand regulatory grid";
    uint32_t timestamp = 0; // seconds since 2001-01-01 UTC
    uint32_t expiration = 0;
    uint32_t binSizeHundredths = 10;
};

// Empty when the spec cannot be laid out (band outside -90..90 or empty, texts too long).
std::optional<std::vector<uint8_t>> buildTile(const TileSpec &spec);

// The CRC-32 of a data file with its CRC field as zero, and the bytes with that CRC written in.
uint32_t dataFileCrc(const std::vector<uint8_t> &file);
void sealCrc(std::vector<uint8_t> &file);

// gzip with zlib's defaults.
std::vector<uint8_t> gzip(const std::vector<uint8_t> &bytes);

// "<root>/var/lib/ostrand/assets/location/GvGlobalTileKey".
std::string assetPath(const std::string &root);

// Writes through a temporary file and a rename, making the folders; false and `error` on failure.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error);

} // namespace gridtile

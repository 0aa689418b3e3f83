/*
 * Lays out a tile in memory as header, extension and bitmap, and offers separate steps to compress
 * it and write it to disk. buildTile tests each cell's centre against the boxes and seals the CRC
 * last, because the checksum covers all the other bytes. Code that edits a finished tile has to
 * call sealCrc again before compressing it.
 */
#include "GridTile.h"

#include <zlib.h>

#include <cmath>
#include <string_view>

#include "platform/atomic_file.h"

namespace gridtile {
namespace {

// Stores 0x1234 as 12 34 when big and as 34 12 otherwise. The caller makes sure both bytes lie
// inside the buffer.
void put16(std::vector<uint8_t> &b, size_t at, uint16_t v, bool big) {
    b[at + (big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
    b[at + (big ? 1 : 0)] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) {
        b[at + (big ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

double wrap360(double lon) {
    // fmod keeps the sign, so -10 stays -10 and is then lifted to 350; 360 becomes 0.
    double l = std::fmod(lon, 360.0);
    return l < 0 ? l + 360.0 : l;
}

bool inBox(const Box &box, double lat, double lon) {
    // The upper edge is excluded, so two boxes that share an edge never both claim a cell.
    if (lat < box.minLat || lat >= box.maxLat) {
        return false;
    }
    const double lo = wrap360(box.minLon);
    const double hi = wrap360(box.maxLon);
    const double l = wrap360(lon);
    // Tested on the unwrapped edges: -180 to 180 wraps to 180 and 180, which would otherwise be an
    // empty interval.
    if (box.maxLon - box.minLon >= 360.0) {
        return true;
    }
    // A box from 350 to 10 has lo above hi, so 355 and 5 are inside and 20 is not.
    return lo <= hi ? (l >= lo && l < hi) : (l >= lo || l < hi);
}

} // namespace

std::optional<std::vector<uint8_t>> buildTile(const TileSpec &spec) {
    // The text limits are the room in the header: 30 bytes from offset 2 end at the version field
    // at 32, and 128 bytes from 34 end at the timestamp at 162.
    if (spec.minLat < -90 || spec.maxLat > 90 || spec.minLat >= spec.maxLat || spec.type.size() > 30 ||
        spec.copyright.size() > 128 || (spec.endian != 1 && spec.endian != 2)) {
        return std::nullopt;
    }
    const bool big = spec.endian == 2;
    // The default band of -60 to 85 gives 1450 rows, 5,220,000 cells and 652,500 bytes of bitmap.
    const size_t rows = static_cast<size_t>(spec.maxLat - spec.minLat) * 10;
    const size_t cells = rows * kColumns;
    const size_t dataSize = (cells + 7) / 8;
    std::vector<uint8_t> file(kHeaderSize + kExtensionSize + dataSize, 0);
    file[0] = spec.endian;
    file[1] = spec.headerVersion;
    std::copy(spec.type.begin(), spec.type.end(), file.begin() + 2);
    put16(file, 32, spec.version, big);
    std::copy(spec.copyright.begin(), spec.copyright.end(), file.begin() + 34);
    put32(file, 162, spec.timestamp, big);
    put32(file, 166, spec.expiration, big);
    put32(file, 170, static_cast<uint32_t>(dataSize), big);
    // The edges are stored as signed bytes, so -60 becomes 0xC4.
    file[178] = static_cast<uint8_t>(static_cast<int8_t>(spec.minLat));
    file[179] = static_cast<uint8_t>(static_cast<int8_t>(spec.maxLat));
    put32(file, 180, spec.binSizeHundredths, big);
    uint8_t *data = file.data() + kHeaderSize + kExtensionSize;
    for (size_t row = 0; row < rows; ++row) {
        // The centre of the row: row 0 of a band starting at -60 is tested at -59.95.
        const double lat = spec.minLat + (static_cast<double>(row) + 0.5) / 10.0;
        for (int column = 0; column < kColumns; ++column) {
            const double lon = (column + 0.5) / 10.0;
            bool restricted = false;
            for (const Box &box : spec.restricted) {
                if (inBox(box, lat, lon)) {
                    restricted = true;
                    break;
                }
            }
            if (!restricted) {
                const size_t index = row * kColumns + static_cast<size_t>(column);
                // The buffer starts as zeros, so restricted cells need no write. Row 1, column 10
                // is index 3610, which is bit 2 of byte 451.
                data[index / 8] = static_cast<uint8_t>(data[index / 8] | (1u << (index % 8)));
            }
        }
    }
    sealCrc(file);
    return file;
}

uint32_t dataFileCrc(const std::vector<uint8_t> &file) {
    // Works on a copy with bytes 174 to 177 cleared, so the result is the same whether or not the
    // file is already sealed.
    std::vector<uint8_t> copy = file;
    for (size_t i = 174; i < 178 && i < copy.size(); ++i) {
        copy[i] = 0;
    }
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), copy.data(), static_cast<uInt>(copy.size())));
}

void sealCrc(std::vector<uint8_t> &file) {
    if (file.size() < kHeaderSize) {
        return;
    }
    // The byte order comes from the file's own first byte, so that byte must be set before
    // sealing.
    put32(file, 174, dataFileCrc(file), file[0] == 2);
}

std::vector<uint8_t> gzip(const std::vector<uint8_t> &bytes) {
    z_stream zs{};
    // 15 + 16: a gzip wrapper rather than zlib's.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit for the compressed size, which lets a single Z_FINISH call
    // take the whole input. The buffer is cut to the real length afterwards.
    std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = const_cast<Bytef *>(bytes.data());
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string assetPath(const std::string &root) {
    // An empty root means the file system root, and a slash is added only where one is lacking.
    std::string r = root.empty() ? "/" : root;
    if (r.back() != '/') {
        r += '/';
    }
    return r + "var/lib/ostrand/assets/location/GvGlobalTileKey";
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error) {
    return platform::replaceFileAtomically(
        path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), error);
}

} // namespace gridtile

/*
 * Parses a calibration image held in memory into a LumoCalFileParser, or refuses it with one log
 * line. The overload for a booter value unwraps it and hands its bytes to the byte overload, which
 * checks size, magic and version before a Reader walks the header and then the four tables in
 * order. Refusal is all or nothing: one bad table or a trailing byte discards the tables already
 * parsed.
 */
#include "LumoCalFile.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "LittleEndian.h"
#include "LumoLogging.h"
#include "platform/format.h"

namespace Lumo {

namespace {

constexpr size_t kFormatVersionOffset = 4;
constexpr size_t kBoundsSize = 8;

// A cursor that never reads past the end; each take says whether the bytes were there.
class Reader {
public:
    Reader(const uint8_t *bytes, size_t size) : fBytes(bytes), fSize(size) {}
    size_t left() const { return fSize - fOffset; }
    // Comparing with left() instead of adding to the offset avoids overflow for a huge count. A
    // failed take leaves the offset where it was, so error texts can still report the bytes left.
    const uint8_t *take(size_t count) {
        if (count > left()) {
            return nullptr;
        }
        const uint8_t *at = fBytes + fOffset;
        fOffset += count;
        return at;
    }

private:
    const uint8_t *fBytes;
    size_t fSize;
    size_t fOffset = 0;
};

std::optional<LumoCalFileParser> refuse(const std::string &why) {
    logError("parseLumoCalFile: calibration refused: %s", why);
    return std::nullopt;
}

// One table; `error` is set when the bytes are not one.
std::optional<AOAtoPDOAMapping> readTable(Reader &in, const char *name, std::string &error) {
    const uint8_t *presence = in.take(1);
    if (presence == nullptr) {
        error = platform::format("%s: no presence byte", name);
        return std::nullopt;
    }
    // An absent table is legal: the result is empty and error stays untouched, which is how the
    // caller tells it from a damaged one.
    if (*presence == 0) {
        return std::nullopt;
    }
    if (*presence != 1) {
        error = platform::format("%s: presence byte %u is neither 0 nor 1", name, static_cast<unsigned>(*presence));
        return std::nullopt;
    }
    const uint8_t *bounds = in.take(kBoundsSize);
    if (bounds == nullptr) {
        error = platform::format("%s: bounds cut short (%zu of %zu bytes)", name, in.left(), kBoundsSize);
        return std::nullopt;
    }
    // Widened to int so that the extents below cannot overflow: -32768..32767 gives 65,536.
    const int minAz = lumo::bytes::readLE<int16_t>(bounds);
    const int maxAz = lumo::bytes::readLE<int16_t>(bounds + 2);
    const int minEl = lumo::bytes::readLE<int16_t>(bounds + 4);
    const int maxEl = lumo::bytes::readLE<int16_t>(bounds + 6);
    if (maxAz < minAz || maxEl < minEl) {
        error = platform::format("%s: bounds azimuth %d..%d, elevation %d..%d are not ordered", name, minAz, maxAz,
                                 minEl, maxEl);
        return std::nullopt;
    }
    // At most 65,536 x 65,536 values: the byte count fits 64 bits.
    const uint64_t count = static_cast<uint64_t>(maxAz - minAz + 1) * static_cast<uint64_t>(maxEl - minEl + 1);
    // Tested before the vector is allocated, so damaged bounds cannot ask for gigabytes. Azimuth
    // -90..90 with elevation -60..60 is 181 x 121 = 21,901 values, so 43,802 bytes must remain.
    if (count * 2 > in.left()) {
        error =
            platform::format("%s: %llu values need %llu bytes, %zu left", name, static_cast<unsigned long long>(count),
                             static_cast<unsigned long long>(count * 2), in.left());
        return std::nullopt;
    }
    const uint8_t *values = in.take(static_cast<size_t>(count * 2));
    std::vector<int16_t> table(static_cast<size_t>(count));
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = lumo::bytes::readLE<int16_t>(values + 2 * i);
    }
    return AOAtoPDOAMapping(minAz, maxAz, minEl, maxEl, std::move(table));
}

} // namespace

std::optional<LumoCalFileParser> parseLumoCalFile(const uint8_t *bytes, size_t size) {
    try {
        // Null with size 0 passes here and is refused by the header size test.
        if (bytes == nullptr && size != 0) {
            return refuse("no bytes");
        }
        // Must precede the magic and version reads, which touch the first six bytes. It also
        // guarantees that taking the header below returns a non-null pointer.
        if (size < kLumoCalFileHeaderSize) {
            return refuse(
                platform::format("%zu bytes, shorter than the %zu-byte header", size, kLumoCalFileHeaderSize));
        }
        if (!std::equal(kLumoCalFileMagic.begin(), kLumoCalFileMagic.end(), bytes)) {
            return refuse("not a calibration file (magic)");
        }
        const uint16_t version = lumo::bytes::readLE<uint16_t>(bytes + kFormatVersionOffset);
        if (version != kLumoCalFileFormatVersion) {
            return refuse(platform::format("format version %u, not %u", version, kLumoCalFileFormatVersion));
        }
        Reader in(bytes, size);
        LumoCalFileParser parser;
        std::copy_n(in.take(kLumoCalFileHeaderSize), kLumoCalFileHeaderSize, parser.header.begin());
        // The array order is the order of the tables in the file; changing it would load values
        // into the wrong table. Each entry points into parser, so assigning through it fills the
        // result.
        const std::pair<const char *, std::optional<AOAtoPDOAMapping> *> tables[] = {
            {"AOAtoPDOAMapping_CV_Ch5", &parser.AOAtoPDOAMapping_CV_Ch5},
            {"AOAtoPDOAMapping_CH_Ch5", &parser.AOAtoPDOAMapping_CH_Ch5},
            {"AOAtoPDOAMapping_CV_Ch9", &parser.AOAtoPDOAMapping_CV_Ch9},
            {"AOAtoPDOAMapping_CH_Ch9", &parser.AOAtoPDOAMapping_CH_Ch9},
        };
        int present = 0;
        for (const auto &[name, table] : tables) {
            // Declared inside the loop so that it starts empty for each table. This text, not a
            // missing table, decides refusal.
            std::string error;
            *table = readTable(in, name, error);
            if (!error.empty()) {
                return refuse(error);
            }
            present += table->has_value() ? 1 : 0;
        }
        // A file without tables is 45 bytes, the header and four zero presence bytes, and is
        // accepted; a 46th byte is refused here.
        if (in.left() != 0) {
            return refuse(platform::format("%zu bytes after the tables", in.left()));
        }
        logDefault("parseLumoCalFile: %zu bytes, %d of 4 AoA-to-PDOA tables", size, present);
        return parser;
    } catch (const std::exception &e) {
        // Only an allocation can fail here.
        return refuse(e.what());
    }
}

std::optional<LumoCalFileParser> parseLumoCalFile(const platform::Value *file) {
    if (file == nullptr) {
        return refuse("the booter gave no file");
    }
    const platform::Data *data = file->data();
    if (data == nullptr) {
        return refuse("the booter's file is not data");
    }
    return parseLumoCalFile(data->data(), data->size());
}

} // namespace Lumo

/*
 * Answers whether a position lies in an unrestricted cell of the global tile file, a bitmap with
 * one bit per tenth of a degree. A query is turned into a cell key, the file is verified if it has
 * changed, remembered answers are tried, and only then is the bit read from disk. Bad coordinates,
 * a damaged file or a failed read all count as restricted. The caches have no lock, so queries
 * belong on the queue given to the constructor, where the file manager's update callback clears
 * them.
 */
#include "GVRegulatoryGridMap.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "LumoLog.h"
#include "fileutil.h"
#include "platform/paths.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

constexpr const char *kGridFileLogName = "/var/db/ostrand/gvglobaltile.bin";

} // namespace

GVRegulatoryGridMap::GVRegulatoryGridMap(std::shared_ptr<platform::DispatchQueue> queue,
                                         LumoRegulatoryCompliance &compliance,
                                         GVRegulatoryFileManager::Options downloadOptions)
    : fPath(platform::resolvePath(kGridTileFile)),
      fFileManager(std::make_unique<GVRegulatoryFileManager>(
          std::move(queue), [this] { invalidateCache(); }, compliance, downloadOptions)) {}

bool GVRegulatoryGridMap::gridFileExists() {
    fPath = platform::resolvePath(kGridTileFile);
    return fileutil::fileExists(fPath);
}

// Names the tenth-degree cell of a position. For latitude 37.33 and longitude -122.03 the floors
// are -1221 and 1273, so the key is -122100000 + 1273 = -122098727, stored as its unsigned bit
// pattern. Longitude is not wrapped, so -122.03 and 237.97 have different keys although they read
// the same bit.
std::optional<uint32_t> GVRegulatoryGridMap::cellKey(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) {
        return std::nullopt;
    }
    const double key = std::floor(lon * 10.0) * 100000.0 + std::floor((lat + 90.0) * 10.0);
    // The range is checked while the key is still a double, because converting an out-of-range
    // double to an integer is undefined.
    if (key < std::numeric_limits<int32_t>::min() || key > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(key));
}

// Verifies the file once for each identity and remembers the verdict, so repeated queries cost one
// stat instead of a full checksum. A replaced file normally differs in inode, and a rewritten one
// in size or modification time.
bool GVRegulatoryGridMap::gridFileIsSound() {
    struct stat st {};
    if (::stat(fPath.c_str(), &st) != 0) {
        return true; // no file: the lookup says so itself
    }
    const Identity identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                            static_cast<int64_t>(st.st_mtim.tv_nsec)};
    if (fCheckedIdentity && *fCheckedIdentity == identity) {
        return fCheckedSound;
    }
    // Another file: what was learnt from the last one no longer holds.
    invalidateCache();
    fCheckedIdentity = identity;
    fileutil::Header header;
    // Besides the checksum, the data size in the header must equal the file size less both
    // headers, so a truncated or lengthened file is refused.
    fCheckedSound = fileutil::isCrcOkay(fPath) && GVRegulatoryFileManager::getTileHeaderOfFile(fPath, header) &&
                    static_cast<int64_t>(header.dataSizeBytes) ==
                        identity.size - static_cast<int64_t>(fileutil::kHeaderSize + kGridTileExtensionSize);
    if (!fCheckedSound) {
        log().error("regulatory,gm,loc,grid,#Warning,damaged grid file,%s,everyCellRestricted", kGridFileLogName);
    }
    return fCheckedSound;
}

bool GVRegulatoryGridMap::isUnrestrictedGrid(double lat, double lon) {
    log().debug("regulatory,geo,loc,in isUnrestrictedGrid,%.6f,%.6f", lat, lon);
    const std::optional<uint32_t> key = cellKey(lat, lon);
    if (!key) {
        log().error("regulatory,geo,loc,latlon,invalid,%.6f,%.6f,restricted", lat, lon);
        return false;
    }
    log().debug("regulatory,geo,loc,latlon,%u,lastValid,%d,lastLonLat,%u", *key, fLast.valid, fLast.key);
    // Must come before both caches are consulted: it empties them when the file has changed, and
    // otherwise an answer from the old file could be returned.
    if (!gridFileIsSound()) {
        return false;
    }
    if (fLast.valid && fLast.key == *key) {
        log().debug("regulatory,geo,loc,repeatedQuery,isAvailable,%d", fLast.result);
        return fLast.result;
    }
    // Only available cells are kept in this list. A restricted cell is remembered just as the last
    // lookup and is read again once another cell has been looked up.
    for (uint32_t known : fKnownAvailableKeys) {
        log().debug("regulatory,geo,loc,knownLonLat");
        if (known == *key) {
            log().debug("regulatory,geo,loc,knownLonLat,found");
            log().debug("regulatory,geo,loc,knownLonLat,returnedTrue");
            return true;
        }
    }
    fLast = LastTileLookup{};
    log().debug("regulatory,geo,loc,isTileAvailableBasedOnFile,%.6f,%.6f", lat, lon);
    const bool available = isTileAvailableBasedOnFile(lat, lon);
    if (available) {
        log().debug("regulatory,geo,loc,tileIsAvailableFromFile");
        fKnownAvailableKeys.push_back(*key);
    }
    fLast = LastTileLookup{true, *key, available};
    log().debug("regulatory,geo,loc,isAvailable,%d", available);
    return available;
}

bool GVRegulatoryGridMap::isTileAvailableBasedOnFile(double lat, double lon) {
    if (!fileutil::fileExists(fPath)) {
        log().debug("regulatory,gm,loc,grid,fileDoesNotExist,%s", kGridFileLogName);
        return false;
    }
    log().debug("regulatory,gm,loc,grid,%s", kGridFileLogName);
    std::FILE *file = std::fopen(fPath.c_str(), "rb");
    if (file == nullptr) {
        log().debug("regulatory,gm,loc,grid,#Warning,could not open,%s", kGridFileLogName);
        return false;
    }
    fileutil::Header header;
    // The latitude band includes minLat and excludes maxLat, which keeps the row from going
    // negative. A position outside the band is restricted.
    if (!GVRegulatoryFileManager::getTileHeader(file, header) || !std::isfinite(lat) || !std::isfinite(lon) ||
        !(header.minLat <= lat && lat < header.maxLat)) {
        std::fclose(file);
        return false;
    }
    double lon360 = std::fmod(lon, 360.0);
    if (lon360 < 0) {
        lon360 += 360.0;
    }
    if (lon360 >= 360.0) { // a tiny negative longitude rounds up to 360, which is 0
        lon360 = 0;
    }
    // Rows run north from minLat with 3600 columns each, eastward from longitude 0. With minLat
    // -60, latitude 37.33 and longitude -122.03 give row 373 + 600 = 973 and column 2379, so the
    // index is 3505179: byte 438147, bit 3.
    const auto column = static_cast<int32_t>(std::floor(lon360 * 10.0));
    const auto row = static_cast<int32_t>(std::floor(lat * 10.0)) - 10 * int32_t{header.minLat};
    const int32_t index = row * 3600 + column;
    const int32_t byteOffset = index / 8;
    if (static_cast<uint32_t>(byteOffset) >= header.dataSizeBytes) {
        log().debug("regulatory,gm,loc,grid,#Warning,avl byte index,%d,is larger than the data available in the "
                    "availabilty file",
                    byteOffset);
        std::fclose(file);
        return false;
    }
    uint8_t byte = 0;
    // The seek is relative because getTileHeader has left the file at the first data byte.
    if (std::fseek(file, byteOffset, SEEK_CUR) != 0 || std::fread(&byte, 1, 1, file) != 1) {
        log().debug("regulatory,gm,loc,grid,#Warning,Invalid GVReg availability file - unable to get data byte");
        std::fclose(file);
        return false;
    }
    std::fclose(file);
    log().debug("regulatory,gm,loc,grid,finished");
    // Bits are numbered from the least significant, so bit 3 is tested by shifting right by three;
    // a set bit means available.
    return (byte >> (index % 8)) & 1u;
}

// Forgets the answers but not the verdict on the file, which gridFileIsSound renews itself when
// the identity changes.
void GVRegulatoryGridMap::invalidateCache() {
    log().debug("regulatory,geo,loc,invalidateCache");
    fLast.valid = false;
    fKnownAvailableKeys.clear();
}

// Whether the 0.1-degree cell of a latitude and longitude is unrestricted, from the global tile
// file. The last answer and every cell found unrestricted are remembered, so that a device that
// stays in or returns to a known cell reads no file. The grid file is checked (its CRC, and its
// data size against the file's) once per file identity; a damaged one answers every cell
// restricted until the download replaces it. Owns the download, which keeps the file current.
// Every call runs on the owner's serial queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GVRegulatoryFileManager.h"
#include "LumoRegulatoryCompliance.h"
#include "platform/dispatch.h"

class GVRegulatoryGridMap {
public:
    struct LastTileLookup {
        bool valid = false;
        uint32_t key = 0;
        bool result = false;
    };

    explicit GVRegulatoryGridMap(std::shared_ptr<platform::DispatchQueue> queue,
                                 LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance(),
                                 GVRegulatoryFileManager::Options downloadOptions = {});
    GVRegulatoryGridMap(const GVRegulatoryGridMap &) = delete;
    GVRegulatoryGridMap &operator=(const GVRegulatoryGridMap &) = delete;

    bool gridFileExists();
    bool isUnrestrictedGrid(double lat, double lon);
    bool isTileAvailableBasedOnFile(double lat, double lon);
    void invalidateCache();

    // floor(lon * 10) * 100000 + floor((lat + 90) * 10) as a 32-bit integer; nothing when the
    // coordinates are not finite or the key does not fit.
    static std::optional<uint32_t> cellKey(double lat, double lon);

    const LastTileLookup &lastTileLookup() const { return fLast; }
    const std::vector<uint32_t> &knownAvailableKeys() const { return fKnownAvailableKeys; }
    GVRegulatoryFileManager &fileManager() { return *fFileManager; }

private:
    struct Identity {
        uint64_t device = 0, inode = 0;
        int64_t size = 0, mtimeSeconds = 0, mtimeNanoseconds = 0;
        bool operator==(const Identity &) const = default;
    };
    // False when the file in use failed its check; a new file is checked first.
    bool gridFileIsSound();

    LastTileLookup fLast;
    std::vector<uint32_t> fKnownAvailableKeys;
    std::string fPath;
    std::optional<Identity> fCheckedIdentity;
    bool fCheckedSound = false;
    std::unique_ptr<GVRegulatoryFileManager> fFileManager; // last: it goes first
};

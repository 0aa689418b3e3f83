// Keeps the global tile file current: when it is missing, too old or damaged, the compressed
// tile is copied out of the location asset settings, decompressed into a candidate, checked and
// moved into place in one step, and the owner is told so that it forgets its cached answers.
// Attempts run on the download queue: at construction, after a failure (at most four retries
// in the manager's life) and whenever the repeating background activity runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "LumoRegulatoryCompliance.h"
#include "fileutil.h"
#include "platform/background_activity.h"
#include "platform/dispatch.h"

inline constexpr const char *kGridTileFile = "/var/db/ostrand/gvglobaltile.bin";
inline constexpr const char *kGridTileCompressedFile = "/var/db/ostrand/gvGlobalTile.gz";
inline constexpr const char *kGridTileCandidateFile = "/var/db/ostrand/gvglobaltile.bin.temp";
inline constexpr const char *kGridTileAssetDomain = "location";
inline constexpr const char *kGridTileAssetKey = "GvGlobalTileKey";
inline constexpr const char *kGridDownloadActivity = "com.quenta.ostrand.regdownload";
inline constexpr size_t kGridTileExtensionSize = 6;

struct GVRegulatoryFileManagerOptions {
    std::chrono::nanoseconds retryDelay = std::chrono::seconds(60); // after a failed attempt
};

class GVRegulatoryFileManager {
public:
    static constexpr int64_t kDefaultInterval = 345600; // four days
    static constexpr int32_t kMaxRetries = 4;

    using Options = GVRegulatoryFileManagerOptions;

    enum class Trigger { Startup, Retry };

    GVRegulatoryFileManager(std::shared_ptr<platform::DispatchQueue> ownerQueue, std::function<void()> onUpdate,
                            LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance(),
                            Options options = {});
    // Work already queued finds the manager gone and does nothing more; the update callback is
    // never called after this.
    ~GVRegulatoryFileManager();
    GVRegulatoryFileManager(const GVRegulatoryFileManager &) = delete;
    GVRegulatoryFileManager &operator=(const GVRegulatoryFileManager &) = delete;

    void triggerUpdate(Trigger trigger);
    // One attempt; on the download queue.
    void updateIfNeeded();
    bool isUpdateNeeded();
    bool copyFromYWAssetStore();
    // On the owner's queue.
    bool safeReplaceFileOnDiskWith(const std::string &path);
    void handleActivity(const std::shared_ptr<platform::Activity> &activity);
    void runActivity(const std::shared_ptr<platform::Activity> &activity);

    // The tile header: the common header, then the extension; leaves the file at the data block.
    static bool getTileHeader(std::FILE *file, fileutil::Header &header);
    static bool getTileHeaderOfFile(const std::string &path, fileutil::Header &header);
    static void printTileHeader(const fileutil::Header &header);
    static void printTileHeaderOfFile(const std::string &path);
    static bool decompress(const std::string &src, const std::string &dst);
    static bool isValidTileFile(const std::string &path);

    int32_t retryCount() const;
    int64_t interval() const;
    const std::shared_ptr<platform::DispatchQueue> &downloadQueue() const;

    struct Core;

private:
    std::shared_ptr<Core> fCore;
};

/*
 * Replaces the global tile file on disk when it needs renewing, using compressed data from the
 * asset settings. Startup, the retry timer and the background activity all lead to updateIfNeeded
 * on the download queue, which checks the present file, fetches and verifies a candidate, then has
 * the owner queue swap it in. The state lives in a shared Core that queued work and handlers refer
 * to weakly, so pending work does not prolong the manager's life. Destruction sets the stop flag
 * and clears the callback before the timer is cancelled on its own queue.
 */
#include "GVRegulatoryFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "LumoLog.h"
#include "LumoSystemAssertion.h"
#include "platform/asset_settings.h"
#include "platform/paths.h"
#include "platform/timers.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

// Opens the path just to flush it, so it serves for a directory as well as a file. A failed open
// or a failed flush gives false.
bool fsyncPath(const std::string &path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A plain write of the whole buffer, never through a link left at the path; private to the daemon.
bool writeWhole(const std::string &path, const platform::Data &bytes) {
    // The error code overloads keep filesystem failures from throwing; if the folder could not be
    // made, the open below fails and reports it. The chmod sets the new folder's mode whatever the
    // process's umask is.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log().error("regulatory,download,cannotWrite,%s,%s", path, std::strerror(errno));
        return false;
    }
    // A write may take only part of the buffer, so the loop goes on from the count already
    // written. An interrupted call is repeated; any other error, or a write of nothing, fails the
    // whole copy.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            log().error("regulatory,download,cannotWrite,%s,%s", path, std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The result of close counts too, since some write errors are only reported there.
    return ::close(fd) == 0;
}

} // namespace

// Holds what the manager and its asynchronous work share. It must be owned by a shared_ptr,
// because its methods take weak references to themselves to hand to the queues.
struct GVRegulatoryFileManager::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<platform::DispatchQueue> downloadQueue;
    std::shared_ptr<platform::DispatchQueue> ownerQueue;
    // Guards onUpdate, which the destructor clears while an owner-queue block may be about to copy
    // it.
    std::mutex callbackMutex;
    std::function<void()> onUpdate; // cleared when the manager goes
    std::atomic<int32_t> retryCount{0};
    std::unique_ptr<Lumo::LumoSystemAssertion> assertion;
    // Seconds, used both as the greatest age of the tile file and as the period of the background
    // activity.
    int64_t interval = kDefaultInterval;
    Options options;
    std::shared_ptr<platform::Timer> retryTimer; // download queue only
    // Set by the destructor so that an attempt or retry which has not yet begun does nothing.
    std::atomic<bool> stopped{false};
    std::string gridPath = platform::resolvePath(kGridTileFile);
    std::string compressedPath = platform::resolvePath(kGridTileCompressedFile);
    std::string candidatePath = platform::resolvePath(kGridTileCandidateFile);

    // Only queues work and returns. Startup makes an attempt as soon as the download queue reaches
    // it; a retry arms the timer, whose handler makes the attempt after retryDelay.
    void triggerUpdate(Trigger trigger) {
        std::weak_ptr<Core> weak = weak_from_this();
        if (trigger == Trigger::Startup) {
            log().notice("regulatory,download,triggerUpdate,startup");
            downloadQueue->async([weak] {
                if (auto self = weak.lock()) {
                    self->updateIfNeeded();
                }
            });
            return;
        }
        log().notice("regulatory,download,triggerUpdate,retry");
        downloadQueue->async([weak] {
            auto self = weak.lock();
            // Without the check on stopped, a retry queued around destruction could create or
            // re-arm a timer that nobody needs any more.
            if (!self || self->stopped) {
                return;
            }
            // The timer is made on the first retry and kept; later retries just schedule it again.
            // If it cannot be made, this retry is lost and the next attempt has to come from
            // elsewhere, such as the background activity.
            if (!self->retryTimer) {
                self->retryTimer = platform::timerFactory()->createTimer(self->downloadQueue);
                if (!self->retryTimer) {
                    log().error("regulatory,download,triggerUpdate,retry,cannotCreateTimer");
                    return;
                }
                self->retryTimer->setHandler([weak] {
                    if (auto me = weak.lock()) {
                        me->updateIfNeeded();
                    }
                });
                self->retryTimer->resume();
            }
            self->retryTimer->schedule(self->options.retryDelay, platform::DispatchTimer::kNoRepeat,
                                       std::chrono::seconds(1));
        });
    }

    // Does nothing when the present file is still good, so extra triggers cost only the checks. A
    // failed fetch counts as a failure whatever its cause, including settings that are not there
    // yet.
    void updateIfNeeded() {
        if (stopped || !isUpdateNeeded()) {
            return;
        }
        if (copyFromYWAssetStore()) {
            return;
        }
        // The count is never reset. The first four failures each schedule a retry; the fifth and
        // later ones do not, and then only a new trigger or the background activity leads to
        // another attempt.
        if (++retryCount <= kMaxRetries) {
            triggerUpdate(Trigger::Retry);
        }
    }

    // The cheap checks come first, and the checksum is computed only for a file that exists and is
    // young enough. With the default interval a file is too old once its age exceeds 345600
    // seconds.
    bool isUpdateNeeded() {
        if (!fileutil::fileExists(gridPath)) {
            return true;
        }
        if (fileutil::fileAgeSeconds(gridPath) > static_cast<double>(interval)) {
            return true;
        }
        return !fileutil::isCrcOkay(gridPath);
    }

    // Returns true only when the new file is in place. The steps run in order and stop at the
    // first failure, so the live file is untouched until the candidate has been decompressed and
    // has passed its CRC check.
    bool copyFromYWAssetStore() {
        std::optional<platform::Dictionary> settings = platform::copyAssetSettings(kGridTileAssetDomain);
        if (!settings) {
            log().notice("regulatory,download,triggerUpdate,copyFromYWAssetStore,skipped");
            return false;
        }
        log().notice("regulatory,download,copyFromYWAssetStore,copyData");
        auto it = settings->find(kGridTileAssetKey);
        if (it == settings->end() || !it->second.isData()) {
            return false;
        }
        // Held from the first write until the swap has finished, and released below on success and
        // failure alike.
        assertion = std::make_unique<Lumo::LumoSystemAssertion>("com.quenta.ostrand.gvGlobalTileSetup", false, true);
        bool ok = false;
        if (writeWhole(compressedPath, *it->second.data()) && fileutil::decompress(compressedPath, candidatePath)) {
            log().notice("regulatory,download,decompressOkay");
            if (fileutil::isCrcOkay(candidatePath)) {
                log().notice("regulatory,download,crcCheckOkay");
                // A refused replacement is a failed attempt, retried like any other.
                std::shared_ptr<Core> self = shared_from_this();
                // The swap runs on the owner queue so that it cannot fall in the middle of that
                // queue's own work with the file. The call blocks the download queue until it has
                // the result, which is what allows ok to be captured by reference.
                ownerQueue->sync([&] { ok = self->safeReplaceFileOnDiskWith(candidatePath); });
            }
        }
        assertion.reset();
        return ok;
    }

    // Moves the file at path over the live one. Readers that open the live path get either the old
    // file or the new one, never a partial one; both paths must be on the same file system, or
    // rename fails.
    bool safeReplaceFileOnDiskWith(const std::string &path) {
        if (gridPath.empty()) {
            log().error("regulatory,download,dstIsNull");
            return false;
        }
        if (path.empty()) {
            log().error("regulatory,download,srcIsNull");
            return false;
        }
        // The candidate's bytes are on disk before the rename, and the rename before we answer.
        bool ok = fsyncPath(path, O_RDONLY) && ::rename(path.c_str(), gridPath.c_str()) == 0;
        if (ok) {
            // The folder is flushed because the rename is a change to its entries. The result is
            // not used: the new file is already visible under its name.
            fsyncPath(std::filesystem::path(gridPath).parent_path().string(), O_RDONLY | O_DIRECTORY);
        } else {
            log().error("regulatory,download,safeReplaceFileOnDiskWith,%s,%s", path, std::strerror(errno));
        }
        std::weak_ptr<Core> weak = weak_from_this();
        // Queued rather than called directly, so the callback runs after the present owner-queue
        // work, including the rest of this method when it runs there.
        ownerQueue->async([weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            std::function<void()> callback;
            {
                // The callback is copied under the lock and called without it, so it does not hold
                // the mutex that the destructor needs. An empty copy means that the manager has
                // gone.
                std::lock_guard<std::mutex> lock(self->callbackMutex);
                callback = self->onUpdate;
            }
            if (callback) {
                callback();
            }
        });
        log().notice("regulatory,download,safeReplaceFileOnDiskWith,%s,replacementSucceeded,%d", path, ok);
        return ok;
    }

    // Only Run starts work. The states that runActivity itself sets, and Wait and Defer, are not
    // expected on entry and are just logged.
    void handleActivity(const std::shared_ptr<platform::Activity> &activity) {
        if (!activity) {
            return;
        }
        const auto state = static_cast<long>(activity->state);
        log().notice("regulatory,download,state,%ld", state);
        switch (activity->state) {
        case platform::ActivityState::Run:
            runActivity(activity);
            break;
        case platform::ActivityState::Wait:
        case platform::ActivityState::Defer:
        case platform::ActivityState::Continue:
        case platform::ActivityState::Done:
            log().error("regulatory,download,Unexpected activity state %ld", state);
            break;
        default:
            break;
        }
    }

    void runActivity(const std::shared_ptr<platform::Activity> &activity) {
        // The platform's activity takes every state it is given.
        activity->state = platform::ActivityState::Continue;
        // The Continue state set above tells the platform that the work goes on after the handler
        // returns. The block holds the activity itself, so it can report Done when the attempt
        // ends, even a failed one; retries are left to the timer.
        std::weak_ptr<Core> weak = weak_from_this();
        downloadQueue->async([weak, activity] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            log().notice("regulatory,download,rqm,triggerUpdate");
            self->updateIfNeeded();
            activity->state = platform::ActivityState::Done;
        });
    }
};

GVRegulatoryFileManager::GVRegulatoryFileManager(std::shared_ptr<platform::DispatchQueue> ownerQueue,
                                                 std::function<void()> onUpdate, LumoRegulatoryCompliance &compliance,
                                                 Options options)
    : fCore(std::make_shared<Core>()) {
    fCore->downloadQueue = platform::DispatchQueue::create(kGridDownloadActivity);
    fCore->ownerQueue = std::move(ownerQueue);
    fCore->onUpdate = std::move(onUpdate);
    fCore->options = options;
    log().notice("regulatory,download,sm,init");
    int64_t testInterval = 0;
    // A test interval replaces the default only above 300 seconds: 300 is ignored and 301 is
    // taken. This must precede the criteria, which copy the interval.
    if (compliance.getTestFileUpdateInterval(testInterval) && testInterval > 300) {
        fCore->interval = testInterval;
    }
    const platform::Dictionary criteria{
        {platform::kActivityRepeating, platform::Value(true)},
        {platform::kActivityPriority, platform::Value(platform::kActivityPriorityUtility)},
        {platform::kActivityInterval, platform::Value(fCore->interval)},
        {platform::kActivityGracePeriod, platform::Value(platform::kActivityInterval15Minutes)},
    };
    auto activities = platform::backgroundActivities();
    // Drops an earlier registration under the same name before the new handler is installed.
    activities->unregisterActivity(kGridDownloadActivity);
    std::weak_ptr<Core> weak = fCore;
    // The handler holds the core weakly, so a registration that outlives the manager finds nothing
    // to call.
    activities->registerActivity(kGridDownloadActivity, criteria, [weak](const std::shared_ptr<platform::Activity> &a) {
        if (auto core = weak.lock()) {
            core->handleActivity(a);
        }
    });
    // Comes last because the attempt may start on the download queue at once and needs the queues,
    // options, interval and callback already set.
    fCore->triggerUpdate(Trigger::Startup);
}

GVRegulatoryFileManager::~GVRegulatoryFileManager() {
    // The flag is set before the cleanup is queued, so a retry block that runs after the cleanup
    // cannot bring the timer back.
    fCore->stopped = true;
    {
        std::lock_guard<std::mutex> lock(fCore->callbackMutex);
        fCore->onUpdate = nullptr;
    }
    std::shared_ptr<Core> core = std::move(fCore);
    // The retry timer belongs to the download queue; an attempt still running there holds the
    // core until it ends.
    core->downloadQueue->async([core] {
        if (core->retryTimer) {
            core->retryTimer->cancel();
            core->retryTimer.reset();
        }
    });
}

// Of these forwarders, triggerUpdate and runActivity hand their work to the download queue; the
// others do it on the calling thread, so the caller must already be on the right queue.
void GVRegulatoryFileManager::triggerUpdate(Trigger trigger) { fCore->triggerUpdate(trigger); }
void GVRegulatoryFileManager::updateIfNeeded() { fCore->updateIfNeeded(); }
bool GVRegulatoryFileManager::isUpdateNeeded() { return fCore->isUpdateNeeded(); }
bool GVRegulatoryFileManager::copyFromYWAssetStore() { return fCore->copyFromYWAssetStore(); }
bool GVRegulatoryFileManager::safeReplaceFileOnDiskWith(const std::string &path) {
    return fCore->safeReplaceFileOnDiskWith(path);
}
void GVRegulatoryFileManager::handleActivity(const std::shared_ptr<platform::Activity> &activity) {
    fCore->handleActivity(activity);
}
void GVRegulatoryFileManager::runActivity(const std::shared_ptr<platform::Activity> &activity) {
    fCore->runActivity(activity);
}
// Counts failed attempts rather than retries made, so it can rise above kMaxRetries.
int32_t GVRegulatoryFileManager::retryCount() const { return fCore->retryCount; }
int64_t GVRegulatoryFileManager::interval() const { return fCore->interval; }
const std::shared_ptr<platform::DispatchQueue> &GVRegulatoryFileManager::downloadQueue() const {
    return fCore->downloadQueue;
}

// Reads the common header and then six more bytes: two signed latitudes and a four-byte bin size
// in hundredths, in the byte order named by the header. A first byte of 0xC4 gives minLat -60, and
// a raw size of 10 gives 0.1. On false the header may be partly filled.
bool GVRegulatoryFileManager::getTileHeader(std::FILE *file, fileutil::Header &header) {
    if (file == nullptr || !fileutil::getHeader(file, header)) {
        return false;
    }
    uint8_t ext[kGridTileExtensionSize];
    if (std::fread(ext, 1, sizeof ext, file) < sizeof ext) {
        return false;
    }
    header.minLat = static_cast<int8_t>(ext[0]);
    header.maxLat = static_cast<int8_t>(ext[1]);
    header.binSize = static_cast<float>(fileutil::read32(ext + 2, header.endian == 2)) / 100.0f;
    return true;
}

bool GVRegulatoryFileManager::getTileHeaderOfFile(const std::string &path, fileutil::Header &header) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = getTileHeader(file, header);
    std::fclose(file);
    return ok;
}

void GVRegulatoryFileManager::printTileHeader(const fileutil::Header &h) {
    log().notice("endian,%d,headerVersion,%d,version,%d,copyright,%s,timestamp,%u,expiration,%u,dataSizeBytes,%u,"
                 "crc,%u,minLat,%d,maxLat,%d,binSize,%.1f",
                 h.endian, int{h.headerVersion}, int{h.version}, h.copyright, h.timestamp, h.expiration,
                 h.dataSizeBytes, h.crc, int{h.minLat}, int{h.maxLat}, h.binSize);
}

void GVRegulatoryFileManager::printTileHeaderOfFile(const std::string &path) {
    fileutil::Header header;
    if (getTileHeaderOfFile(path, header)) {
        printTileHeader(header);
    }
}

bool GVRegulatoryFileManager::decompress(const std::string &src, const std::string &dst) {
    return fileutil::decompress(src, dst);
}

// The file must pass its CRC check and have a readable common header with a nonzero version; the
// tile extension is not examined here.
bool GVRegulatoryFileManager::isValidTileFile(const std::string &path) {
    fileutil::Header header;
    return fileutil::isCrcOkay(path) && fileutil::getHeader(path, header) && header.version != 0;
}

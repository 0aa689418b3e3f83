/*
 * Gives clients named preference files with change notices and a lock. SuiteService turns a file
 * name into a Preferences suite and wraps it in a SuitePreferences, which reads values through the
 * suite. Once a callback is set, an EntryWatch follows the suite's file, and its thread calls
 * deliver, which passes the callback on to the client's queue. fMutex guards this notice path,
 * while fHolder and the file lock together make up the separate lock() and unlock() pair.
 */
#include "platform/configuration_preferences.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/log.h"
#include "platform/preferences.h"

#include "folder_watch.h"

namespace platform {
namespace {

constexpr const char *kFileSuffix = ".plist";

// Follows one entry of a folder: every write that closes it, rename to or from its name, removal
// and change of its attributes calls onChange once per batch of events.
class EntryWatch {
public:
    static std::unique_ptr<EntryWatch> start(const std::string &path, std::function<void()> onChange,
                                             std::string &error) {
        const std::filesystem::path p(path);
        std::unique_ptr<EntryWatch> watch(new EntryWatch);
        // The watch sits on the parent folder and filters by name, so it goes on working when the
        // file is replaced by a rename.
        watch->fWatch = detail::FolderWatch::start(
            p.parent_path().string(),
            [name = p.filename().string(), folder = p.parent_path().string(),
             onChange = std::move(onChange)](const std::set<std::string> &names, bool gone) {
                if (gone) {
                    log::platformChannel().error("configuration preferences: %s went away; %s is no longer followed",
                                                 folder, name);
                }
                // Losing the folder counts as a change, since the file is no longer where it was.
                if (gone || names.count(name)) {
                    onChange();
                }
            },
            error);
        return watch->fWatch ? std::move(watch) : nullptr;
    }

private:
    EntryWatch() = default;
    std::unique_ptr<detail::FolderWatch> fWatch;
};

class SuitePreferences final : public ConfigurationPreferences {
public:
    SuitePreferences(std::string client, std::shared_ptr<Preferences> suite)
        : fClient(std::move(client)), fSuite(std::move(suite)) {}

    ~SuitePreferences() override {
        // The watch's thread takes fMutex: stop it before anything else goes.
        fWatch.reset();
    }

    bool setCallback(Callback callback) override {
        std::lock_guard<std::mutex> lock(fMutex);
        // The watch starts with the first real callback and is kept afterwards, even when the
        // callback is cleared; deliver then has nothing to pass on. If it cannot start, the
        // earlier callback stays as it was.
        if (callback && !fWatch) {
            std::string error;
            fWatch = EntryWatch::start(
                fSuite->path(), [this] { deliver(); }, error);
            if (!fWatch) {
                log::platformChannel().error("configuration preferences: %s cannot follow %s: %s", fClient,
                                             fSuite->path(), error);
                return false;
            }
        }
        fCallback = std::move(callback);
        return true;
    }

    bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fQueue = std::move(queue);
        return true;
    }

    void synchronize() override { fSuite->synchronize(); }

    bool lock() override {
        fHolder.lock(); // one holder per handle in this process; the file lock keeps out the rest
        fFileLock = std::make_unique<SuiteFileLock>(fSuite->path());
        // On success fHolder stays locked until unlock(). As it is a plain std::mutex, the thread
        // that holds it must not call lock() again and has to be the one that calls unlock().
        if (!fFileLock->held()) {
            fFileLock.reset();
            fHolder.unlock();
            return false;
        }
        return true;
    }

    void unlock() override {
        // Does nothing when no lock is held. The file lock goes first, so the next holder in this
        // process does not run into it.
        if (fFileLock) {
            fFileLock.reset();
            fHolder.unlock();
        }
    }

    Read getValue(const std::string &key) override {
        const Preferences::FileState state = fSuite->fileState();
        Read read;
        // A missing file is fine: the suite just has nothing stored in it. Any other failure is
        // returned as an error, so that the caller does not mistake an unreadable file for an
        // absent key.
        read.fileReadable = state.status == plist::FileStatus::Ok || state.status == plist::FileStatus::Missing;
        if (!read.fileReadable) {
            read.error = state.error;
            return read;
        }
        read.value = fSuite->value(key);
        return read;
    }

private:
    // On the watch's thread.
    void deliver() {
        std::lock_guard<std::mutex> lock(fMutex);
        // The callback runs on the client's queue and not here, so it can call back into this
        // object without meeting fMutex. With no queue set, the change is dropped and not repeated
        // later.
        if (fCallback && fQueue) {
            fQueue->async(fCallback);
        }
    }

    const std::string fClient;
    const std::shared_ptr<Preferences> fSuite;
    std::mutex fMutex; // guards the three below
    Callback fCallback;
    std::shared_ptr<DispatchQueue> fQueue;
    std::unique_ptr<EntryWatch> fWatch;
    std::mutex fHolder;
    std::unique_ptr<SuiteFileLock> fFileLock;
};

class SuiteService final : public ConfigurationPreferencesService {
public:
    std::unique_ptr<ConfigurationPreferences> create(const std::string &clientName,
                                                     const std::string &fileName) override {
        const std::string suffix = kFileSuffix;
        std::shared_ptr<Preferences> suite;
        // "radio.plist" opens the suite "radio". A name without the suffix is refused, and so is
        // ".plist" alone, which would leave an empty suite name.
        if (fileName.size() > suffix.size() && fileName.ends_with(suffix)) {
            suite = Preferences::suite(fileName.substr(0, fileName.size() - suffix.size()));
        }
        if (!suite) {
            log::platformChannel().error("configuration preferences: %s cannot open \"%s\"", clientName, fileName);
            return nullptr;
        }
        return std::make_unique<SuitePreferences>(clientName, std::move(suite));
    }
};

} // namespace

std::shared_ptr<ConfigurationPreferencesService> ConfigurationPreferencesService::system() {
    // Never destroyed: a queue still running at exit may open a file.
    static const auto *service = new std::shared_ptr<ConfigurationPreferencesService>(std::make_shared<SuiteService>());
    return *service;
}

} // namespace platform

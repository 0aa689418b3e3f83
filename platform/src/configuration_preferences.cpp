#include "platform/configuration_preferences.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "platform/log.h"
#include "platform/preferences.h"

namespace platform {
namespace {

constexpr const char *kFileSuffix = ".plist";

// Follows one entry of a folder from a thread of its own: every write that closes it, rename to
// or from its name, removal and change of its attributes calls onChange once per batch of events.
class EntryWatch {
public:
    static std::unique_ptr<EntryWatch> start(const std::string &path, std::function<void()> onChange,
                                             std::string &error) {
        std::unique_ptr<EntryWatch> watch(new EntryWatch(path, std::move(onChange)));
        if (!watch->open(error)) {
            return nullptr;
        }
        watch->fThread = std::thread([w = watch.get()] { w->run(); });
        return watch;
    }

    ~EntryWatch() {
        if (fThread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fStopFd, &one, sizeof one);
            fThread.join();
        }
        for (int fd : {fInotifyFd, fStopFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    EntryWatch(const EntryWatch &) = delete;
    EntryWatch &operator=(const EntryWatch &) = delete;

private:
    EntryWatch(const std::string &path, std::function<void()> onChange)
        : fFolder(std::filesystem::path(path).parent_path().string()),
          fName(std::filesystem::path(path).filename().string()), fOnChange(std::move(onChange)) {}

    bool open(std::string &error) {
        std::error_code ec;
        std::filesystem::create_directories(fFolder, ec);
        fInotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        fStopFd = ::eventfd(0, EFD_CLOEXEC);
        if (fInotifyFd < 0 || fStopFd < 0) {
            error = std::string("cannot watch files: ") + std::strerror(errno);
            return false;
        }
        constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(fInotifyFd, fFolder.c_str(), kMask) < 0) {
            error = "cannot watch " + fFolder + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void run() {
        std::array<pollfd, 2> fds{{{fInotifyFd, POLLIN, 0}, {fStopFd, POLLIN, 0}}};
        while (true) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::platformChannel().error("configuration preferences: watching %s failed: %s", fFolder,
                                             std::strerror(errno));
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents != 0 && drainEvents()) {
                fOnChange();
            }
        }
    }

    // True when one of the events read concerns the entry.
    bool drainEvents() {
        bool relevant = false;
        alignas(inotify_event) std::array<char, 4096> buffer;
        while (true) {
            const ssize_t n = ::read(fInotifyFd, buffer.data(), buffer.size());
            if (n <= 0) {
                return relevant; // EAGAIN: all read
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                    log::platformChannel().error("configuration preferences: %s went away; %s is no longer followed",
                                                 fFolder, fName);
                    relevant = true;
                } else if (event->len > 0 && fName == event->name) {
                    relevant = true;
                }
            }
        }
    }

    const std::string fFolder;
    const std::string fName;
    const std::function<void()> fOnChange;
    int fInotifyFd = -1;
    int fStopFd = -1;
    std::thread fThread;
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
        if (!fFileLock->held()) {
            fFileLock.reset();
            fHolder.unlock();
            return false;
        }
        return true;
    }

    void unlock() override {
        if (fFileLock) {
            fFileLock.reset();
            fHolder.unlock();
        }
    }

    Read getValue(const std::string &key) override {
        const Preferences::FileState state = fSuite->fileState();
        Read read;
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

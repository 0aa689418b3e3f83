/*
 * Runs the inotify loop behind a folder watch. start opens the descriptors and hands a State to a
 * new thread, whose run method waits in poll, drains the pending events and passes the collected
 * names to the handler. The destructor sets the stopped flag and writes to stopFd to wake that
 * thread, then joins it, or detaches it when called from the handler.
 */
#include "folder_watch.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/log.h"

namespace platform::detail {

// Owned jointly by the watch and its thread, so the descriptors close only when both are done with
// them.
struct FolderWatch::State {
    std::string folder;
    Handler handler;
    int inotifyFd = -1;
    int stopFd = -1;
    std::atomic<bool> stopped{false};

    ~State() {
        for (int fd : {inotifyFd, stopFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool open(std::string &error) {
        std::error_code ec;
        // The result is not checked here: if the folder is still missing, adding the watch below
        // fails and gives the reason.
        std::filesystem::create_directories(folder, ec);
        inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (inotifyFd < 0 || stopFd < 0) {
            error = std::string("cannot watch files: ") + std::strerror(errno);
            return false;
        }
        // Files are reported on close after writing, not on creation or on each write. IN_ONLYDIR
        // makes the call fail when the path is not a folder.
        constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(inotifyFd, folder.c_str(), kMask) < 0) {
            error = "cannot watch " + folder + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void run() {
        std::array<pollfd, 2> fds{{{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}}};
        while (!stopped.load()) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::platformChannel().error("watching %s failed: %s", folder, std::strerror(errno));
                return;
            }
            // Stop comes first: events still pending are dropped.
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents == 0) {
                continue;
            }
            // A set, so several events for one file in a batch give one name.
            std::set<std::string> names;
            bool gone = false;
            alignas(inotify_event) std::array<char, 4096> buffer;
            while (true) {
                const ssize_t n = ::read(inotifyFd, buffer.data(), buffer.size());
                if (n <= 0) {
                    break; // EAGAIN: all read
                }
                // Records vary in length: with a 16-byte header and len 32, the next record starts
                // 48 bytes on.
                for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                        gone = true;
                    } else if (event->len > 0) {
                        names.insert(event->name);
                    }
                }
            }
            if ((!names.empty() || gone) && !stopped.load()) {
                handler(names, gone);
            }
        }
    }
};

std::unique_ptr<FolderWatch> FolderWatch::start(const std::string &folder, Handler handler, std::string &error) {
    auto state = std::make_shared<State>();
    state->folder = folder;
    state->handler = std::move(handler);
    if (!state->open(error)) {
        return nullptr;
    }
    std::unique_ptr<FolderWatch> watch(new FolderWatch(state));
    // The thread captures the state, not the watch, which may be destroyed inside the handler.
    watch->fThread = std::thread([state] { state->run(); });
    return watch;
}

FolderWatch::~FolderWatch() {
    fState->stopped = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fState->stopFd, &one, sizeof one);
    if (fThread.get_id() == std::this_thread::get_id()) {
        fThread.detach(); // from the handler: the thread keeps the state until it returns
    } else if (fThread.joinable()) {
        fThread.join();
    }
}

} // namespace platform::detail

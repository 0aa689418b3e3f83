// Named notifications. An in-process post reaches this process's observers of the name; a
// system-wide post reaches the observers of every process, through a file per name under
// <root>/var/run/ostrand/notifications/ that the post replaces and each observing process
// watches with inotify (`ostrand-prefs post NAME` sends one from a shell). A system-wide name must
// be usable as a file name, as a suite name is. System-wide posts that follow each other closely
// may reach an observer as one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch.h"

namespace platform {

inline constexpr const char *kNotificationsFolder = "/var/run/ostrand/notifications";

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
public:
    using Handler = std::function<void(const std::string &name)>;

    // The process's centre.
    static std::shared_ptr<NotificationCenter> defaultCenter();
    // A centre of its own, which hears system-wide posts like the process's.
    static std::shared_ptr<NotificationCenter> create();

    ~NotificationCenter();
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    static bool isValidSystemWideName(const std::string &name);

    // Observes in-process and system-wide posts of the name. The handler runs on the queue, or,
    // without one, on the posting thread (in-process) or the watching thread (system-wide). Gives
    // 0 for an empty handler or name. System-wide posts are heard from the state root current at
    // registration.
    uint64_t addObserver(const std::string &name, std::shared_ptr<DispatchQueue> queue, Handler handler);
    // From now on the handler is not started; a call under way may finish.
    void removeObserver(uint64_t token);

    void post(const std::string &name);
    // False when the name cannot be a file or the file cannot be written (logged).
    bool postSystemWide(const std::string &name);

private:
    struct Observer;
    struct Watch;
    NotificationCenter() = default;
    void deliver(const std::string &name, const std::string &folder);

    std::mutex fMutex;
    uint64_t fNextToken = 1;
    std::map<uint64_t, std::shared_ptr<Observer>> fObservers;
    std::map<std::string, std::shared_ptr<Watch>> fWatches; // by folder
};

} // namespace platform

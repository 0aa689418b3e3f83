/*
 * Delivers named notifications to observers, both within the process and system-wide. A local post
 * goes straight to the observers, while a system-wide post replaces a file named after the
 * notification in a shared folder, and a folder watch in each listening centre turns the change
 * into a delivery. Observers of one folder share a counted watch. One mutex guards observers and
 * watches, and handlers run outside it.
 */
#include "platform/notifications.h"

#include <set>
#include <unistd.h>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"

#include "folder_watch.h"

namespace platform {

struct NotificationCenter::Observer {
    std::string name;
    std::string folder; // where its system-wide posts arrive; empty for none
    std::shared_ptr<DispatchQueue> queue;
    Handler handler;
    // Atomic because call reads it without the centre's mutex.
    std::atomic<bool> removed{false};

    void call() const {
        // Tested when the call runs and not when it is queued, so calls still waiting in a queue
        // at removal do nothing.
        if (!removed.load()) {
            handler(name);
        }
    }
};

struct NotificationCenter::Watch {
    std::unique_ptr<detail::FolderWatch> watch;
    // Number of observers whose folder is this one; the watch is stopped when it falls to 0.
    size_t users = 0;
};

namespace {

std::string notificationsFolder() { return resolvePath(kNotificationsFolder); }

} // namespace

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
    // Never destroyed: queues may still post at exit.
    static auto *center = new std::shared_ptr<NotificationCenter>(create());
    return *center;
}

std::shared_ptr<NotificationCenter> NotificationCenter::create() {
    // Must be owned by a shared pointer, since addObserver relies on weak_from_this for the
    // watch's callback.
    return std::shared_ptr<NotificationCenter>(new NotificationCenter);
}

NotificationCenter::~NotificationCenter() {
    std::map<std::string, std::shared_ptr<Watch>> watches;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        watches.swap(fWatches);
    }
    watches.clear(); // joins the watching threads, which hold no reference to this centre
}

// A system-wide name becomes a file name in the folder. Names that fail this test can still be
// observed and posted within the process.
bool NotificationCenter::isValidSystemWideName(const std::string &name) { return Preferences::isValidSuiteName(name); }

// Returns the token for removeObserver, or 0 when the observer is refused.
uint64_t NotificationCenter::addObserver(const std::string &name, std::shared_ptr<DispatchQueue> queue,
                                         Handler handler) {
    if (!handler || name.empty()) {
        log::platformChannel().error("notifications: refused an observer of \"%s\" without a handler or name", name);
        return 0;
    }
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->queue = std::move(queue);
    observer->handler = std::move(handler);
    std::lock_guard<std::mutex> lock(fMutex);
    if (isValidSystemWideName(name)) {
        const std::string folder = notificationsFolder();
        // Gives an empty pointer for a folder seen for the first time, and the watch is then
        // started just below.
        std::shared_ptr<Watch> &watch = fWatches[folder];
        if (!watch) {
            watch = std::make_shared<Watch>();
            std::string error;
            // The watch thread reaches the centre weakly: the centre joins it when it goes.
            std::weak_ptr<NotificationCenter> weak = weak_from_this();
            watch->watch = detail::FolderWatch::start(
                folder,
                [weak, folder](const std::set<std::string> &names, bool gone) {
                    if (gone) {
                        log::platformChannel().error("notifications: %s went away; system-wide posts are not heard",
                                                     folder);
                    }
                    if (auto self = weak.lock()) {
                        for (const std::string &posted : names) {
                            self->deliver(posted, folder);
                        }
                    }
                },
                error);
            if (!watch->watch) {
                log::platformChannel().error("notifications: system-wide posts of \"%s\" are not heard: %s", name,
                                             error);
            }
        }
        // Just observers with a running watch are counted and get a folder. removeObserver uses
        // the folder to decide whether to lower the count, so the two must be set together.
        if (watch->watch) {
            ++watch->users;
            observer->folder = folder;
        }
    }
    const uint64_t token = fNextToken++;
    // Still under the lock taken before the watch was started: if its thread reports a post at
    // once, deliver waits until this observer is in place.
    fObservers.emplace(token, std::move(observer));
    return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::shared_ptr<Watch> idle;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fObservers.find(token);
        if (it == fObservers.end()) {
            return;
        }
        // Set before the erase because queued calls hold the observer themselves and outlive its
        // entry in the map.
        it->second->removed = true;
        if (!it->second->folder.empty()) {
            auto watch = fWatches.find(it->second->folder);
            // With two observers of a folder, the first removal takes the count from 2 to 1 and
            // keeps the watch; the second reaches 0 and takes it out of the map.
            if (watch != fWatches.end() && --watch->second->users == 0) {
                idle = std::move(watch->second);
                fWatches.erase(watch);
            }
        }
        fObservers.erase(it);
    }
    // Stopped outside the lock: its thread may be delivering, which takes the lock.
    idle.reset();
}

// An empty folder marks a local post, which reaches each observer of the name. A post heard from a
// folder reaches just the observers listening to that folder.
void NotificationCenter::deliver(const std::string &name, const std::string &folder) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto &[token, observer] : fObservers) {
            if (observer->name == name && (folder.empty() || observer->folder == folder)) {
                // Collected first and called after the lock is released, so a handler may post or
                // add observers without deadlock.
                targets.push_back(observer);
            }
        }
    }
    for (const auto &observer : targets) {
        if (observer->queue) {
            observer->queue->async([observer] { observer->call(); });
        } else {
            // Without a queue the handler runs on the thread that posts or, for a system-wide
            // post, on the watch's thread.
            observer->call();
        }
    }
}

void NotificationCenter::post(const std::string &name) { deliver(name, {}); }

// Does not call observers directly: those in this process hear the post through their folder watch
// like any others. True means the file was written, not that somebody heard it.
bool NotificationCenter::postSystemWide(const std::string &name) {
    if (!isValidSystemWideName(name)) {
        log::platformChannel().error("notifications: \"%s\" cannot be posted system-wide", name);
        return false;
    }
    static std::atomic<uint64_t> serial{0};
    // The process id and a running number, such as "4321 7", make each post by a process write
    // different contents.
    const std::string contents = std::to_string(::getpid()) + " " + std::to_string(++serial) + "\n";
    std::string error;
    if (!replaceFileAtomically(notificationsFolder() + "/" + name, contents, &error)) {
        log::platformChannel().error("notifications: cannot post \"%s\": %s", name, error);
        return false;
    }
    return true;
}

} // namespace platform

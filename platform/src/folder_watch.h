// Follows a folder with inotify from a thread of its own: for each batch of events it reads, the
// handler gets the names of the entries that were written and closed, renamed to or from, removed
// or changed in their attributes, and whether the folder itself went away.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace platform::detail {

class FolderWatch {
public:
    using Handler = std::function<void(const std::set<std::string> &names, bool folderGone)>;

    // Creates the folder when missing. Null, and `error` says why, when it cannot be watched.
    static std::unique_ptr<FolderWatch> start(const std::string &folder, Handler handler, std::string &error);
    // Stops the thread; a handler under way finishes first. From the handler itself the thread
    // ends once the handler returns, calling no handler again.
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

private:
    struct State;
    explicit FolderWatch(std::shared_ptr<State> state) : fState(std::move(state)) {}

    std::shared_ptr<State> fState; // shared with the thread
    std::thread fThread;
};

} // namespace platform::detail

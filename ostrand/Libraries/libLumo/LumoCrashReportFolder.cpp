/*
 * Names dump directories, measures disk usage and deletes the oldest entries until a reserve for
 * new logs fits below the folder's limit. makeRoomForNewLogs measures the folder with usage, sorts
 * its direct children by modification time and removes them whole from the oldest on, subtracting
 * their sizes from the total instead of measuring the folder again. A failed status or iteration
 * is returned as a failure, so no decision rests on a partial total.
 */
#include "LumoCrashReportFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "LumoLogging.h"

namespace Lumo::crashreports {
namespace {

namespace fs = std::filesystem;

std::optional<struct stat> linkStatus(const std::string &path) {
    struct stat status {};
    // lstat does not follow symbolic links, so a link counts with its own size and time, not its
    // target's.
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

struct Entry {
    std::string path;
    struct timespec written;
};

bool olderFirst(const Entry &a, const Entry &b) {
    return std::tie(a.written.tv_sec, a.written.tv_nsec, a.path) <
           std::tie(b.written.tv_sec, b.written.tv_nsec, b.path);
}

bool hasRoom(uint64_t used) { return used + kRoomForNewLogs < kMaxFolderUsage; }

} // namespace

std::string dumpDirectoryName(const platform::clock::WallTime &wall) {
    const time_t seconds = static_cast<time_t>(wall.seconds);
    struct tm local {};
    char text[64] = "";
    // If the conversion fails the text stays empty, which for 123,456,789 nanoseconds leaves the
    // name Lumo-.123/. The trailing slash lets callers append file names.
    if (::localtime_r(&seconds, &local) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%d-%H-%M-%S", &local);
    }
    const int64_t milliseconds = std::clamp<int64_t>(wall.nanoseconds / 1'000'000, 0, 999);
    return std::string("Lumo-") + text + "." + std::to_string(milliseconds) + "/";
}

std::optional<uint64_t> usage(const std::string &path) {
    const auto top = linkStatus(path);
    if (!top) {
        return std::nullopt;
    }
    if (!S_ISDIR(top->st_mode)) {
        return static_cast<uint64_t>(top->st_size);
    }
    uint64_t total = 0;
    std::error_code ec;
    // An iteration error ends the loop and is caught after it. Directories are walked but add
    // nothing themselves.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = linkStatus(it->path().string());
        if (!status) {
            return std::nullopt;
        }
        if (!S_ISDIR(status->st_mode)) {
            total += static_cast<uint64_t>(status->st_size);
        }
    }
    if (ec) {
        return std::nullopt;
    }
    return total;
}

bool makeRoomForNewLogs(const std::string &folder) {
    auto used = usage(folder);
    if (!used) {
        logError("Unable to read the usage of %s", folder);
        return false;
    }
    if (hasRoom(*used)) {
        logDefault("Lumo logging directory usage is below the maximum threshold");
        return true;
    }
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        const auto status = linkStatus(path);
        if (!status) {
            logError("Error: %s while getting the last write time of %s", std::strerror(errno), path);
            return false;
        }
        entries.push_back({path, status->st_mtim});
    }
    // A folder without room that has nothing in it to delete also ends here.
    if (ec || entries.empty()) {
        logError("Unable to iterate through the directory");
        return false;
    }
    // Entries written at the same instant are all candidates, taken by name.
    std::sort(entries.begin(), entries.end(), olderFirst);
    for (const Entry &entry : entries) {
        const auto size = usage(entry.path);
        if (!size) {
            logError("Unable to read the usage of %s", entry.path);
            return false;
        }
        logDefault("removing directory: %s of size: %zu", entry.path, static_cast<size_t>(*size));
        // remove_all takes plain files as well as whole directory trees.
        fs::remove_all(entry.path, ec);
        if (ec) {
            logError("Error: %s while deleting the directory: %s", ec.message(), entry.path);
            return false;
        }
        // Guards the unsigned subtraction: an entry that grew since the first measurement could
        // exceed the running total, which would then wrap to a huge value. In the normal case,
        // 1000 bytes used less an entry of 300 leaves 700 for hasRoom.
        if (*size > *used) {
            logError("Error while deleting the oldest directory");
            return false;
        }
        *used -= *size;
        if (hasRoom(*used)) {
            return true;
        }
    }
    return hasRoom(*used);
}

} // namespace Lumo::crashreports

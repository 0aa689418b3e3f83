/*
 * Walks the log directories and packs each acceptable crash report into an entry of one reply. A
 * candidate passes a chain of checks (suffix, file type, build match for panic reports, room
 * left), and failing one skips that file only, so a single bad report doesn't end the collection.
 * The running byte count ties the files together: it spans both directories and bounds each
 * further read. The caller's response is replaced once, at the end.
 */
#include "WLLogCollection.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "WLLog.h"
#include "WLMessages.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/system_version.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Dictionary;
using platform::Value;

// The searched directories as the host knows them; files are read under the state root.
constexpr const char *kLogDirectories[] = {"/var/log", "/var/log/crashreports/"};

// Avoids a doubled slash: "/var/log/crashreports/" and "a.crash" join without adding one,
// "/var/log" gets one. The directory must not be empty, since its last character is read.
std::string joined(const std::string &directory, const std::string &name) {
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool endsWith(const std::string &text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names are gathered first and the directory closed before any report is opened. A directory that
// can't be opened gives an empty list, the same as one with no entries.
std::vector<std::string> entriesOf(const std::string &directory) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(directory.c_str());
    if (!dir) {
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Only logs the status; the reply that get_ramdisk_logs stores never carries it.
void logInterim(uint32_t status, const char *error) {
    const Dictionary interim{{kStatusKey, statusValue(status)}, {kErrorKey, error}};
    WL_LOG(2, " Response dict populated: %@", Value(interim).description());
}

} // namespace

const Value *isOBNumber(const Value *object) { return object && object->isNumber() ? object : nullptr; }

bool check_panic_version(const std::string &path) {
    const platform::RegularFileRead report = platform::readRegularFile(path, kMaxCollectedBytes);
    const auto build = platform::systemBuildVersion();
    if (report.status != platform::RegularFileRead::Status::Ok || !build) {
        return false;
    }
    // Without a newline, find gives npos and substr takes the whole text, so a one-line report
    // works too.
    const std::string firstLine = report.bytes.substr(0, report.bytes.find('\n'));
    const auto header = platform::json::decode(firstLine);
    const Value *version = header ? header->find("os_version") : nullptr;
    // A substring test, because the build may sit inside a longer version text: build "1A2"
    // matches "9.0 (1A2)".
    return version && version->isString() && version->string()->find(*build) != std::string::npos;
}

int get_ramdisk_logs(std::optional<Dictionary> &response) {
    platform::Array entries;
    uint64_t collected = 0;
    for (const std::string directory : kLogDirectories) {
        const std::string resolved = platform::resolvePath(directory);
        struct stat st {};
        // stat follows links, so a log directory may itself be a link to a directory; the files
        // inside are held to the stricter lstat below.
        if (::stat(resolved.c_str(), &st) != 0) {
            logInterim(kStatusLogDirectory, "Log directory not found");
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            logInterim(kStatusLogDirectory, "Log directory expected. but found file");
            continue;
        }
        for (const std::string &name : entriesOf(resolved)) {
            // Two paths are kept: this one, as the host knows it, goes into the reply and log
            // lines, while the resolved one is used for file access.
            const std::string path = joined(directory, name);
            const std::string file = joined(resolved, name);
            WL_LOG(2, "File Name: %@", path);
            if (!endsWith(path, ".crash")) {
                WL_LOG(2, "Suffix Mismatch . Skipping file : %@", path);
                continue;
            }
            // The file itself, not what a link leads to: a FIFO would block the read and a link
            // may lead anywhere.
            struct stat attributes {};
            if (::lstat(file.c_str(), &attributes) != 0) {
                WL_LOG(2, "Failed to retrieve attributes for %@: (%@)", path, std::strerror(errno));
                continue;
            }
            if (!S_ISREG(attributes.st_mode)) {
                WL_LOG(2, "Not a regular file. Skipping file : %@", path);
                continue;
            }
            const Value fileSize(static_cast<unsigned long long>(attributes.st_size));
            if (!isOBNumber(&fileSize)) {
                WL_LOG(2, "Failed to retrieve size of %@.", path);
                continue;
            }
            const char *isPanic = "NO";
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: "panic-1.crash" passes, "mypanic.crash" does not.
            if (name.rfind("panic", 0) == 0) {
                if (!check_panic_version(file)) {
                    WL_LOG(2, "Panic Version and System Version does not match. Skipping");
                    continue;
                }
                WL_LOG(2, "Panic Version and System Version matches. Sending to HOST");
                isPanic = "YES";
            }
            const auto size = static_cast<uint64_t>(attributes.st_size);
            // Compares with the room left instead of adding, so a huge size can't wrap the sum.
            // With 8,000,000 of the 8,388,608 bytes used, a 400,000-byte file is skipped, but a
            // later one of 300,000 still fits.
            if (size > kMaxCollectedBytes - collected) {
                WL_LOG(2, "Skipping %@: its %llu bytes would pass the %llu bytes a reply may carry", path, size,
                       kMaxCollectedBytes);
                continue;
            }
            // The limit is passed again because the file may have grown since lstat. The count
            // below therefore uses the bytes actually read, while the entry's size field reports
            // what lstat saw.
            platform::RegularFileRead content = platform::readRegularFile(file, kMaxCollectedBytes - collected);
            if (content.status != platform::RegularFileRead::Status::Ok) {
                WL_LOG(2, "Failed to load %@: %@", path, content.error);
                continue;
            }
            collected += content.bytes.size();
            entries.push_back(Value(Dictionary{
                {kIsPanicKey, isPanic},
                {kLogFileNameKey, path},
                {kLogFileSizeKey, fileSize},
                {kLogFileDataKey, platform::Data(content.bytes.begin(), content.bytes.end())},
            }));
        }
    }
    // Files that were found but all skipped count as no crash report, just like empty or missing
    // directories.
    const uint32_t status = entries.empty() ? kStatusNoCrashReport : kStatusSuccess;
    Dictionary final{{kStatusKey, statusValue(status)}, {kErrorKey, ""}};
    if (!entries.empty()) {
        final.emplace(kDataKey, std::move(entries));
    }
    response = std::move(final);
    WL_LOG(2, " Returning Status: %d", status);
    return static_cast<int>(status);
}

} // namespace harrowd

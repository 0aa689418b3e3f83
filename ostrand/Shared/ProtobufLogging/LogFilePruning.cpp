/*
 * Thins a log directory in one of two ways, chosen by a first counting pass. A directory at either
 * bulk threshold gets a bounded sweep that deletes by prefix alone, and that run then ends.
 * Otherwise the matching names are gathered, sorted in descending order and walked once, with a
 * running count and byte total deciding which files go. The only state is local to a call, so a
 * bulk run leaves the age, count and size limits to a later call.
 */
#include "LogFilePruning.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "LumoLog.h"
#include "platform/clock.h"

namespace lumo::protobuf {

namespace {

// The length test comes first so that a name shorter than the prefix fails at once; an empty
// prefix matches every name.
bool hasPrefix(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// Decodes each sequence and then checks the code point, since well-formed bit patterns alone do
// not make valid UTF-8. For E2 82 AC the lead gives 2, the next bytes give 0x82 and then 0x20AC,
// which passes the three-byte minimum of 0x800.
bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t minimum;
        uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, minimum = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, minimum = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, minimum = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // Bytes left include the lead, so equality already means a truncated sequence: with E2 82
        // at the end, 2 <= 2 fails. This also keeps text[i + k] in bounds.
        if (text.size() - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values past the Unicode range and surrogates. C0 80 decodes to
        // 0, below the two-byte minimum of 0x80.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Calls visit(name) for each regular file (links followed) in directory order until it answers
// false. False when the directory cannot be read.
bool forEachRegularFile(const std::string &directory, const char *who,
                        const std::function<bool(const std::string &)> &visit) {
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        generalLog().error("%s: cannot open directory %s, errno %d", who, directory, errno);
        return false;
    }
    while (const dirent *entry = ::readdir(dir)) {
        struct stat st {};
        // stat follows links, so a link to a regular file is visited, while deleting it later
        // removes the link and not its target. Entries that vanish or cannot be read are passed
        // over silently; "." and ".." drop out as directories.
        if (::stat((directory + "/" + entry->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (!visit(entry->d_name)) {
            break;
        }
    }
    ::closedir(dir);
    return true;
}

void prune(const std::string &directory, const std::string &prefix) {
    if (directory.empty()) {
        generalLog().error("pruneLogFiles: empty dir name");
        return;
    }
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        generalLog().error("pruneLogFiles: directory %s does not exist", directory);
        return;
    }
    // Must come before the full listing, which would otherwise hold and sort the names of an
    // overgrown directory.
    if (tooManyLogFilesToEnumerate(directory, prefix)) {
        deleteFilesWithoutEnumerating(directory, prefix);
        return;
    }

    const int64_t now = platform::clock::wallTime().seconds;
    // A floor of 0 in effect switches the age limit off when the clock reads 14 days after the
    // epoch or less. With now at 1700000000 the floor is 1698790400, and a file exactly that old
    // stays.
    int64_t floor = 0;
    if (now > kLogFileMaxAgeSec) {
        floor = now - kLogFileMaxAgeSec;
    } else {
        generalLog().notice("pruneLogFiles: timespecNow too small to use: %ld", now);
    }

    std::vector<std::string> names = enumerateFiles(directory, prefix);
    // The walk keeps what it meets first, so the names that sort last survive; names must sort by
    // age for those to be the newest.
    std::sort(names.begin(), names.end(), std::greater<>());

    int64_t total = 0;
    int count = 0;
    for (const std::string &name : names) {
        const std::string path = directory + "/" + name;
        const std::optional<FileTimeAndSize> file = getFileModificationTimeAndSize(path);
        // A file that cannot be examined takes no place in the count or the total.
        if (!file) {
            continue;
        }
        const int newCount = count + 1;
        const int64_t newTotal = total + file->size;
        generalLog().notice("pruneLogFiles: looking at %s, modTime %ld floorTime %ld size %lld new total %lld", path,
                            file->modificationTime, floor, file->size, newTotal);
        // The order of these tests matters: age, then count, then size. Files removed for age or
        // for being empty still use up a place in the count, but only non-empty files within both
        // the age and count limits add to the total.
        if (file->modificationTime < floor) {
            deleteFile(path);
            generalLog().notice("pruneLogFiles: deleted due to age %s fileTime %ld targetTime %ld", path,
                                file->modificationTime, floor);
        } else if (count >= kMaxLogFiles) {
            deleteFile(path);
            generalLog().notice("pruneLogFiles: deleted due to num files: %s num files %d", path, newCount);
        } else if (file->size != 0) {
            // The total counts this file whether or not it goes.
            if (newTotal > kMaxLogBytes && deleteFile(path)) {
                generalLog().notice("pruneLogFiles: deleted due to size: %s", path);
            }
            // Once the limit is passed, later non-empty files go too, even small ones: 200, 150
            // and 10 MiB give totals of 200, 350 and 360, so only the first stays.
            total = newTotal;
        } else {
            deleteFile(path);
            generalLog().notice("pruneLogFiles: deleted due to zero size: %s", path);
        }
        count = newCount;
    }
}

} // namespace

// An exception ends the run where it stands: files already deleted stay deleted and the rest wait
// for another call.
void pruneLogFiles(const std::string &directory, const std::string &prefix) {
    // Runs from a constructor and a destructor: nothing may leave it.
    try {
        prune(directory, prefix);
    } catch (const std::exception &e) {
        generalLog().error("pruneLogFiles: stopped: %s", e.what());
    } catch (...) {
        generalLog().error("pruneLogFiles: stopped");
    }
}

// Stops at the first threshold reached, so the cost is bounded however large the directory is. An
// unreadable directory counts as not too many.
bool tooManyLogFilesToEnumerate(const std::string &directory, const std::string &prefix) {
    generalLog().notice("Logger::tooManyLogFilesToEnumerate: dir %s prefix %s", directory, prefix);
    size_t matching = 0;
    size_t files = 0;
    bool tooMany = false;
    forEachRegularFile(directory, "Logger::tooManyLogFilesToEnumerate", [&](const std::string &name) {
        // The short circuit advances the matching count only for names with the prefix; the 500th
        // match ends the scan before that entry is added to the file count.
        if (hasPrefix(name, prefix) && ++matching == kBulkMatchingFiles) {
            generalLog().notice(
                "Logger::tooManyLogFilesToEnumerate: TRUE - found %zu matching files (there may be more than this!)",
                matching);
            tooMany = true;
            return false;
        }
        if (++files == kBulkRegularFiles) {
            generalLog().notice(
                "Logger::tooManyLogFilesToEnumerate: TRUE - found %zu files (there may be more than this!)", files);
            tooMany = true;
            return false;
        }
        return true;
    });
    if (!tooMany) {
        generalLog().notice("Logger::tooManyLogFilesToEnumerate: FALSE - found %zu matches out of %zu files", matching,
                            files);
    }
    return tooMany;
}

// Ignores age and size. One call handles at most 500 matching files and looks at no more than 1000
// regular ones.
void deleteFilesWithoutEnumerating(const std::string &directory, const std::string &prefix) {
    generalLog().notice("Logger::deleteFilesWithoutEnumerating: dir %s prefix %s", directory, prefix);
    size_t visited = 0;
    size_t deleted = 0;
    forEachRegularFile(directory, "Logger::deleteFilesWithoutEnumerating", [&](const std::string &name) {
        ++visited;
        if (hasPrefix(name, prefix)) {
            deleteFile(directory + "/" + name);
            // Advances even when unlink fails, so files that cannot be removed do not lift the
            // bound.
            ++deleted;
        }
        return deleted < kBulkMatchingFiles && visited < kBulkRegularFiles;
    });
    generalLog().notice("Logger::deleteFilesWithoutEnumerating: deleted %zu logs (there may be more than this!)",
                        deleted);
}

std::vector<std::string> enumerateFiles(const std::string &directory, const std::string &prefix) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        generalLog().error("enumerateFiles: cannot open directory %s, errno %d", directory, errno);
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        // Names that are not valid UTF-8 are left out here, so the regular pruning never deletes
        // them; the bulk sweep makes no such test.
        if (!isUtf8(name)) {
            generalLog().error("enumerateFiles: null filename from reverseEnumerateFiles");
            continue;
        }
        if (hasPrefix(name, prefix)) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::optional<FileTimeAndSize> getFileModificationTimeAndSize(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        generalLog().error("getFileModificationTimeAndSize: could not stat %s, errno %d", path, errno);
        return std::nullopt;
    }
    // Fractions of a second are dropped, which matches the whole-second floor in prune.
    return FileTimeAndSize{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size)};
}

// Failure is logged here, so callers may ignore the result; the size branch of prune uses it to
// hold back its own message.
bool deleteFile(const std::string &path) {
    if (::unlink(path.c_str()) != 0) {
        generalLog().error("deleteFile: could not unlink %s, errno %d", path, errno);
        return false;
    }
    return true;
}

} // namespace lumo::protobuf

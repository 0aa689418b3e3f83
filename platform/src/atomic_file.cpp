/*
 * Replaces a file's contents in one step, and moves a file out of the way without overwriting
 * another. replaceFileAtomically writes and syncs a temporary file beside the target, then renames
 * it over the target, so opening the path gives the old contents or the new ones, not a mixture.
 * moveAside tries numbered names until renameNoReplace finds one that is free.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

// Always returns false, so a caller can report and return in one statement. The error number is
// passed in because cleanup calls may have changed errno by then.
bool fail(std::string *error, const std::string &what, int err) {
    if (error) {
        *error = what + ": " + std::strerror(err);
    }
    return false;
}

// write may take fewer bytes than it was given, so the loop drops what was accepted and goes on
// with the rest.
bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        contents.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A rename that fails with EEXIST instead of replacing the target.
int renameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL and ENOSYS lead to the link fallback; any other error, EEXIST included, is returned
    // as the result.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    ::unlink(from.c_str());
    return 0;
}

constexpr int kMaxAsideNumber = 9999;

// Like create_directories, but each folder it makes gets `mode`.
bool createFolders(const std::filesystem::path &folder, mode_t mode, std::error_code &ec) {
    // The path grows by one component per round: for a/b/c the calls make a, a/b and a/b/c. A
    // folder that already exists gives EEXIST and keeps its mode.
    std::filesystem::path partial;
    for (const auto &part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    // mkdir also reports EEXIST when a plain file has the name, so the result is checked to be a
    // folder.
    if (!std::filesystem::is_directory(folder, ec)) {
        if (!ec) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        return false;
    }
    return true;
}

} // namespace

bool replaceFileAtomically(const std::string &path, std::string_view contents, std::string *error,
                           const FileProtection &protection) {
    std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        // A bare file name has no parent path and belongs to the current folder.
        folder = ".";
    }
    std::error_code ec;
    if (protection.folderMode) {
        createFolders(folder, *protection.folderMode, ec);
    } else {
        std::filesystem::create_directories(folder, ec);
    }
    if (ec) {
        return fail(error, "cannot create " + folder.string(), ec.value());
    }

    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // d/a.txt the template is d/.a.txt.XXXXXX, and mkostemp fills in the last six characters.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(error, "cannot create a temporary file in " + folder.string(), errno);
    }
    // mkostemp creates 0600; the mode asked for is set exactly, whatever the umask.
    ::fchmod(fd, protection.fileMode);
    // The data is synced before the rename; otherwise a crash could leave the new name pointing at
    // incomplete contents.
    if (!writeAll(fd, contents) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, "cannot write " + temporary, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        return fail(error, "cannot write " + temporary, err);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        return fail(error, "cannot rename " + temporary + " to " + path, err);
    }
    // Make the rename itself durable.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<std::string> moveAside(const std::string &path, const std::string &suffix, std::string *error) {
    // For path a and suffix .old the names tried are a.old, a.old.1 and so on up to a.old.9999.
    for (int number = 0; number <= kMaxAsideNumber; ++number) {
        const std::string aside = path + suffix + (number == 0 ? "" : "." + std::to_string(number));
        const int err = renameNoReplace(path, aside);
        if (err == 0) {
            return aside;
        }
        // Only a taken name is worth another try; a different error would not be cured by a new
        // number.
        if (err != EEXIST) {
            fail(error, "cannot move " + path + " to " + aside, err);
            return std::nullopt;
        }
    }
    if (error) {
        *error = "cannot move " + path + " aside: " + path + suffix + " up to ." + std::to_string(kMaxAsideNumber) +
                 " all exist";
    }
    return std::nullopt;
}

} // namespace platform

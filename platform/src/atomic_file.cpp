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

bool fail(std::string *error, const std::string &what, int err) {
    if (error) {
        *error = what + ": " + std::strerror(err);
    }
    return false;
}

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

} // namespace

bool replaceFileAtomically(const std::string &path, std::string_view contents, std::string *error) {
    std::filesystem::path target(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return fail(error, "cannot create " + folder.string(), ec.value());
    }

    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(error, "cannot create a temporary file in " + folder.string(), errno);
    }
    // mkostemp creates 0600; the files we replace are ordinary readable files.
    ::fchmod(fd, 0644);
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
    for (int number = 0; number <= kMaxAsideNumber; ++number) {
        const std::string aside = path + suffix + (number == 0 ? "" : "." + std::to_string(number));
        const int err = renameNoReplace(path, aside);
        if (err == 0) {
            return aside;
        }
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

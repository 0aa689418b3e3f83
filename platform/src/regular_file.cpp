/*
 * Reads a whole file into memory, or tells its size, and accepts nothing but regular files. The
 * path is opened first and the checks are made on the descriptor, so they concern the very file
 * that is read even if the path changes meanwhile. Both public functions that take a path go
 * through OpenFile, whose constructor reports by a status. The owner and mode recorded on the way
 * let untrustedFileReason judge the result afterwards.
 */
#include "platform/regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Words for the error text in OpenFile. Symbolic links need no case, since open follows them and
// fstat describes the target.
const char *kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a file";
}

// An open regular file, closed when it goes.
class OpenFile {
public:
    // Sets the status on each path, so callers may pass an uninitialized one. After a failure no
    // descriptor is held.
    OpenFile(const std::string &path, RegularFileRead::Status &status, std::string &error) {
        // Non-blocking, so that opening a FIFO with no writer returns at once.
        fFd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fFd < 0) {
            status = errno == ENOENT ? RegularFileRead::Status::Missing : RegularFileRead::Status::Unreadable;
            error = std::strerror(errno);
            return;
        }
        if (::fstat(fFd, &fStat) != 0) {
            status = RegularFileRead::Status::Unreadable;
            // Taken before close(), which may change errno.
            error = std::strerror(errno);
            close();
            return;
        }
        if (!S_ISREG(fStat.st_mode)) {
            status = RegularFileRead::Status::Unreadable;
            error = std::string("not a regular file but ") + kindOf(fStat.st_mode);
            close();
            return;
        }
        status = RegularFileRead::Status::Ok;
    }
    ~OpenFile() { close(); }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    int fd() const { return fFd; }
    // The size when the file was opened; a read may find more or less.
    uint64_t size() const { return static_cast<uint64_t>(fStat.st_size); }
    uint32_t owner() const { return static_cast<uint32_t>(fStat.st_uid); }
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    uint32_t mode() const { return static_cast<uint32_t>(fStat.st_mode & 07777); }

private:
    void close() {
        if (fFd >= 0) {
            ::close(fFd);
            // Keeps the destructor from closing the same number again, which by then may belong to
            // another file.
            fFd = -1;
        }
    }

    int fFd = -1;
    struct stat fStat {};
};

} // namespace

// Returns nullopt if there is no objection. Mode 0664 has the group's write bit (0664 & 0022 is
// 0020) and is named as "664", while 0644 passes.
std::optional<std::string> untrustedFileReason(const RegularFileRead &read, uint32_t ownUid) {
    if (read.owner != 0 && read.owner != ownUid) {
        return "is owned by uid " + std::to_string(read.owner) + ", not root or " + std::to_string(ownUid);
    }
    if ((read.mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", read.mode & 07777);
        return std::string("is writable by group or others (mode ") + mode + ")";
    }
    return std::nullopt;
}

// The bytes are empty after each failure, but owner and mode are also set when the file is too
// large. A file of exactly maxSize bytes is accepted.
RegularFileRead readRegularFile(const std::string &path, uint64_t maxSize) {
    RegularFileRead result;
    OpenFile file(path, result.status, result.error);
    if (result.status != RegularFileRead::Status::Ok) {
        return result;
    }
    result.owner = file.owner();
    result.mode = file.mode();
    if (file.size() > maxSize) {
        result.status = RegularFileRead::Status::TooLarge;
        result.error = "holds " + std::to_string(file.size()) + " bytes, more than " + std::to_string(maxSize);
        return result;
    }
    char buf[16384];
    // Reads up to the end of the file and not up to the reported size, which may be out of date.
    for (;;) {
        const ssize_t n = ::read(file.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.status = RegularFileRead::Status::Unreadable;
            result.error = std::strerror(errno);
            result.bytes.clear();
            return result;
        }
        if (n == 0) {
            return result;
        }
        result.bytes.append(buf, static_cast<size_t>(n));
        // The file may grow while it is read.
        if (result.bytes.size() > maxSize) {
            result.status = RegularFileRead::Status::TooLarge;
            result.error = "grew past " + std::to_string(maxSize) + " bytes while it was read";
            result.bytes.clear();
            return result;
        }
    }
}

// Opens the file like a read would, so it fails for the same missing or unsuitable paths, but
// applies no limit. The error pointer may be null.
std::optional<uint64_t> regularFileSize(const std::string &path, std::string *error) {
    RegularFileRead::Status status;
    std::string why;
    OpenFile file(path, status, why);
    if (status != RegularFileRead::Status::Ok) {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    }
    return file.size();
}

} // namespace platform

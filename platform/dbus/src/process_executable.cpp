/*
 * Turns a process identifier into the path of its executable, provided the process's /proc folder
 * is owned by the expected uid. The folder is opened once, and both the owner check and the link
 * read go through that descriptor. Each failure returns an empty string and, when the caller
 * passed `why`, puts the reason there; success leaves `why` as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc_dbus.h"

namespace platform::ipc {

std::string executableOfProcess(int32_t pid, uint32_t uid, std::string *why) {
    auto fail = [why](std::string reason) {
        if (why) {
            *why = std::move(reason);
        }
        return std::string();
    };
    if (pid <= 0) {
        return fail("no process identifier");
    }
    // The folder's descriptor stays with this one process: the owner and the link are read of
    // the same process, even if the pid is taken again meanwhile.
    const std::string folder = "/proc/" + std::to_string(pid);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(folder + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close may change errno, so the value is kept before the descriptor is released.
        const int error = errno;
        ::close(fd);
        return fail(folder + ": " + std::strerror(error));
    }
    if (info.st_uid != uid) {
        ::close(fd);
        return fail("process " + std::to_string(pid) + " belongs to uid " + std::to_string(info.st_uid) +
                    ", not to the caller's uid " + std::to_string(uid));
    }
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(fd, "exe", target.data(), target.size());
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(folder + "/exe: " + std::strerror(error));
        }
        // readlinkat cuts a long link without saying so, so a result that fills the buffer may be
        // incomplete: 255 bytes of 256 are accepted, while 256 of 256 lead to another read with
        // 512.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        if (target.size() >= 65536) {
            ::close(fd);
            return fail(folder + "/exe: the link is too long");
        }
        target.resize(target.size() * 2);
    }
    ::close(fd);
    return target;
}

} // namespace platform::ipc

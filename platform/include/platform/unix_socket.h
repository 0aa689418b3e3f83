// Unix-domain stream sockets at paths, for services of one machine. A listening socket is made
// so that only its own user (and root) can connect, and replaces only a socket whose server has
// ended: anything else at the path is left alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

// A file descriptor that is closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fFd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fFd; }
    explicit operator bool() const { return fFd >= 0; }
    int release() {
        const int fd = fFd;
        fFd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fFd = -1;
};

namespace unix_socket {

// A non-blocking listening socket at the path. Missing parent folders are made (0755) and the
// socket file is 0600. A socket left by a server that has ended is replaced; a socket someone
// still serves, or anything that is not a socket, is refused with `error` saying so.
std::optional<UniqueFd> listen(const std::string &path, std::string *error = nullptr);

// A non-blocking socket connected to the path within the timeout.
std::optional<UniqueFd> connect(const std::string &path, std::chrono::nanoseconds timeout,
                                std::string *error = nullptr);

// The listener's next connection, non-blocking; nothing (errno says why: EAGAIN when none is
// waiting) otherwise.
std::optional<UniqueFd> accept(int listener);

// The user the peer of a connected socket runs as.
std::optional<uid_t> peerUid(int fd);
// Whether that user is root or this process's own user.
bool isTrustedPeer(int fd);

} // namespace unix_socket
} // namespace platform

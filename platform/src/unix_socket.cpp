/*
 * Sets up local stream sockets for servers and clients and reads the identity of the process at
 * the other end. A server first probes the path to learn whether someone answers there, then binds
 * under a temporary name and renames it into place. A client retries for as long as the server is
 * merely busy. Descriptors travel in UniqueFd, so early returns close them, and failures are told
 * through an optional error string.
 */
#include "platform/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

// Closes the descriptor held so far before taking the new one, so fd must not be the one already
// held. A negative value means none.
void UniqueFd::reset(int fd) {
    if (fFd >= 0) {
        ::close(fFd);
    }
    fFd = fd;
}

namespace unix_socket {
namespace {

using Clock = std::chrono::steady_clock;

// Returns false so that a failing function can set the text and return in one statement. The error
// pointer may be null.
bool setError(std::string *error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
    return false;
}

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool addressOf(const std::string &path, sockaddr_un &address, socklen_t &length, std::string *error) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a byte too. On Linux sun_path has 108 bytes, so a path of 107
    // fits and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return setError(error, "the socket path is empty or longer than " +
                                   std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

UniqueFd newSocket() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// Whether a server answers at the path (a refused connection is a socket nobody serves).
enum class Presence { Absent, Stale, Served, Other };

Presence presenceAt(const std::string &path) {
    // lstat does not follow links, so a symbolic link at the path counts as Other even when it
    // points to a socket.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Presence::Absent : Presence::Other;
    }
    if (!S_ISSOCK(st.st_mode)) {
        return Presence::Other;
    }
    sockaddr_un address;
    socklen_t length = 0;
    UniqueFd probe = newSocket();
    if (!probe || !addressOf(path, address, length, nullptr)) {
        return Presence::Other;
    }
    // Success must be tested first, because errno means something only after a failure. EAGAIN
    // comes from a full backlog, which also proves that a server is there.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0 || errno == EAGAIN ||
        errno == EINPROGRESS) {
        return Presence::Served;
    }
    return errno == ECONNREFUSED ? Presence::Stale : Presence::Other;
}

} // namespace

std::optional<UniqueFd> listen(const std::string &path, std::string *error) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!addressOf(path, address, length, error)) {
        return std::nullopt;
    }
    // Only an absent path or a dead socket may be taken over; a live server or another kind of
    // file is left alone.
    switch (presenceAt(path)) {
    case Presence::Served:
        setError(error, path + " is served by another process");
        return std::nullopt;
    case Presence::Other:
        setError(error, path + " exists and is not a socket left by an ended server");
        return std::nullopt;
    case Presence::Absent:
    case Presence::Stale:
        break;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) {
        setError(error, "cannot make the socket's folder: " + ec.message());
        return std::nullopt;
    }
    // Bound under a temporary name, restricted, then renamed into place: the socket is never
    // reachable with a wider mode, and a stale one is replaced in one step.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".new";
    sockaddr_un temporaryAddress;
    socklen_t temporaryLength = 0;
    // The longer temporary name has to fit as well. With process id 4321 it adds 9 bytes, so a
    // path of 100 bytes is valid itself but fails here at 109.
    if (!addressOf(temporary, temporaryAddress, temporaryLength, error)) {
        return std::nullopt;
    }
    UniqueFd fd = newSocket();
    if (!fd) {
        setError(error, errnoText("socket"));
        return std::nullopt;
    }
    ::unlink(temporary.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&temporaryAddress), temporaryLength) != 0) {
        setError(error, errnoText("bind"));
        return std::nullopt;
    }
    // The rename comes last, so by the time clients can find the socket under its real name it is
    // already restricted and listening.
    if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        // The text is built before the unlink below, which could overwrite errno.
        setError(error, errnoText("listen"));
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return fd;
}

std::optional<UniqueFd> connect(const std::string &path, std::chrono::nanoseconds timeout, std::string *error) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!addressOf(path, address, length, error)) {
        return std::nullopt;
    }
    // The deadline is looked at only after a failed attempt, so a zero timeout still gets one try.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        UniqueFd fd = newSocket();
        if (!fd) {
            setError(error, errnoText("socket"));
            return std::nullopt;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) == 0) {
            return fd;
        }
        // A full backlog: the server is there but busy; try again until the deadline.
        if (errno != EAGAIN || Clock::now() >= deadline) {
            setError(error, errno == EAGAIN ? "timed out connecting to " + path : errnoText("connect"));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// An empty result covers both a failure and, on a non-blocking listener, no waiting client. The
// accepted socket is made non-blocking and close-on-exec here because accept4 does not take these
// flags from the listener.
std::optional<UniqueFd> accept(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    return UniqueFd(fd);
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// True for root and for this process's own real user. If the credentials cannot be read, the
// answer is false.
bool isTrustedPeer(int fd) {
    const auto uid = peerUid(fd);
    return uid && (*uid == 0 || *uid == ::getuid());
}

} // namespace unix_socket
} // namespace platform

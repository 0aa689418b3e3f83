// The plug-in server's request reader over a socket that carries arbitrary bytes, then ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    // What does not fit the socket's buffer is left out, as a peer that stopped sending.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    std::string error;
    auto request = platform::plugin::readRequest(fds[1], std::chrono::milliseconds(50), &error);
    if (!request && error.empty()) {
        std::abort();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}

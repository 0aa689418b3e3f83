// The message readers of the interprocess messaging (with the check-in it carries) and of the
// remote messaging, over a socket that carries the input, then ends. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/brantle.h"
#include "platform/rqm.h"
#include "platform/rqm_remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    // What does not fit the socket's buffer is left out, as a peer that stopped sending.
    size_t sent = 1;
    while (sent < size) {
        const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    const auto timeout = std::chrono::milliseconds(50);
    if (data[0] % 2 == 0) {
        platform::rqm::Message message;
        while (platform::rqm::readMessage(fds[1], message, timeout) == platform::rqm::ReadStatus::Ok) {
            std::optional<platform::brantle::CheckInInfo> info;
            if (platform::brantle::copyCheckInInfo(message, info) == 0) {
                std::abort(); // no descriptor travels here
            }
        }
    } else {
        platform::Dictionary dictionary;
        while (platform::rqm::remote::readFrame(fds[1], dictionary, timeout) == platform::rqm::remote::ReadStatus::Ok) {
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}

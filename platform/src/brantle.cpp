/*
 * Hands a descriptor to a named service and wraps received stream sockets for non-blocking byte
 * traffic. checkIn sends a small dictionary together with one descriptor; at the receiving end
 * copyCheckInInfo turns such a message into a CheckInInfo. secureCheckIn then takes the connection
 * entry from a map of these and returns a Connection over its own duplicate of the socket.
 */
#include "platform/brantle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::brantle {
namespace {

class SocketConnection : public Connection {
public:
    explicit SocketConnection(UniqueFd fd) : fFd(std::move(fd)) {}

    int socket() const override { return fFd.get(); }

    // Returns how many bytes the kernel took, which can be fewer than count, so the caller has to
    // send the rest itself; 0 also stands for a full socket buffer and -1 for failure.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    long send(const uint8_t *bytes, size_t count) override {
        for (;;) {
            const ssize_t n = ::send(fFd.get(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                return static_cast<long>(n);
            }
            if (errno == EINTR) {
                continue;
            }
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
    }

    long receive(uint8_t *buffer, size_t count) override {
        for (;;) {
            const ssize_t n = ::recv(fFd.get(), buffer, count, MSG_DONTWAIT);
            if (n > 0) {
                return static_cast<long>(n);
            }
            // On a stream socket 0 is the end of the stream, never "nothing yet".
            if (n == 0) {
                return -1;
            }
            if (errno == EINTR) {
                continue;
            }
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
    }

    void disconnect() override { fFd.reset(); }

private:
    UniqueFd fFd;
};

} // namespace

Connection::~Connection() = default;

// Needs a dictionary under the key and exactly one descriptor; otherwise both arguments stay as
// they were. On success the descriptor moves into info and the emptied slot is dropped from the
// message.
int copyCheckInInfo(rqm::Message &message, std::optional<CheckInInfo> &info) {
    const auto it = message.dictionary.find(kCheckInInfoKey);
    if (it == message.dictionary.end() || !it->second.dictionary() || message.descriptors.size() != 1) {
        return -1;
    }
    info = CheckInInfo{*it->second.dictionary(), std::make_shared<UniqueFd>(std::move(message.descriptors.front()))};
    message.descriptors.clear();
    return 0;
}

std::shared_ptr<Connection> socketConnection(UniqueFd fd) {
    // Reading the flags first keeps the ones already set. They belong to the open socket, not to
    // the descriptor, so duplicates of it become non-blocking too.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
        return nullptr;
    }
    return std::make_shared<SocketConnection>(std::move(fd));
}

int secureCheckIn(const std::map<std::string, CheckInInfo> &info, uint32_t flags,
                  std::shared_ptr<Connection> &connection) {
    (void)flags;
    // The result tells the stages apart: -2 for no usable entry, -3 for something other than a
    // stream socket, -4 when the duplicate cannot be made or prepared.
    const auto it = info.find(kCheckInConnectionInfoKey);
    if (it == info.end() || !it->second.descriptor || !*it->second.descriptor) {
        return -2;
    }
    struct stat st {};
    int type = 0;
    socklen_t length = sizeof type;
    const int fd = it->second.descriptor->get();
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM) {
        return -3;
    }
    // Starting at 3 keeps the duplicate off the standard streams. The map's descriptor is left
    // open.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) {
        return -4;
    }
    connection = socketConnection(std::move(own));
    return connection ? 0 : -4;
}

bool checkIn(const std::string &service, int fd, std::chrono::nanoseconds timeout, std::string *error) {
    auto link = rqm::connectService(service, timeout, error);
    if (!link) {
        return false;
    }
    // Has the form copyCheckInInfo demands: a dictionary under this key and a single descriptor.
    const Dictionary message{{kCheckInInfoKey, Value(Dictionary{{"Version", Value(1)}})}};
    const int descriptors[1] = {fd};
    return rqm::sendMessage(link->get(), message, descriptors, timeout, error);
}

} // namespace platform::brantle

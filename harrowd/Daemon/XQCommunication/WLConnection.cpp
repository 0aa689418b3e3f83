/*
 * Listens on a TCP port for a service and hands each accepted connection to a handler on the
 * caller's queue. Setup runs on the calling thread and then starts a listening thread, which polls
 * the socket together with an eventfd. Stopping signals that eventfd and joins the thread.
 * Accepted connections are tracked weakly, so they count against the limit only while something
 * else keeps them alive.
 */
#include "WLConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WLLog.h"

namespace harrowd {

uint16_t WLConnection::portForServiceName(const std::string &serviceName) {
    static const struct {
        const char *name;
        uint16_t port;
    } kPorts[] = {
        {"com.quenta.calvod.messaging", 62079},
        {"com.quenta.calvod.file_transfer", 62080},
        {"com.quenta.calvod.sellan", 62081},
    };
    for (const auto &entry : kPorts) {
        if (serviceName == entry.name) {
            return entry.port;
        }
    }
    // For an unlisted name without a port option, 0 reaches bind, and the system picks a free
    // port.
    return 0;
}

WLHostConnection::WLHostConnection(ListenOptions options) : fOptions(std::move(options)) {}

WLHostConnection::~WLHostConnection() { stop(); }

bool WLHostConnection::acceptConnectionsForService(const std::string &serviceName,
                                                   std::shared_ptr<platform::DispatchQueue> queue,
                                                   RemoteConnectionHandler handler) {
    fQueue = std::move(queue);
    fHandler = std::move(handler);
    // Non-blocking, so that accept returns at once if the client has gone between the poll and the
    // call. Until the move into fSocket, an early return closes the descriptor.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        WL_LOG(4, "ERROR opening socket");
        return false;
    }
    // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fOptions.port.value_or(portForServiceName(serviceName)));
    if (::inet_pton(AF_INET, fOptions.bindAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        WL_LOG(4, "ERROR on binding");
        return false;
    }
    if (::listen(fd.get(), 5) != 0) {
        WL_LOG(4, "ERROR on listen");
        return false;
    }
    // Reads the address back, as the real port is known only after bind when 0 was requested.
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    fPort = ntohs(address.sin_port);
    fSocket = std::move(fd);
    // Created before the thread starts, because listen copies both descriptors into its poll set
    // at once.
    fStop = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fListening = std::thread([this] { listen(); });
    return true;
}

void WLHostConnection::stop() {
    // Nothing reads the eventfd, so it stays readable and the signal is not lost if the thread is
    // busy. A second call, such as the destructor's after an explicit stop, finds no thread left
    // to join.
    if (fStop) {
        const uint64_t one = 1;
        (void)::write(fStop.get(), &one, sizeof one);
    }
    if (fListening.joinable()) {
        fListening.join();
    }
}

size_t WLHostConnection::openConnections() {
    // Expired entries are dropped before counting, which also keeps the list from growing with
    // closed connections.
    std::erase_if(fConnections, [](const auto &weak) { return weak.expired(); });
    return fConnections.size();
}

void WLHostConnection::listen() {
    pollfd fds[2] = {{fSocket.get(), POLLIN, 0}, {fStop.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            WL_LOG(4, "ERROR on accept");
            ::poll(&fds[1], 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(fOptions.acceptBackoff).count()));
        }
        // Tested before the socket, so a stop wins over a client that is waiting at the same time.
        if (fds[1].revents) {
            return;
        }
        if (!fds[0].revents) {
            continue;
        }
        platform::UniqueFd client(::accept4(fSocket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // These errors mean that no client is there after all, so the loop polls again without
            // a pause.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                WL_LOG(4, "ERROR on accept");
                // Waits out a failure such as a full descriptor table instead of spinning on it.
                pollfd stop{fStop.get(), POLLIN, 0};
                ::poll(&stop, 1,
                       static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(fOptions.acceptBackoff).count()));
            }
            continue;
        }
        WL_LOG(2, "Received connection from host.");
        // The client is accepted first and then closed as its UniqueFd leaves scope, so a refused
        // host sees the connection end instead of waiting in the backlog.
        if (openConnections() >= fOptions.maxConnections) {
            WL_LOG(4, "Refused a connection from host: %lu connections are open",
                   static_cast<unsigned long>(fOptions.maxConnections));
            continue;
        }
        // Read before the move, which leaves client without its descriptor; the log line needs the
        // number.
        const int descriptor = client.get();
        auto connection = platform::rqm::remote::Connection::create(std::move(client), fQueue, fOptions.remote);
        if (!connection) {
            WL_LOG(4, "Cannot create rqm remote connection.");
            continue;
        }
        WL_LOG(2, "Created rqm remote connection 0x%lx from socket: %d",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection.get())), descriptor);
        fConnections.push_back(connection);
        // The block holds its own copy of the handler and a strong reference to the connection.
        // That keeps the connection alive until the handler has run, and the block needs nothing
        // from this object.
        fQueue->async([handler = fHandler, connection] {
            if (handler) {
                WL_LOG(2, "Invoke handler to process new connection.");
                handler(connection);
            } else {
                WL_LOG(2, "No handler for remote connection.");
            }
        });
    }
}

} // namespace harrowd

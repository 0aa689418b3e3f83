// The TCP side of the remote front end: the port of each service name, and the listener that
// turns every accepted socket into a remote messaging connection (platform/rqm_remote.h).
//
// It binds the loopback address unless told otherwise, serves at most a fixed number of
// connections at once (a further one is closed and logged), and backs off after a failed accept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/rqm_remote.h"
#include "platform/unix_socket.h"

namespace harrowd {

class WLConnection {
public:
    // 62079, 62080 and 62081 for the three services; 0 for any other text.
    static uint16_t portForServiceName(const std::string &serviceName);
};

using RemoteConnectionHandler = std::function<void(const std::shared_ptr<platform::rqm::remote::Connection> &)>;

struct ListenOptions {
    std::string bindAddress = "127.0.0.1";
    // The service's port without one; 0 for any free port.
    std::optional<uint16_t> port;
    size_t maxConnections = 8;
    platform::rqm::remote::Options remote;
    std::chrono::nanoseconds acceptBackoff = std::chrono::milliseconds(100);
};

class WLHostConnection : public WLConnection {
public:
    explicit WLHostConnection(ListenOptions options = {});
    ~WLHostConnection();
    WLHostConnection(const WLHostConnection &) = delete;
    WLHostConnection &operator=(const WLHostConnection &) = delete;

    // Opens the listening socket (a failed step is logged and gives false), then accepts on a
    // thread of its own; each connection is handed to the handler on the queue.
    bool acceptConnectionsForService(const std::string &serviceName, std::shared_ptr<platform::DispatchQueue> queue,
                                     RemoteConnectionHandler handler);
    // The port bound; 0 before.
    uint16_t port() const { return fPort; }
    // Ends the accept loop (the connections live on with their owners).
    void stop();

    const std::shared_ptr<platform::DispatchQueue> &queue() const { return fQueue; }

private:
    void listen();
    size_t openConnections();

    ListenOptions fOptions;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    RemoteConnectionHandler fHandler;
    platform::UniqueFd fSocket;
    platform::UniqueFd fStop;
    std::atomic<uint16_t> fPort{0};
    std::thread fListening;
    std::vector<std::weak_ptr<platform::rqm::remote::Connection>> fConnections;
};

} // namespace harrowd

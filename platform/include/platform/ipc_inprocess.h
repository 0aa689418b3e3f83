// The in-process backend of ipc.h, for unit tests: services and clients in one process.
//
// Every call is copied and delivered in order on the receiving end's queue. A client end without
// a queue holds what it receives until the test takes it (takePending), so a test decides when
// messages are taken; a send barrier runs once everything sent before it was taken. The service's
// delegate is asked to accept when the client end is first resumed, on the resuming thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/ipc.h"

namespace platform::ipc {

class InProcessConnection : public Connection {
public:
    ~InProcessConnection() override;

    // Messages waiting at this end: held ones, or ones not yet run by its queue.
    virtual size_t pendingCount() const = 0;
    // Without a queue: runs up to `max` held messages on the calling thread, and the barriers
    // they reach. Returns how many messages ran.
    virtual size_t takePending(size_t max = static_cast<size_t>(-1)) = 0;
    // Runs both ends' interruption handlers; the connection stays usable.
    virtual void interrupt() = 0;
    virtual bool isValid() const = 0;
};

class InProcessBus : public Backend, public std::enable_shared_from_this<InProcessBus> {
public:
    static std::shared_ptr<InProcessBus> create();
    ~InProcessBus() override;

    std::shared_ptr<Listener> listenerForService(const std::string &serviceName) override;
    // A client's end of a new connection; the service sees the given identity and entitlements.
    // Destroying the client end invalidates the connection, as a client leaving does.
    std::shared_ptr<InProcessConnection> connect(const std::string &serviceName, Credentials credentials,
                                                 Dictionary entitlements);

    struct State;

private:
    InProcessBus();
    std::shared_ptr<State> fState;
};

} // namespace platform::ipc

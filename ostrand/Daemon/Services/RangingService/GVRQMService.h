#pragma once
// The connection side every proxy-holding service shares (ranging, beacon, aided, companion):
// the entitlement check, a client proxy per accepted connection kept in `rqmSessions`, the
// connection's interfaces, queue and handlers, and the teardown that terminates and forgets the
// proxy when the connection is interrupted or invalidated.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "GVService.h"
#include "platform/dispatch.h"

class GVRQMService : public GVService, public std::enable_shared_from_this<GVRQMService> {
public:
    // What tells one service's connection side from another's.
    struct Traits {
        std::string className;   // in "[<class>] shouldAcceptNewConnection"
        std::string serviceName; // what ipcServiceName returns
        // Empty: every client is accepted, without a check.
        std::string entitlement;
        // Logged at debug level with the pid once the client may connect.
        std::string acceptLine;
        // Logged at default level with the process name and pid at teardown.
        std::string teardownLine;
        // Whether the handlers keep the proxy alive until the connection drops them.
        bool handlersHoldProxyStrongly = true;
    };

    // The queue is required ("Invalid parameter: queue must not be null").
    GVRQMService(Traits traits, std::shared_ptr<platform::DispatchQueue> queue);

    std::string ipcServiceName() const override { return fTraits.serviceName; }
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override;
    // True for a service that asks for no entitlement.
    bool validateClientEntitlements(const platform::ipc::Connection &connection) const;
    // Terminates the proxy and forgets it; the proxy is required.
    void handleRQMDisconnection(const std::shared_ptr<GVClientProxy> &proxy);

    const std::shared_ptr<platform::DispatchQueue> &queue() const { return fQueue; }
    // The live connections' proxies.
    std::set<std::shared_ptr<GVClientProxy>> rqmSessions() const;

protected:
    // The proxy of a new connection whose messages arrive on `queue`.
    virtual std::shared_ptr<GVClientProxy> makeClientProxy(const std::shared_ptr<platform::ipc::Connection> &connection,
                                                           const std::shared_ptr<platform::DispatchQueue> &queue) = 0;
    // What the daemon calls on the client; built anew for each connection.
    virtual std::shared_ptr<const platform::ipc::Interface> makeRemoteObjectInterface() = 0;
    // What the proxy exports.
    virtual std::shared_ptr<const platform::ipc::Interface> exportedInterface() = 0;

private:
    void installHandlers(platform::ipc::Connection &connection, const std::shared_ptr<GVClientProxy> &proxy);

    const Traits fTraits;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    // Changed by the accept path (listener context) and by teardowns (the connections' queue).
    mutable std::mutex fSessionsMutex;
    std::set<std::shared_ptr<GVClientProxy>> fRqmSessions;
};

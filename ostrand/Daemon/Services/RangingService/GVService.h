#pragma once
// What the services manager knows of a service, and what a service knows of its per-connection
// client proxies.

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc.h"
#include "platform/value.h"

class GVService {
public:
    virtual ~GVService() = default;
    // The constant name the service is reached under.
    virtual std::string ipcServiceName() const = 0;
    // Configures and resumes the connection and returns true, or returns false to refuse it.
    virtual bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) = 0;
};

// The daemon's object of one client connection, exported on it.
class GVClientProxy : public virtual platform::ipc::Object {
public:
    virtual void activate() = 0;
    // Ends the client's use of the ranging manager; may be called more than once.
    virtual void terminate() = 0;
    // What the client sent with connectWithClientInfo, nothing before that.
    virtual std::optional<platform::Dictionary> clientInfo() const = 0;
};

// The entitlement check of every service that asks for one: the value must be a number that
// reads true; absent, a string, an array or a false number refuse.
bool GVValidateClientEntitlement(const platform::ipc::Connection &connection, const std::string &entitlement);

// How a connection shows in log lines: its service, and the caller as the transport reports it.
std::string GVConnectionDescription(const platform::ipc::Connection &connection);

// Follows a proxy's "RQM connection created" line, which repeats what the client says of itself:
// "<prefix>: RQM connection credentials. pid: %d, uid: %u, executable: %s" as the transport
// reports them. Nothing when the connection has gone.
void GVLogConnectionCredentials(const char *prefix, const std::shared_ptr<platform::ipc::Connection> &connection);

// The entitlement of the ranging, beacon and companion services.
inline constexpr const char *kGVRQMEntitlement = "com.quenta.ostrand.rqm";

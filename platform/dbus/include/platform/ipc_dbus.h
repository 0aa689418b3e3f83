// The D-Bus backend of ipc.h.
//
// Each listener opens a bus connection of its own that owns the service's name and exports its
// object at the name with "/" for "." . A connection of ipc.h is (service, sender's unique
// name): it is made at the sender's first call, when the listener's delegate is asked on the
// listener's own queue, with the credentials the bus daemon reports and the entitlements the
// entitlements file grants them. A refusal answers the held calls with
// org.freedesktop.DBus.Error.AccessDenied and keeps nothing. Calls are decoded on the bus
// thread, then delivered in order and answered on the connection's queue. Calls to the peer are
// no-reply calls to the object it exports at the service's path; a send barrier is an
// asynchronous org.freedesktop.DBus.Peer.Ping whose answer runs the block. The sender's name
// leaving the bus invalidates its connection; there is no interruption. After the service
// invalidates a connection, the sender's calls are answered with kBusErrorConnectionInvalid
// until it calls a member that opens a connection (the protocol's connect call).
//
// A protocol travels on the bus when its ipc::Protocol object also implements DBusProtocol:
// the service side registers the members on the service's object and routes each decoded call;
// the caller side makes an object implementing the protocol that sends to the peer.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ipc.h"

namespace platform::ipc {

struct BusAddress {
    enum class Kind { Session, System, Address };
    Kind kind = Kind::Session;
    std::string address;

    static BusAddress session() { return {Kind::Session, {}}; }
    static BusAddress system() { return {Kind::System, {}}; }
    static BusAddress at(std::string address) { return {Kind::Address, std::move(address)}; }
    // "session", "system", or a bus address such as "unix:path=/run/ostrand/bus".
    static BusAddress parse(const std::string &text);
};

// A new connection to the bus; throws sdbus::Error when it cannot be reached.
std::unique_ptr<sdbus::IConnection> openBusConnection(const BusAddress &address);

// The object path of a service: its name with "/" for ".".
std::string busObjectPath(const std::string &serviceName);

// Bus errors the backend answers with.
inline constexpr const char *kBusErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char *kBusErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char *kBusErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char *kBusErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char *kBusErrorConnectionInvalid = "com.quenta.ostrand.ipc.ConnectionInvalid";

// The executable of a process, from /proc/<pid>/exe; empty, with the reason in `why`, when it
// cannot be read or the process does not belong to `uid` (its pid was taken by another
// process since the bus reported it).
std::string executableOfProcess(int32_t pid, uint32_t uid, std::string *why = nullptr);

// Where a call is answered: a refusal or a drop needs no knowledge of the member's reply.
class DBusAnswer {
public:
    virtual ~DBusAnswer() = default;
    // Answers once with a bus error; later answers are ignored.
    virtual void fail(const std::string &name, const std::string &message) = 0;
};

// A member's pending reply. It keeps the bus connection alive until it is answered; dropped
// unanswered, it answers kBusErrorFailed, so that no caller waits for its timeout.
template <class... R> class DBusReply final : public DBusAnswer {
public:
    DBusReply(sdbus::Result<R...> &&result, std::shared_ptr<void> keepAlive)
        : fKeepAlive(std::move(keepAlive)), fResult(std::move(result)) {}
    ~DBusReply() override { fail(kBusErrorFailed, "The service dropped the call unanswered."); }
    DBusReply(const DBusReply &) = delete;
    DBusReply &operator=(const DBusReply &) = delete;

    void answer(const R &...values) {
        if (!fAnswered.exchange(true)) {
            try {
                fResult.returnResults(values...);
            } catch (const std::exception &) {
                // The caller is gone or the bus closed: nobody is left to tell.
            }
        }
    }
    void fail(const std::string &name, const std::string &message) override {
        if (!fAnswered.exchange(true)) {
            try {
                fResult.returnError(sdbus::Error(name, message));
            } catch (const std::exception &) {
            }
        }
    }

private:
    // Declared first so that it goes last: the call's message needs the connection.
    std::shared_ptr<void> fKeepAlive;
    sdbus::Result<R...> fResult;
    std::atomic<bool> fAnswered{false};
};

// One decoded call, as a member's handler hands it to the router.
struct DBusCall {
    std::string selector;
    // Runs at delivery against the connection's exported interface; a refusal answers
    // kBusErrorInvalidArgs.
    Link::Check check;
    // Runs on the connection's queue with its exported object.
    std::function<void(Object &)> invoke;
    // Answered when the call is refused or dropped, and by `invoke` otherwise.
    std::shared_ptr<DBusAnswer> answer;
};

// What a service's members see of the backend, on the bus thread.
class DBusRouter {
public:
    virtual ~DBusRouter() = default;
    // Hands the call being processed to its sender's connection, making it (and asking the
    // delegate) at the sender's first call. `opensConnection`: the member opens a new
    // connection after the service invalidated the sender's last one.
    virtual void route(DBusCall call, bool opensConnection) = 0;
    // What a pending reply keeps alive.
    virtual std::shared_ptr<void> keepAlive() = 0;
};

// The peer of a connection, as a protocol's bus proxy sees it.
class DBusPeer {
public:
    virtual ~DBusPeer() = default;
    // Runs `send` with a proxy of the peer's object; a connection that is invalid, or a bus
    // failure, goes to the proxy's error handler instead.
    virtual void send(const std::function<void(sdbus::IProxy &)> &send) = 0;
};

// A service side's registration on its object; it goes before the object does.
class DBusExport {
public:
    virtual ~DBusExport() = default;
};

class DBusProtocol {
public:
    virtual ~DBusProtocol() = default;
    // The service side: registers the protocol's members on the object (before its
    // registration is finished); each member's handler decodes and routes. Null when the
    // protocol is not served on the bus.
    virtual std::unique_ptr<DBusExport> exportOn(sdbus::IObject &object, DBusRouter &router) const = 0;
    // The caller side: an object implementing the protocol whose calls go to the peer. Null when
    // the protocol is not called on the bus.
    virtual std::shared_ptr<Object> makeBusProxy(std::shared_ptr<DBusPeer> peer) const = 0;
};

struct DBusBackendOptions {
    BusAddress bus = BusAddress::system();
    // The protocol each service exports, by service name; a listener for another name never
    // owns its name.
    std::map<std::string, std::shared_ptr<const Protocol>> services;
};

class DBusBackend : public Backend {
public:
    static std::shared_ptr<DBusBackend> create(DBusBackendOptions options);
    // A listener owns its name once resumed, and lets it go when invalidated or destroyed.
    std::shared_ptr<Listener> listenerForService(const std::string &serviceName) override;

private:
    explicit DBusBackend(DBusBackendOptions options);
    DBusBackendOptions fOptions;
};

} // namespace platform::ipc

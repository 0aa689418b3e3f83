// Interprocess messaging: listeners on named services, connections with the caller's
// credentials and entitlements, exported objects and remote object proxies, send barriers.
//
// A protocol is a C++ interface deriving from ipc::Object; a connection exports one object that
// implements its exported interface's protocol and hands out proxies that implement the remote
// interface's protocol. Messages are delivered in order on the connection's queue. The backends
// are the in-process one (ipc_inprocess.h), for unit tests, and D-Bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::ipc {

// Base of every object that crosses a connection: exported objects and remote proxies.
class Object {
public:
    virtual ~Object() = default;
};

// Who is on the other end, as the transport reports it (never as the peer says).
struct Credentials {
    int32_t pid = 0;
    uint32_t uid = 0;
    std::string executable;
};

// Errors a connection reports to a remote proxy's error handler.
inline constexpr const char *kErrorDomain = "com.quenta.ostrand.platform.ipc";
enum ConnectionError : int64_t { kConnectionInvalid = 1, kConnectionInterrupted = 2, kNoRemoteInterface = 3 };
ErrorValue connectionError(ConnectionError code);

// Class names of allowed-class lists for the platform's values; protocols add their records'.
namespace classes {
inline constexpr const char *kDictionary = "dictionary";
inline constexpr const char *kArray = "array";
inline constexpr const char *kNumber = "number";
inline constexpr const char *kString = "string";
inline constexpr const char *kData = "data";
inline constexpr const char *kError = "error";
inline constexpr const char *kDate = "date";
inline constexpr const char *kNull = "null";
} // namespace classes

// The class of a value as allowed-class lists name it: every number is "number".
const char *valueClass(const Value &value);

class Link;

// A protocol: its name and how its calls travel through the in-process backend.
class Protocol {
public:
    explicit Protocol(std::string name) : fName(std::move(name)) {}
    virtual ~Protocol() = default;
    const std::string &name() const { return fName; }
    // An object implementing the protocol that hands each call, with copies of its arguments,
    // to the link.
    virtual std::shared_ptr<Object> makeForwarder(std::shared_ptr<Link> link) const = 0;

private:
    std::string fName;
};

// A protocol with the classes that may be decoded at each argument position. A position
// without a list keeps the default of its declared type.
class Interface {
public:
    static std::shared_ptr<Interface> withProtocol(std::shared_ptr<const Protocol> protocol);
    explicit Interface(std::shared_ptr<const Protocol> protocol);

    const Protocol &protocol() const { return *fProtocol; }
    const std::shared_ptr<const Protocol> &protocolPointer() const { return fProtocol; }

    void setClasses(std::vector<std::string> classes, const std::string &selector, unsigned argumentIndex,
                    bool ofReply);
    void setClass(std::string className, const std::string &selector, unsigned argumentIndex, bool ofReply);
    // The list of the position; null where the declared type's default holds.
    const std::vector<std::string> *classes(const std::string &selector, unsigned argumentIndex, bool ofReply) const;
    // Whether the value and everything inside it may be decoded at the position.
    bool allows(const std::string &selector, unsigned argumentIndex, bool ofReply, const Value &value) const;

private:
    std::shared_ptr<const Protocol> fProtocol;
    std::map<std::tuple<std::string, unsigned, bool>, std::vector<std::string>> fClasses;
};

// One direction of a connection, as a protocol's forwarder sees it.
class Link {
public:
    using Check = std::function<bool(const Interface &)>;
    virtual ~Link() = default;
    // Queues a call for the peer's exported object. `check` runs at delivery against the peer's
    // exported interface; a call it refuses is dropped with an error line.
    virtual void call(const std::string &selector, Check check, std::function<void(Object &)> invoke) = 0;
    // Carries a reply back to the side that made the call; `check` runs there against its remote
    // interface.
    virtual void reply(const std::string &selector, Check check, Block deliver) = 0;
};

// Helpers for protocol forwarders.

// Queues a call for the peer's exported object as a P; a peer exporting something else drops it
// with an error line.
template <class P, class F> void forwardCall(Link &link, const std::string &selector, Link::Check check, F invoke) {
    link.call(selector, std::move(check), [selector, invoke = std::move(invoke)](Object &object) {
        if (auto *target = dynamic_cast<P *>(&object)) {
            invoke(*target);
        } else {
            throw std::runtime_error(selector + ": the exported object does not implement the protocol");
        }
    });
}

// A reply block for the peer that carries its arguments, copied, back over the link to the
// caller's reply block.
template <class... A>
std::function<void(A...)> replyOver(const std::shared_ptr<Link> &link, std::string selector,
                                    std::function<void(A...)> reply,
                                    std::function<bool(const Interface &, const std::decay_t<A> &...)> check = {}) {
    return [link, selector = std::move(selector), reply = std::move(reply), check = std::move(check)](A... args) {
        Link::Check checkArgs;
        if (check) {
            checkArgs = [check, args...](const Interface &interface) { return check(interface, args...); };
        }
        link->reply(selector, std::move(checkArgs), [reply, args...] {
            if (reply) {
                reply(args...);
            }
        });
    };
}

using ErrorHandler = std::function<void(const ErrorValue &)>;

class Connection {
public:
    virtual ~Connection() = default;

    virtual const std::string &serviceName() const = 0;
    // The peer's identity as the transport reports it.
    virtual Credentials credentials() const = 0;
    int32_t processIdentifier() const { return credentials().pid; }
    // The peer's value for an entitlement; nothing when it has none.
    virtual std::optional<Value> valueForEntitlement(const std::string &entitlement) const = 0;

    virtual void setExportedInterface(std::shared_ptr<const Interface> interface) = 0;
    // Held until the connection is invalidated.
    virtual void setExportedObject(std::shared_ptr<Object> object) = 0;
    // Null: the peer exports nothing.
    virtual void setRemoteObjectInterface(std::shared_ptr<const Interface> interface) = 0;
    // Where messages, replies and handlers run; without one the backend chooses.
    virtual void setQueue(std::shared_ptr<DispatchQueue> queue) = 0;
    virtual void setInterruptionHandler(Block handler) = 0;
    // Runs once; afterwards the connection drops its handlers and its exported object.
    virtual void setInvalidationHandler(Block handler) = 0;
    virtual void resume() = 0;
    virtual void invalidate() = 0;

    // A proxy implementing the remote interface's protocol, or null when there is none to give;
    // the handler hears of every failure to reach the peer, also during this call.
    virtual std::shared_ptr<Object> remoteObjectProxyWithErrorHandler(ErrorHandler handler) = 0;
    // Runs the block once every message sent before it has been taken by the peer.
    virtual void scheduleSendBarrierBlock(Block block) = 0;

    template <class P> std::shared_ptr<P> remoteObjectProxy(ErrorHandler handler) {
        return std::dynamic_pointer_cast<P>(remoteObjectProxyWithErrorHandler(std::move(handler)));
    }
};

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Configure and resume the connection and return true, or return false to refuse it.
    virtual bool shouldAcceptNewConnection(const std::shared_ptr<Connection> &connection) = 0;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual const std::string &serviceName() const = 0;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<ListenerDelegate> delegate) = 0;
    virtual void resume() = 0;
    virtual void invalidate() = 0;
};

// Where listeners come from: the in-process bus or the D-Bus one.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::shared_ptr<Listener> listenerForService(const std::string &serviceName) = 0;
};

} // namespace platform::ipc

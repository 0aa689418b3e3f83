// Message connections to named system services that carry dictionaries of platform values, with
// no replies. A client connects to a service by name; the service sees each client as a peer
// and may send it dictionaries. Both ends live in one process here: services register with the
// process's registry (the simulated device registers its own, tests theirs).
//
// A client's events run in order on the queue it gave: a dictionary from the service, or an
// error value (kErrorDomain): "interrupted" when the service restarted (the connection stays
// usable: the next message reaches the service again), "invalid" when no service of that name is
// there or it went away (the connection is dead: later messages go nowhere).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::messaging {

inline constexpr const char *kErrorDomain = "com.quenta.ostrand.platform.messaging";
enum ConnectionError : int64_t { kConnectionInterrupted = 1, kConnectionInvalid = 2 };
// The error event of that code, with its description.
ErrorValue connectionError(ConnectionError code);
// Whether the event is the messaging error of that code.
bool isConnectionError(const Value &event, ConnectionError code);

using EventHandler = std::function<void(const Value &event)>;

// A client's connection. Thread-safe.
class Connection {
public:
    virtual ~Connection() = default;

    virtual const std::string &serviceName() const = 0;
    // Set before resume; events that arrive without a handler are dropped.
    virtual void setEventHandler(EventHandler handler) = 0;
    // Reaches out to the service; an absent one makes the connection invalid. Messages sent
    // before are delivered then, in order.
    virtual void resume() = 0;
    // Fire and forget. Into a dead connection it goes nowhere.
    virtual void sendMessage(const Dictionary &message) = 0;
    // Ends the connection. Once it returns no event handler runs any more (a handler running on
    // the calling thread finishes).
    virtual void cancel() = 0;
};

// A new, suspended connection to the named service; its events run on the queue (without one, on
// a queue of its own).
std::shared_ptr<Connection> createConnection(const std::string &serviceName, std::shared_ptr<DispatchQueue> queue);

// The service's end of one client connection.
class Peer {
public:
    virtual ~Peer() = default;
    // Unique over the process's life.
    virtual uint64_t identifier() const = 0;
    // Posted to the client's queue; dropped once the peer is disconnected.
    virtual void send(const Dictionary &message) = 0;
};

// What a service implements. Its operations run on the thread of the client that caused them
// (resume, send, cancel) or of the registration's owner (interruptClients), outside the
// registry's locks; they must not block on a client's queue, nor interrupt or withdraw the
// service themselves.
class Service {
public:
    virtual ~Service() = default;
    // A client reached the service: at its resume, or with its first message after an
    // interruption.
    virtual void connected(const std::shared_ptr<Peer> &peer) = 0;
    virtual void received(Peer &peer, const Dictionary &message) = 0;
    // The client cancelled, or the service interrupted or withdrew it.
    virtual void disconnected(Peer &peer) = 0;
};

// Keeps a service registered while it lives; destroying it withdraws the service, which makes
// every client connection to that name invalid.
class ServiceRegistration {
public:
    ServiceRegistration() = default;
    explicit ServiceRegistration(uint64_t id) : fId(id) {}
    ~ServiceRegistration();
    ServiceRegistration(ServiceRegistration &&other) noexcept;
    ServiceRegistration &operator=(ServiceRegistration &&other) noexcept;
    ServiceRegistration(const ServiceRegistration &) = delete;
    ServiceRegistration &operator=(const ServiceRegistration &) = delete;

    bool isRegistered() const { return fId != 0; }
    // As a restart of the service: every connected client gets "interrupted" and reaches the
    // service again with its next message.
    void interruptClients() const;

private:
    uint64_t fId = 0;
};

// Registers the service under the name. A name that is registered already is refused: the
// registration returned is empty.
[[nodiscard]] ServiceRegistration registerService(const std::string &name, std::shared_ptr<Service> service);

} // namespace platform::messaging

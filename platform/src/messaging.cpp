/*
 * Connects clients to named services inside one process through a registry under a single mutex. A
 * client's messages go straight to the service on the sending thread, while a service's replies
 * and connection errors are posted to the client's queue. A connection starts suspended, binds to
 * its service on resume, and binds again on the next send after an interruption. Code here takes a
 * connection's sending lock first, then the registry's mutex, then the connection's own mutex, and
 * has released the last two before it calls a service.
 */
#include "platform/messaging.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace platform::messaging {

namespace {

struct ConnectionCore;

std::atomic<uint64_t> gNextPeer{1};

// The service's handle on one binding of a client. It holds the connection weakly, so a service
// that keeps a peer does not keep the client's connection alive.
struct PeerImpl final : Peer {
    PeerImpl(std::weak_ptr<ConnectionCore> c) : id(gNextPeer++), core(std::move(c)) {}
    uint64_t identifier() const override { return id; }
    void send(const Dictionary &message) override;

    const uint64_t id;
    const std::weak_ptr<ConnectionCore> core;
    // Cleared by unbind and not set again: a connection that binds anew gets a new peer with a new
    // identifier, and the old one stays silent.
    std::atomic<bool> live{true};
};

// A binding of a connection to the service instance it reached.
struct Binding {
    // Zero means unbound. Registration ids start at 1, so an empty binding matches no registered
    // service.
    uint64_t registration = 0;
    std::shared_ptr<Service> service;
    std::shared_ptr<PeerImpl> peer;
    explicit operator bool() const { return peer != nullptr; }
};

// State shared by the client's handle, the registry, the peers and the queued events. The client's
// handle owns it; the others hold weak references and lock them just for the time they need.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(std::string n, std::shared_ptr<DispatchQueue> q) : name(std::move(n)), queue(std::move(q)) {}

    // Posts the event to the client's queue; it runs unless the connection was cancelled first.
    void post(Value event) {
        // The weak capture lets a connection go away while events are still queued; those events
        // then do nothing.
        queue->async([weak = weak_from_this(), event = std::move(event)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Taken before the test of cancelled and kept until the handler returns, so cancel on
            // another thread either comes first and stops the event or waits for the handler to
            // finish.
            std::lock_guard<std::recursive_mutex> delivering(self->delivery);
            if (self->cancelled) {
                return;
            }
            EventHandler handler;
            {
                // The handler is copied under the mutex and called without it, so it may replace
                // itself or send a message without deadlock. It is looked up when the event runs:
                // a handler set after the post still gets the event, and with none set the event
                // is dropped.
                std::lock_guard<std::mutex> lock(self->mutex);
                handler = self->handler;
            }
            if (handler) {
                handler(event);
            }
        });
    }

    const std::string name;
    const std::shared_ptr<DispatchQueue> queue;

    std::mutex mutex; // guards the fields below
    EventHandler handler;
    bool resumed = false;
    // Final once set: resume and sendMessage then do nothing, and bind refuses to attach a
    // service.
    bool dead = false;
    std::vector<Dictionary> pending; // sent before resume
    Binding binding;

    // Held while an event handler runs; cancel takes it so that none runs after it returns.
    std::recursive_mutex delivery;
    bool cancelled = false; // under delivery

    // Keeps the service's view of one client's messages in the order they were sent.
    std::mutex sending;
};

void PeerImpl::send(const Dictionary &message) {
    if (!live) {
        return;
    }
    if (auto c = core.lock()) {
        c->post(Value(message));
    }
}

struct ServiceEntry {
    uint64_t id;
    std::string name;
    std::shared_ptr<Service> service;
};

struct Registry {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::vector<ServiceEntry> services;
    std::vector<std::weak_ptr<ConnectionCore>> connections;
};

Registry &registry() {
    static auto *instance = new Registry; // never destroyed: queues may still run at exit
    return *instance;
}

const log::Channel &channel() {
    static const auto *instance = new log::Channel("com.quenta.ostrand", "messaging"); // never destroyed
    return *instance;
}

// Unbinds the connection; the peer it had, if any.
Binding unbind(ConnectionCore &core, bool makeDead) {
    // Taking the binding out under the lock gives it to one caller only, so two threads that
    // unbind at once cannot both report the same peer as disconnected.
    std::lock_guard<std::mutex> lock(core.mutex);
    if (makeDead) {
        core.dead = true;
    }
    Binding old = std::exchange(core.binding, {});
    if (old.peer) {
        old.peer->live = false;
    }
    return old;
}

// With `sending` held: binds the connection to the service registered under its name now.
Binding bind(const std::shared_ptr<ConnectionCore> &core) {
    Binding binding;
    {
        Registry &r = registry();
        // Held until the binding is stored, so a service cannot be unregistered between the lookup
        // and the store. Its registration's destructor either removes the name first, and the
        // lookup fails, or finds this connection already bound.
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = std::find_if(r.services.begin(), r.services.end(),
                               [&](const ServiceEntry &e) { return e.name == core->name; });
        if (it == r.services.end()) {
            return {};
        }
        binding = Binding{it->id, it->service, std::make_shared<PeerImpl>(core)};
        std::lock_guard<std::mutex> coreLock(core->mutex);
        // A cancel may have come in since the caller looked; a dead connection must not gain a
        // peer that nobody would disconnect.
        if (core->dead) {
            return {};
        }
        core->binding = binding;
    }
    // Called after both mutexes are released, so the service may use the registry here. The
    // sending lock is still held, which puts this call ahead of the first message of the binding.
    binding.service->connected(binding.peer);
    return binding;
}

// With the sending lock held: ends the connection for good and tells both sides. A connection that
// is dead already returns early, so a second call posts no second error.
void invalidate(const std::shared_ptr<ConnectionCore> &core) {
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->dead) {
            return;
        }
    }
    const Binding old = unbind(*core, true);
    channel().info("connection to %s is invalid", core->name);
    core->post(Value(connectionError(kConnectionInvalid)));
    if (old) {
        old.service->disconnected(*old.peer);
    }
}

// With `sending` held: the binding to deliver to, binding anew after an interruption; none when
// the connection is dead or just became invalid.
Binding currentBinding(const std::shared_ptr<ConnectionCore> &core) {
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->dead) {
            return {};
        }
        if (core->binding) {
            return core->binding;
        }
    }
    Binding binding = bind(core);
    if (!binding) {
        // When bind failed because the connection was cancelled meanwhile, this finds it dead and
        // posts nothing.
        invalidate(core);
    }
    return binding;
}

class ConnectionImpl final : public Connection {
public:
    explicit ConnectionImpl(std::shared_ptr<ConnectionCore> core) : fCore(std::move(core)) {}
    ~ConnectionImpl() override { cancel(); }

    const std::string &serviceName() const override { return fCore->name; }

    void setEventHandler(EventHandler handler) override {
        std::lock_guard<std::mutex> lock(fCore->mutex);
        fCore->handler = std::move(handler);
    }

    void resume() override {
        std::vector<Dictionary> pending;
        {
            std::lock_guard<std::mutex> lock(fCore->mutex);
            if (fCore->resumed || fCore->dead) {
                return;
            }
            // Set in the same locked step as the swap, so a message is either in this batch or
            // takes the direct path, and none is left behind in pending. A second resume returns
            // above.
            fCore->resumed = true;
            pending.swap(fCore->pending);
        }
        std::lock_guard<std::mutex> sending(fCore->sending);
        // Binds even when no message waits, so the service learns of the client, or the client of
        // a missing service, at resume and not at the first send.
        const Binding binding = currentBinding(fCore);
        for (const auto &message : pending) {
            if (binding) {
                binding.service->received(*binding.peer, message);
            }
        }
    }

    void sendMessage(const Dictionary &message) override {
        {
            std::lock_guard<std::mutex> lock(fCore->mutex);
            if (fCore->dead) {
                return;
            }
            if (!fCore->resumed) {
                fCore->pending.push_back(message);
                return;
            }
        }
        // Held through received, so messages from several threads reach the service one at a time.
        // The mutex is not recursive: a service must not send on this same connection from within
        // received.
        std::lock_guard<std::mutex> sending(fCore->sending);
        if (const Binding binding = currentBinding(fCore)) {
            binding.service->received(*binding.peer, message);
        }
    }

    void cancel() override {
        {
            // Waits for a handler running on another thread. The lock is recursive so that a
            // handler can cancel its own connection.
            std::lock_guard<std::recursive_mutex> delivering(fCore->delivery);
            if (fCore->cancelled) {
                return;
            }
            fCore->cancelled = true;
        }
        {
            std::lock_guard<std::mutex> lock(fCore->mutex);
            // Releases what the handler captured. A handler that is cancelling from inside itself
            // runs on the copy made in post, so it stays valid until it returns.
            fCore->handler = nullptr;
        }
        const Binding old = unbind(*fCore, true);
        if (old) {
            old.service->disconnected(*old.peer);
        }
    }

private:
    const std::shared_ptr<ConnectionCore> fCore;
};

// The live connections that `select` picks, taken under the registry's lock.
template <class Select> std::vector<std::shared_ptr<ConnectionCore>> connectionsWhere(Registry &r, Select select) {
    std::vector<std::shared_ptr<ConnectionCore>> out;
    std::erase_if(r.connections, [](const std::weak_ptr<ConnectionCore> &w) { return w.expired(); });
    for (const auto &weak : r.connections) {
        // The strong references returned keep the connections usable after the registry's lock is
        // released. The select function runs with the connection's mutex held and must not lock it
        // again.
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (!core->dead && select(*core)) {
                out.push_back(std::move(core));
            }
        }
    }
    return out;
}

} // namespace

ErrorValue connectionError(ConnectionError code) {
    const char *text = code == kConnectionInterrupted ? "Connection interrupted" : "Connection invalid";
    return ErrorValue{kErrorDomain, code,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(text)}})};
}

// Compares domain and code, not the text; an event that is a message and not an error gives false.
bool isConnectionError(const Value &event, ConnectionError code) {
    const ErrorValue *error = event.error();
    return error != nullptr && error->domain == kErrorDomain && error->code == code;
}

std::shared_ptr<Connection> createConnection(const std::string &serviceName, std::shared_ptr<DispatchQueue> queue) {
    if (!queue) {
        // Without a queue from the caller, the connection gets one of its own, labelled with the
        // service's name.
        queue = DispatchQueue::create("com.quenta.ostrand.platform.messaging." + serviceName);
    }
    auto core = std::make_shared<ConnectionCore>(serviceName, std::move(queue));
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        std::erase_if(r.connections, [](const std::weak_ptr<ConnectionCore> &w) { return w.expired(); });
        r.connections.push_back(core);
    }
    return std::make_shared<ConnectionImpl>(std::move(core));
}

// One service may hold a name at a time; a null service or a taken name gives an empty
// registration. The returned object owns the entry, and destroying it unregisters the service.
ServiceRegistration registerService(const std::string &name, std::shared_ptr<Service> service) {
    if (!service) {
        return {};
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (std::any_of(r.services.begin(), r.services.end(), [&](const ServiceEntry &e) { return e.name == name; })) {
        channel().error("service %s is registered already", name);
        return {};
    }
    // Ids are not reused, so an old registration cannot match a service registered later under the
    // same name.
    const uint64_t id = r.nextId++;
    r.services.push_back({id, name, std::move(service)});
    return ServiceRegistration(id);
}

// Drops the current bindings but leaves the service registered, so each interrupted client can
// bind again with its next send.
void ServiceRegistration::interruptClients() const {
    if (fId == 0) {
        return;
    }
    std::vector<std::shared_ptr<ConnectionCore>> bound;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        bound = connectionsWhere(r, [&](const ConnectionCore &c) { return c.binding.registration == fId; });
    }
    for (const auto &core : bound) {
        // Behind any message a send is delivering right now.
        std::lock_guard<std::mutex> sending(core->sending);
        const Binding old = unbind(*core, false);
        if (!old || old.registration != fId) {
            continue;
        }
        core->post(Value(connectionError(kConnectionInterrupted)));
        old.service->disconnected(*old.peer);
    }
}

// Removes the name first and then invalidates the clients, so a client that tries to bind in
// between finds no service. Clients are matched by name and not by binding, which also reaches
// those that were interrupted and have not bound again.
ServiceRegistration::~ServiceRegistration() {
    if (fId == 0) {
        return;
    }
    std::vector<std::shared_ptr<ConnectionCore>> clients;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it =
            std::find_if(r.services.begin(), r.services.end(), [&](const ServiceEntry &e) { return e.id == fId; });
        if (it == r.services.end()) {
            return;
        }
        // Copied because erasing the entry destroys the string, and the selection below still
        // needs it.
        const std::string name = it->name;
        r.services.erase(it);
        // Resumed clients of the name; suspended ones find it absent when they resume.
        clients = connectionsWhere(r, [&](const ConnectionCore &c) { return c.name == name && c.resumed; });
    }
    for (const auto &core : clients) {
        std::lock_guard<std::mutex> sending(core->sending);
        invalidate(core);
    }
}

ServiceRegistration::ServiceRegistration(ServiceRegistration &&other) noexcept : fId(std::exchange(other.fId, 0)) {}

ServiceRegistration &ServiceRegistration::operator=(ServiceRegistration &&other) noexcept {
    if (this != &other) {
        // Takes the registration held so far and unregisters it at the end of this block, after
        // the new id is in place. The right side of an assignment is evaluated first, so assigning
        // a new registration of "a" to the variable that still holds "a" is refused as a duplicate
        // and leaves it empty.
        ServiceRegistration old(std::move(*this));
        fId = std::exchange(other.fId, 0);
    }
    return *this;
}

} // namespace platform::messaging

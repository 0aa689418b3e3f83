// Locking rule: the bus library runs its handlers holding its own lock, so no lock of ours is
// ever held while calling into the bus library, and no code of a service runs on the bus
// thread (the delegate runs on the listener's queue; calls, handlers and barriers on the
// connection's queue).
#include "platform/ipc_dbus.h"

#include <unistd.h>

#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/entitlements.h"
#include "platform/log.h"

namespace platform::ipc {

namespace {

// The channel is a function-local static, so it is built on first use and that initialisation is
// thread-safe.
const log::Channel &busLog() {
    static const log::Channel channel("com.quenta.ostrand", "ipc");
    return channel;
}

constexpr const char *kBusName = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";
constexpr const char *kPeerInterface = "org.freedesktop.DBus.Peer";
constexpr auto kCredentialsTimeout = std::chrono::seconds(5);

// Wraps a bus error in the form the error handlers receive: the bus error name goes first, the
// numeric code is 0, and the text sits in the dictionary under the localized description key.
ErrorValue busError(const std::string &name, const std::string &message) {
    return ErrorValue{name, 0,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(message)}})};
}

// Stops exceptions from service code here and logs them, so that a throwing handler cannot unwind
// into a queue's worker or skip the steps its caller still has to do.
void runGuarded(const char *what, const Block &block) {
    try {
        block();
    } catch (const std::exception &e) {
        busLog().error("[ipc] %s threw: %s", what, e.what());
    } catch (...) {
        busLog().error("[ipc] %s threw", what);
    }
}

// An empty block is dropped. Without a queue the block runs at once on the calling thread, so
// callers must hold no lock here. The queued lambda keeps the bare pointer `what`, which therefore
// has to outlive it; the callers pass string literals.
void runOn(const std::shared_ptr<DispatchQueue> &queue, const char *what, Block block) {
    if (!block) {
        return;
    }
    if (queue) {
        queue->async([what, block = std::move(block)] { runGuarded(what, block); });
    } else {
        runGuarded(what, block);
    }
}

} // namespace

class ServiceBus;

// One sender's connection as the service sees it. Calls arrive on the bus thread through take(),
// wait in the inbox until the delegate has accepted and the service has resumed, and then run on
// the connection's queue. fMutex guards the mutable state; close() empties it once and for good.
class DBusConnectionImpl final : public Connection, public std::enable_shared_from_this<DBusConnectionImpl> {
public:
    DBusConnectionImpl(std::string serviceName, std::string sender, std::weak_ptr<ServiceBus> bus)
        : fServiceName(std::move(serviceName)), fSender(std::move(sender)), fBus(std::move(bus)) {}

    const std::string &serviceName() const override { return fServiceName; }
    const std::string &sender() const { return fSender; }
    // Null once the bus object is gone. The reference is weak because the bus owns its
    // connections, and a strong one would make a cycle.
    std::shared_ptr<ServiceBus> bus() const { return fBus.lock(); }

    Credentials credentials() const override {
        std::lock_guard lock(fMutex);
        return fCredentials;
    }
    // Returns a copy taken under the lock, so the result stays valid if the identity is replaced
    // later. An entitlement that was not granted gives nullopt.
    std::optional<Value> valueForEntitlement(const std::string &entitlement) const override {
        std::lock_guard lock(fMutex);
        auto it = fEntitlements.find(entitlement);
        if (it == fEntitlements.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    // Called by ServiceBus::accept before the delegate sees the connection, so the delegate can
    // already decide by credentials and entitlements.
    void setIdentity(Credentials credentials, Dictionary entitlements) {
        std::lock_guard lock(fMutex);
        fCredentials = std::move(credentials);
        fEntitlements = std::move(entitlements);
    }

    void setExportedInterface(std::shared_ptr<const Interface> interface) override {
        std::lock_guard lock(fMutex);
        fExportedInterface = std::move(interface);
    }
    void setExportedObject(std::shared_ptr<Object> object) override {
        std::lock_guard lock(fMutex);
        // After close() has released the exported object, storing a new one would keep it alive
        // with nothing left to release it before the destructor.
        if (fState != State::Invalid) {
            fExportedObject = std::move(object);
        }
    }
    // Read when a proxy is made, so a change here affects later proxies and not those already
    // handed out.
    void setRemoteObjectInterface(std::shared_ptr<const Interface> interface) override {
        std::lock_guard lock(fMutex);
        fRemoteInterface = std::move(interface);
    }
    // Replacing the queue after resume() affects work posted from then on; blocks already posted
    // stay on the old queue.
    void setQueue(std::shared_ptr<DispatchQueue> queue) override {
        std::lock_guard lock(fMutex);
        fQueue = std::move(queue);
    }
    // The bus has no interruption: the handler is kept and never runs.
    void setInterruptionHandler(Block handler) override {
        std::lock_guard lock(fMutex);
        if (fState != State::Invalid) {
            fInterruptionHandler = std::move(handler);
        }
    }
    void setInvalidationHandler(Block handler) override {
        std::lock_guard lock(fMutex);
        // Once the connection is invalid its handler has already been taken by close(), so a
        // handler set later would never run and is dropped.
        if (fState != State::Invalid) {
            fInvalidationHandler = std::move(handler);
        }
    }

    // Takes effect once; later calls return early. A service that set no queue gets a private one
    // here, because flushLocked() posts nothing without a queue. Calls held so far go out now if
    // the delegate has already accepted, otherwise opened() sends them.
    void resume() override {
        std::lock_guard lock(fMutex);
        if (fResumed) {
            return;
        }
        fResumed = true;
        if (!fQueue) {
            fQueue = DispatchQueue::create("com.quenta.ostrand.ipc.connection");
        }
        flushLocked();
    }

    void invalidate() override { close(Closing::ByService); }

    std::shared_ptr<Object> remoteObjectProxyWithErrorHandler(ErrorHandler handler) override;
    void scheduleSendBarrierBlock(Block block) override;

    bool isOpen() const {
        std::lock_guard lock(fMutex);
        return fState != State::Invalid;
    }

    // On the bus thread: a decoded call of the sender, delivered once the connection is
    // accepted and resumed.
    void take(DBusCall call) {
        std::unique_lock lock(fMutex);
        if (fState == State::Invalid) {
            // The answer is copied and the lock released before fail(), which calls into the bus
            // library.
            const auto [name, message] = fClosedAnswer;
            lock.unlock();
            call.answer->fail(name, message);
            return;
        }
        // The call goes through the inbox even when the connection is open, so it cannot overtake
        // calls that are still held.
        fInbox.push_back(std::move(call));
        flushLocked();
    }

    // After the delegate accepted.
    void opened() {
        std::lock_guard lock(fMutex);
        // The connection may have been closed while the delegate was deciding, for example because
        // the sender left. Invalid is final, so acceptance must not reopen it.
        if (fState == State::Accepting) {
            fState = State::Open;
            flushLocked();
        }
    }

    // Why a connection ends. Refused selects the access-denied answer, the others share the
    // "connect again" answer. ByService also makes the bus remember the sender, see forget().
    enum class Closing { Refused, ByService, SenderLeft, ListenerGone };
    void close(Closing why);

    // A barrier's answer arrived (or can no longer arrive).
    void runBarrier(uint64_t id) {
        Block block;
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(fMutex);
            auto it = fBarriers.find(id);
            if (it == fBarriers.end()) {
                return;
            }
            block = std::move(it->second);
            fBarriers.erase(it);
            queue = fQueue;
        }
        runOn(queue, "a send barrier", std::move(block));
    }

private:
    // Accepting goes to Open or Invalid, and Open goes to Invalid. Nothing leads out of Invalid.
    enum class State { Accepting, Open, Invalid };

    // The caller holds fMutex. Acceptance, resume and a queue are all needed, and they can come in
    // either order, so take(), opened() and resume() each try. Posting under the lock keeps the
    // order in which the calls arrived.
    void flushLocked() {
        if (fState != State::Open || !fResumed || !fQueue) {
            return;
        }
        // One queue block per call, so the connection's calls interleave with the queue's other work.
        while (!fInbox.empty()) {
            // The block holds the connection weakly, so waiting calls do not prolong its life. If
            // it is gone when the block runs, the caller still gets an error answer and does not
            // wait for its timeout.
            fQueue->async([weak = weak_from_this(), call = std::move(fInbox.front())]() mutable {
                if (auto self = weak.lock()) {
                    self->deliver(call);
                } else {
                    call.answer->fail(kBusErrorConnectionInvalid, "The connection is invalid.");
                }
            });
            fInbox.pop_front();
        }
    }

    // On the connection's queue.
    void deliver(DBusCall &call) {
        std::shared_ptr<Object> target;
        std::shared_ptr<const Interface> interface;
        std::pair<std::string, std::string> closed;
        {
            std::lock_guard lock(fMutex);
            // The state is checked again because the connection may have been closed between
            // posting and running. Such a call gets the stored closing answer and never reaches
            // the service.
            if (fState == State::Invalid) {
                closed = fClosedAnswer;
            } else {
                target = fExportedObject;
                interface = fExportedInterface;
            }
        }
        // A non-empty error name marks the closed case; the pair stays empty while the connection
        // is valid.
        if (!closed.first.empty()) {
            call.answer->fail(closed.first, closed.second);
            return;
        }
        if (!target) {
            busLog().error("[ipc] %s from %s: no exported object", call.selector, fSender);
            call.answer->fail(kBusErrorUnknownMethod, call.selector + ": nothing is exported on this connection");
            return;
        }
        // The check compares the decoded arguments with the classes the exported interface allows.
        // It needs both an interface and a check function; if either is absent the call goes on to
        // the target.
        if (interface && call.check && !call.check(*interface)) {
            busLog().error("[ipc] %s from %s carries a class not allowed; refused", call.selector, fSender);
            call.answer->fail(kBusErrorInvalidArgs, call.selector + ": an argument carries a class not allowed");
            return;
        }
        // An exception from the service's method becomes an error answer to the caller. Without
        // the catch it would escape into the queue and the caller would be left waiting.
        try {
            call.invoke(*target);
        } catch (const std::exception &e) {
            busLog().error("[ipc] %s threw: %s", call.selector, e.what());
            call.answer->fail(kBusErrorFailed, call.selector + " failed: " + e.what());
        } catch (...) {
            busLog().error("[ipc] %s threw", call.selector);
            call.answer->fail(kBusErrorFailed, call.selector + " failed");
        }
    }

    // These three are const and can be read without fMutex.
    const std::string fServiceName;
    const std::string fSender;
    const std::weak_ptr<ServiceBus> fBus;

    mutable std::mutex fMutex;
    State fState = State::Accepting;
    // Set by close() together with State::Invalid, so whoever sees Invalid under the lock also
    // finds the answer to give.
    std::pair<std::string, std::string> fClosedAnswer;
    bool fResumed = false;
    Credentials fCredentials;
    Dictionary fEntitlements;
    std::shared_ptr<const Interface> fExportedInterface;
    std::shared_ptr<const Interface> fRemoteInterface;
    std::shared_ptr<Object> fExportedObject;
    std::shared_ptr<DispatchQueue> fQueue;
    Block fInterruptionHandler;
    Block fInvalidationHandler;
    std::deque<DBusCall> fInbox;
    std::map<uint64_t, Block> fBarriers;
    // Starts at 1 because scheduleSendBarrierBlock() uses 0 for "not registered".
    uint64_t fNextBarrier = 1;
};

// One listener's bus connection: the name, the object, and the connections of its senders.
class ServiceBus final : public DBusRouter, public std::enable_shared_from_this<ServiceBus> {
public:
    // The path and the queue label are built from the member fServiceName, not from the moved-from
    // parameter. That works because fServiceName is declared before them and so is initialised
    // first.
    ServiceBus(std::string serviceName, std::shared_ptr<const Protocol> protocol, BusAddress address)
        : fServiceName(std::move(serviceName)), fPath(busObjectPath(fServiceName)), fProtocol(std::move(protocol)),
          fAddress(std::move(address)),
          fListenerQueue(DispatchQueue::create("com.quenta.ostrand.ipc.listener." + fServiceName)) {}
    // Covers a bus dropped without an explicit stop; after an earlier stop() this returns at once.
    // No weak pointer can be locked any more at this point, so connections closed here do not call
    // back through forget().
    ~ServiceBus() override { stop(); }

    const std::string &serviceName() const { return fServiceName; }

    void setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
        std::lock_guard lock(fMutex);
        fDelegate = std::move(delegate);
    }

    void resume() {
        {
            std::lock_guard lock(fMutex);
            // fStarted stays set even if start() fails, so a second resume() does not try again. A
            // stopped bus cannot be started either.
            if (fStarted || fStopped) {
                return;
            }
            fStarted = true;
        }
        // Runs outside the lock because start() calls the bus library.
        start();
    }

    void stop();

    // DBusRouter, on the bus thread.
    void route(DBusCall call, bool opensConnection) override;
    // Whoever holds this pointer delays the destruction of the bus connection, even past stop().
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

    // A proxy of the sender's object at the service's path; kept while the sender has a
    // connection, so that its pending barriers keep their answers.
    std::shared_ptr<sdbus::IProxy> peerProxy(const std::string &sender);

    // The connection is gone from the service's view; `byService`: later calls of the sender
    // are answered kBusErrorConnectionInvalid until one opens a connection.
    void forget(const std::string &sender, const DBusConnectionImpl *connection, bool byService) {
        std::lock_guard lock(fMutex);
        auto it = fConnections.find(sender);
        // The pointer is compared as well as the name: the sender may already have opened a newer
        // connection, which a late close of the old one must not remove. After stop() or
        // senderLeft() has taken the entry out, this finds nothing.
        if (it != fConnections.end() && it->second.get() == connection) {
            fConnections.erase(it);
            if (byService) {
                fInvalidated.insert(sender);
            }
        }
    }

private:
    void start();
    void accept(const std::shared_ptr<DBusConnectionImpl> &connection);
    std::optional<Credentials> credentialsOf(const std::string &sender, std::string &why);
    void senderLeft(const std::string &sender);

    const std::string fServiceName;
    const std::string fPath;
    const std::shared_ptr<const Protocol> fProtocol;
    const BusAddress fAddress;
    const std::shared_ptr<DispatchQueue> fListenerQueue;

    // Bus objects, destroyed in reverse order: the connection goes last.
    std::unique_ptr<sdbus::IConnection> fConnection;
    std::map<std::string, std::shared_ptr<sdbus::IProxy>> fPeers; // under fMutex
    std::unique_ptr<sdbus::IProxy> fBusDaemon;
    std::unique_ptr<DBusExport> fExport;
    std::unique_ptr<sdbus::IObject> fObject;
    sdbus::Slot fNameWatch;

    std::mutex fMutex;
    bool fStarted = false;
    bool fStopped = false;
    // Set when start() has succeeded. It tells stop() whether there is a loop to leave and a name
    // to release.
    bool fLooping = false;
    std::weak_ptr<ListenerDelegate> fDelegate;
    std::map<std::string, std::shared_ptr<DBusConnectionImpl>> fConnections;
    // Senders whose connection the service invalidated. An entry goes when the sender opens a
    // connection again, when it leaves the bus, or when the bus stops.
    std::set<std::string> fInvalidated;
};

namespace {

// Where a protocol's bus proxy sends: the peer of one connection.
class ConnectionPeer final : public DBusPeer {
public:
    ConnectionPeer(std::weak_ptr<DBusConnectionImpl> connection, ErrorHandler handler)
        : fConnection(std::move(connection)), fHandler(std::move(handler)) {}

    void send(const std::function<void(sdbus::IProxy &)> &send) override {
        // Declared in this order so that the proxy goes before the bus connection it was made on.
        std::shared_ptr<ServiceBus> bus;
        std::shared_ptr<sdbus::IProxy> proxy;
        // The locked pointers keep the connection, the bus and the proxy alive for the whole send.
        // If one of them cannot be had, the call ends in the error handler as an invalid
        // connection.
        if (auto connection = fConnection.lock(); connection && connection->isOpen()) {
            bus = connection->bus();
            if (bus) {
                proxy = bus->peerProxy(connection->sender());
            }
        }
        if (!proxy) {
            failed(connectionError(kConnectionInvalid));
            return;
        }
        try {
            // Bus errors keep their own name for the handler; other standard exceptions are
            // reported under the general failure name.
            send(*proxy);
        } catch (const sdbus::Error &e) {
            failed(busError(e.getName(), e.getMessage()));
        } catch (const std::exception &e) {
            failed(busError(kBusErrorFailed, e.what()));
        }
    }

private:
    // Runs the handler on the thread that made the failing send. Without a handler the error is
    // dropped.
    void failed(const ErrorValue &error) const {
        if (fHandler) {
            runGuarded("a remote proxy's error handler", [&] { fHandler(error); });
        }
    }

    std::weak_ptr<DBusConnectionImpl> fConnection;
    ErrorHandler fHandler;
};

} // namespace

// Returns null when the connection is invalid, when no remote interface is set, or when its
// protocol has no bus form, and reports the reason to the handler. The proxy refers to the
// connection weakly, so it may outlive it; later sends then fail through the same handler.
std::shared_ptr<Object> DBusConnectionImpl::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    std::shared_ptr<const Interface> remote;
    bool open;
    {
        // State and interface are copied together so that the handler and the proxy factory below
        // run without the lock.
        std::lock_guard lock(fMutex);
        open = fState != State::Invalid;
        remote = fRemoteInterface;
    }
    if (!open || !remote) {
        if (handler) {
            handler(connectionError(open ? kNoRemoteInterface : kConnectionInvalid));
        }
        return nullptr;
    }
    const auto *form = dynamic_cast<const DBusProtocol *>(&remote->protocol());
    std::shared_ptr<Object> proxy;
    if (form) {
        proxy = form->makeBusProxy(std::make_shared<ConnectionPeer>(weak_from_this(), handler));
    }
    if (!proxy) {
        busLog().error("[ipc] %s has no bus form to call the peer with", remote->protocol().name());
        if (handler) {
            handler(connectionError(kNoRemoteInterface));
        }
    }
    return proxy;
}

// Runs the block once everything sent to the peer before it has been read. It is stored under an
// id, a ping is sent, and the ping's reply runs it through runBarrier(). If the connection closes
// first, close() runs it instead.
void DBusConnectionImpl::scheduleSendBarrierBlock(Block block) {
    uint64_t id = 0;
    {
        std::lock_guard lock(fMutex);
        if (fState != State::Invalid) {
            // Registered before the ping goes out, because the reply can arrive on the bus thread
            // before this method returns.
            id = fNextBarrier++;
            fBarriers.emplace(id, std::move(block));
        }
    }
    if (id == 0) {
        // Nothing sent before it can still be waiting.
        runGuarded("a send barrier", block);
        return;
    }
    std::shared_ptr<ServiceBus> bus = fBus.lock();
    std::shared_ptr<sdbus::IProxy> proxy = bus ? bus->peerProxy(fSender) : nullptr;
    // Without a proxy no ping can be sent and no reply would ever come, so the barrier is released
    // now, on the connection's queue.
    if (!proxy) {
        runBarrier(id);
        return;
    }
    // The peer answers the ping once it has read everything sent before it; an error answer
    // (the peer left) means nothing is waiting any longer either.
    try {
        proxy->callMethodAsync("Ping")
            .onInterface(kPeerInterface)
            .uponReplyInvoke([weak = weak_from_this(), id](const sdbus::Error *) {
                if (auto self = weak.lock()) {
                    self->runBarrier(id);
                }
            });
    } catch (const std::exception &e) {
        busLog().error("[ipc] a send barrier's ping to %s failed: %s", fSender, e.what());
        runBarrier(id);
    }
}

// Ends the connection once; later calls return without effect. Everything is moved out under the
// lock and dealt with after it is released: held calls are answered, then the pending barriers are
// posted, then the invalidation handler, so the handler comes last. Finally the bus forgets the
// connection.
void DBusConnectionImpl::close(Closing why) {
    Block handler;
    // Declared outside the locked block so that, if this is the last reference, the exported
    // object's destructor runs without fMutex held.
    std::shared_ptr<Object> released;
    std::deque<DBusCall> held;
    std::map<uint64_t, Block> barriers;
    std::shared_ptr<DispatchQueue> queue;
    std::pair<std::string, std::string> answer;
    {
        std::lock_guard lock(fMutex);
        if (fState == State::Invalid) {
            return;
        }
        fState = State::Invalid;
        fClosedAnswer =
            why == Closing::Refused
                ? std::make_pair(std::string(kBusErrorAccessDenied), std::string("The service refused the connection."))
                : std::make_pair(std::string(kBusErrorConnectionInvalid),
                                 std::string("The connection was invalidated; connect again."));
        answer = fClosedAnswer;
        handler = std::move(fInvalidationHandler);
        // A moved-from block is not guaranteed to be empty, so it is cleared explicitly.
        fInvalidationHandler = nullptr;
        fInterruptionHandler = nullptr;
        released = std::move(fExportedObject);
        held.swap(fInbox);
        barriers.swap(fBarriers);
        queue = fQueue;
    }
    for (DBusCall &call : held) {
        call.answer->fail(answer.first, answer.second);
    }
    for (auto &entry : barriers) {
        runOn(queue, "a send barrier", std::move(entry.second));
    }
    runOn(queue, "an invalidation handler", std::move(handler));
    // Called with fMutex released, so the connection's lock and the bus's lock are not nested
    // here.
    if (auto bus = fBus.lock()) {
        bus->forget(fSender, this, why == Closing::ByService);
    }
}

// Looks up the proxy under the lock, creates a missing one without it, and locks again to store
// it. The second part must check again, since the bus may have stopped or the sender may have left
// in between. Callers must expect null.
std::shared_ptr<sdbus::IProxy> ServiceBus::peerProxy(const std::string &sender) {
    {
        std::lock_guard lock(fMutex);
        auto it = fPeers.find(sender);
        if (it != fPeers.end()) {
            return it->second;
        }
        if (!fConnection || fStopped) {
            return nullptr;
        }
    }
    std::shared_ptr<sdbus::IProxy> made;
    try {
        made = sdbus::createProxy(*fConnection, sender, fPath);
    } catch (const sdbus::Error &e) {
        busLog().error("[ipc] no proxy for %s: %s", sender, e.getMessage());
        return nullptr;
    }
    std::lock_guard lock(fMutex);
    if (fStopped) {
        return nullptr;
    }
    // Kept only while the sender has a connection: one that left meanwhile gets a proxy for this
    // one send.
    if (fConnections.count(sender) == 0) {
        return made;
    }
    // If another thread stored a proxy for this sender meanwhile, emplace keeps that one and it is
    // returned, so both callers share it.
    return fPeers.emplace(sender, std::move(made)).first->second;
}

// Builds the bus side in order: connection, daemon proxy, exported object, watch for departing
// senders, and last the name and the event loop. By the time clients can find the name, the object
// and the watch are in place. A bus error at any step undoes all of it and leaves the service
// unserved, with a log entry.
void ServiceBus::start() {
    const auto *form = fProtocol ? dynamic_cast<const DBusProtocol *>(fProtocol.get()) : nullptr;
    if (!form) {
        busLog().error("[ipc] %s has no protocol with a bus form; its name is not owned", fServiceName);
        return;
    }
    try {
        fConnection = openBusConnection(fAddress);
        fBusDaemon = sdbus::createProxy(*fConnection, kBusName, kBusPath);
        fObject = sdbus::createObject(*fConnection, fPath);
        fExport = form->exportOn(*fObject, *this);
        if (!fExport) {
            // Thrown so that a protocol that cannot be exported takes the same clean-up path as a
            // bus error.
            throw sdbus::Error(kBusErrorFailed, fProtocol->name() + " is not served on the bus");
        }
        fObject->finishRegistration();
        // The watch is a member of this object, so a strong pointer in its handler would keep the
        // bus alive for ever.
        std::weak_ptr<ServiceBus> weak = weak_from_this();
        fNameWatch = fConnection->addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                           "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                                           [weak](sdbus::Message &message) {
                                               std::string name, oldOwner, newOwner;
                                               try {
                                                   message >> name >> oldOwner >> newOwner;
                                               } catch (const sdbus::Error &) {
                                                   return;
                                               }
                                               auto self = weak.lock();
                                               // Unique bus names begin with a colon, and an empty
                                               // new owner means the name has gone. So ":1.42" with
                                               // new owner "" is a sender leaving, while a change
                                               // of a name such as org.example.App is ignored.
                                               if (self && !name.empty() && name.front() == ':' && newOwner.empty()) {
                                                   self->senderLeft(name);
                                               }
                                           });
        fConnection->requestName(fServiceName);
        fConnection->enterEventLoopAsync();
    } catch (const sdbus::Error &e) {
        busLog().error("[ipc] cannot serve %s: %s: %s", fServiceName, e.getName(), e.getMessage());
        // Undone in the reverse order of creation, since each of these objects was made on the
        // connection, which must go last.
        fNameWatch.reset();
        fObject.reset();
        fExport.reset();
        fBusDaemon.reset();
        fConnection.reset();
        return;
    }
    std::lock_guard lock(fMutex);
    fLooping = true;
    busLog().info("[ipc] serving %s as %s", fServiceName, fConnection->getUniqueName());
}

// Ends the service in stages: mark it stopped, end the bus thread, drain the listener queue, close
// the connections, then release the peers, the name and the bus objects. The fStopped flag lets
// the stages run once, whether the call comes from invalidate() or a destructor.
void ServiceBus::stop() {
    bool looping;
    std::map<std::string, std::shared_ptr<DBusConnectionImpl>> connections;
    {
        std::lock_guard lock(fMutex);
        if (fStopped) {
            return;
        }
        fStopped = true;
        looping = fLooping;
        fLooping = false;
        // Taken out under the lock and closed later without it, because close() calls back into
        // forget(), which locks fMutex again.
        connections.swap(fConnections);
        fInvalidated.clear();
    }
    if (looping) {
        try {
            // Must run without fMutex: a handler still active on the bus thread may need that lock
            // to finish, and leaving the loop waits for that thread.
            fConnection->leaveEventLoop();
        } catch (const std::exception &e) {
            busLog().error("[ipc] leaving the bus loop of %s failed: %s", fServiceName, e.what());
        }
    }
    // With the bus thread gone no accept is posted any more; let those posted before end.
    if (!fListenerQueue->isCurrent()) {
        fListenerQueue->sync([] {});
    }
    for (auto &entry : connections) {
        entry.second->close(DBusConnectionImpl::Closing::ListenerGone);
    }
    std::map<std::string, std::shared_ptr<sdbus::IProxy>> peers;
    {
        std::lock_guard lock(fMutex);
        peers.swap(fPeers);
    }
    // The swapped-out proxies are destroyed here without the lock, since that calls into the bus
    // library.
    peers.clear();
    if (fConnection && looping) {
        try {
            fConnection->releaseName(fServiceName);
        } catch (const sdbus::Error &e) {
            busLog().error("[ipc] releasing %s failed: %s", fServiceName, e.getMessage());
        }
    }
    fNameWatch.reset();
    fObject.reset();
    fExport.reset();
    fBusDaemon.reset();
    // The connection stays until the last pending reply lets this go.
}

// Finds or creates the connection of the calling sender and hands it the call. The first call of a
// sender creates the connection, whatever kind of call it is; `opensConnection` matters after the
// service has invalidated an earlier one.
void ServiceBus::route(DBusCall call, bool opensConnection) {
    // The message being processed is known just while the bus thread is inside its handler, so the
    // sender must be read here and not on a queue later.
    const sdbus::Message *message = fObject ? fObject->getCurrentlyProcessedMessage() : nullptr;
    const std::string sender = message ? message->getSender() : std::string();
    if (sender.empty()) {
        call.answer->fail(kBusErrorAccessDenied, "The caller has no name on the bus.");
        return;
    }
    std::shared_ptr<DBusConnectionImpl> connection;
    bool fresh = false;
    {
        std::unique_lock lock(fMutex);
        if (fStopped) {
            lock.unlock();
            call.answer->fail(kBusErrorFailed, "The service is going away.");
            return;
        }
        auto it = fConnections.find(sender);
        if (it != fConnections.end()) {
            connection = it->second;
        } else {
            // For example, the service invalidates the connection of :1.7. An ordinary call from
            // :1.7 is then refused, so the client notices the loss. A call that opens a connection
            // clears the mark and gets a new one.
            if (fInvalidated.count(sender) != 0) {
                if (!opensConnection) {
                    lock.unlock();
                    call.answer->fail(kBusErrorConnectionInvalid, "The connection was invalidated; connect again.");
                    return;
                }
                fInvalidated.erase(sender);
            }
            connection = std::make_shared<DBusConnectionImpl>(fServiceName, sender, weak_from_this());
            fConnections.emplace(sender, connection);
            fresh = true;
        }
    }
    // Done without the bus's lock, since take() may answer the call at once. For a new connection
    // the call waits in the inbox until accept() has finished.
    connection->take(std::move(call));
    if (fresh) {
        // Acceptance is posted because it makes a blocking bus call and runs the delegate, neither
        // of which may happen on the bus thread. The block holds the connection itself, so it can
        // still close it if the bus is gone.
        fListenerQueue->async([weak = weak_from_this(), connection] {
            if (auto self = weak.lock()) {
                self->accept(connection);
            } else {
                connection->close(DBusConnectionImpl::Closing::ListenerGone);
            }
        });
    }
}

// Asks the bus daemon who the sender is and blocks for the answer, at most kCredentialsTimeout. A
// missing or wrongly typed uid is a failure, with the reason in `why`; a missing pid is tolerated
// and leaves the field at its default.
std::optional<Credentials> ServiceBus::credentialsOf(const std::string &sender, std::string &why) {
    std::map<std::string, sdbus::Variant> reported;
    try {
        fBusDaemon->callMethod("GetConnectionCredentials")
            .onInterface(kBusName)
            .withTimeout(kCredentialsTimeout)
            .withArguments(sender)
            .storeResultsTo(reported);
    } catch (const sdbus::Error &e) {
        why = e.getName() + ": " + e.getMessage();
        return std::nullopt;
    }
    Credentials credentials;
    auto uid = reported.find("UnixUserID");
    if (uid == reported.end() || !uid->second.containsValueOfType<uint32_t>()) {
        why = "the bus reports no uid";
        return std::nullopt;
    }
    credentials.uid = uid->second.get<uint32_t>();
    auto pid = reported.find("ProcessID");
    if (pid != reported.end() && pid->second.containsValueOfType<uint32_t>()) {
        credentials.pid = static_cast<int32_t>(pid->second.get<uint32_t>());
    }
    return credentials;
}

// Decides on a new connection, on the listener's queue: get the credentials, find the executable,
// work out the entitlements, then ask the delegate. Each way out leaves the connection either
// opened or closed, so calls held in its inbox are not left unanswered.
void ServiceBus::accept(const std::shared_ptr<DBusConnectionImpl> &connection) {
    bool stopped;
    {
        std::lock_guard lock(fMutex);
        stopped = fStopped;
    }
    if (stopped) {
        connection->close(DBusConnectionImpl::Closing::ListenerGone);
        return;
    }
    if (!connection->isOpen()) {
        return; // the sender left before its turn
    }
    std::string why;
    std::optional<Credentials> credentials = credentialsOf(connection->sender(), why);
    if (!credentials) {
        busLog().error("[ipc] %s: no credentials for %s (%s); refused", fServiceName, connection->sender(), why);
        connection->close(DBusConnectionImpl::Closing::Refused);
        return;
    }
    // An unknown executable is logged but does not refuse the connection; entitlements are then
    // worked out from credentials with an empty path, and the delegate decides.
    credentials->executable = executableOfProcess(credentials->pid, credentials->uid, &why);
    if (credentials->executable.empty()) {
        busLog().error("[ipc] %s: no executable for %s pid %d (%s)", fServiceName, connection->sender(),
                       credentials->pid, why);
    }
    // The file is read anew for each connection, so changes apply to later connections without a
    // restart. The effective uid passed is that of this process.
    Dictionary entitlements = entitlementsFor(readEntitlementsFile(static_cast<uint32_t>(::geteuid())), *credentials);
    connection->setIdentity(*credentials, std::move(entitlements));

    std::shared_ptr<ListenerDelegate> delegate;
    {
        std::lock_guard lock(fMutex);
        // The strong reference keeps the delegate alive during its call, which is made after the
        // lock is released so that it may call back into the listener.
        delegate = fDelegate.lock();
    }
    // Stays false if there is no delegate or it throws, so both cases end in a refusal.
    bool accepted = false;
    if (!delegate) {
        busLog().error("[ipc] %s has no delegate; %s refused", fServiceName, connection->sender());
    } else {
        try {
            accepted = delegate->shouldAcceptNewConnection(connection);
        } catch (const std::exception &e) {
            busLog().error("[ipc] accepting a connection to %s threw: %s", fServiceName, e.what());
        } catch (...) {
            busLog().error("[ipc] accepting a connection to %s threw", fServiceName);
        }
    }
    if (accepted) {
        connection->opened();
    } else {
        connection->close(DBusConnectionImpl::Closing::Refused);
    }
}

// Runs on the bus thread when a sender's unique name disappears. The entries are taken out under
// the lock, while closing the connection and dropping the proxy happen after it is released.
void ServiceBus::senderLeft(const std::string &sender) {
    std::shared_ptr<DBusConnectionImpl> connection;
    std::shared_ptr<sdbus::IProxy> peer;
    {
        std::lock_guard lock(fMutex);
        // A departed sender cannot open a connection again under this name, so keeping its mark
        // would just let the set grow.
        fInvalidated.erase(sender);
        auto it = fConnections.find(sender);
        if (it != fConnections.end()) {
            connection = std::move(it->second);
            fConnections.erase(it);
        }
        auto p = fPeers.find(sender);
        if (p != fPeers.end()) {
            peer = std::move(p->second);
            fPeers.erase(p);
        }
    }
    if (connection) {
        connection->close(DBusConnectionImpl::Closing::SenderLeft);
    }
}

namespace {

class DBusListener final : public Listener {
public:
    explicit DBusListener(std::shared_ptr<ServiceBus> bus) : fBus(std::move(bus)) {}
    // Stops the bus explicitly, because dropping fBus may not destroy it: pending replies can hold
    // it through keepAlive().
    ~DBusListener() override { fBus->stop(); }

    const std::string &serviceName() const override { return fBus->serviceName(); }
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate) override { fBus->setDelegate(std::move(delegate)); }
    void resume() override { fBus->resume(); }
    void invalidate() override { fBus->stop(); }

private:
    std::shared_ptr<ServiceBus> fBus;
};

} // namespace

std::shared_ptr<DBusBackend> DBusBackend::create(DBusBackendOptions options) {
    return std::shared_ptr<DBusBackend>(new DBusBackend(std::move(options)));
}

DBusBackend::DBusBackend(DBusBackendOptions options) : fOptions(std::move(options)) {}

// A service without a configured protocol still gets a listener, but resuming it logs an error and
// owns no name. Each call makes a separate ServiceBus, so two listeners for one name share no
// connections.
std::shared_ptr<Listener> DBusBackend::listenerForService(const std::string &serviceName) {
    std::shared_ptr<const Protocol> protocol;
    auto it = fOptions.services.find(serviceName);
    if (it != fOptions.services.end()) {
        protocol = it->second;
    }
    return std::make_shared<DBusListener>(std::make_shared<ServiceBus>(serviceName, protocol, fOptions.bus));
}

} // namespace platform::ipc

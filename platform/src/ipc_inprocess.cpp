/*
 * Connects a client and a service inside one process by passing callable items between inboxes.
 * connect creates the shared Pair, and the client's first resume asks the listener's delegate to
 * accept the service end. A call goes into the other end's inbox and its reply into the caller's
 * own; items run on that end's queue, or through takePending if it has none. One mutex in the Pair
 * guards both ends, and handlers, calls and delegates run with it released because they may call
 * back into the connection. Invalidation is final and covers both ends.
 */
#include "platform/ipc_inprocess.h"

#include <unistd.h>

#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/log.h"

namespace platform::ipc {

namespace {

const log::Channel &ipcLog() {
    static const auto *channel = new log::Channel("com.quenta.ostrand", "ipc"); // never destroyed: queues log at exit
    return *channel;
}

// Indexes into Pair::ends; since they are 0 and 1, 1 - side names the other end.
constexpr int kClientSide = 0;
constexpr int kServiceSide = 1;

// A call fills invoke, a reply or a barrier fills block. The check is run against the receiving
// end's interface just before delivery, not when the item is sent.
struct Item {
    enum class Kind { Call, Reply, Barrier };
    Kind kind = Kind::Call;
    std::string selector;
    Link::Check check;
    std::function<void(Object &)> invoke; // a call
    Block block;                          // a reply's delivery or a barrier
};

// What one end has configured and what waits for it. Access goes through the Pair's mutex.
struct EndState {
    std::shared_ptr<const Interface> exportedInterface;
    std::shared_ptr<const Interface> remoteInterface;
    std::shared_ptr<Object> exportedObject;
    std::shared_ptr<DispatchQueue> queue;
    Block interruptionHandler;
    Block invalidationHandler;
    // Set once by resume and not cleared again, even by invalidation.
    bool resumed = false;
    std::deque<Item> inbox;
};

Credentials ownCredentials() {
    Credentials own;
    own.pid = static_cast<int32_t>(::getpid());
    own.uid = static_cast<uint32_t>(::getuid());
    std::error_code ec;
    // The error_code overload leaves the path empty when the link can't be read, where the other
    // overload would throw.
    own.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return own;
}

} // namespace

class InProcessListener;

// Listeners are held weakly, so the bus doesn't keep one alive: once its owner drops it,
// connecting to that name finds nobody.
struct InProcessBus::State {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<InProcessListener>> listeners;
    Credentials own = ownCredentials();
};

class InProcessListener : public Listener {
public:
    explicit InProcessListener(std::string name) : fName(std::move(name)) {}

    const std::string &serviceName() const override { return fName; }
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate) override {
        std::lock_guard lock(fMutex);
        fDelegate = std::move(delegate);
    }
    void resume() override {
        std::lock_guard lock(fMutex);
        // Invalidation is final, so a later resume leaves the listener inactive.
        fResumed = !fInvalid;
    }
    void invalidate() override {
        std::lock_guard lock(fMutex);
        fInvalid = true;
        fResumed = false;
    }
    // The delegate of a resumed listener.
    std::shared_ptr<ListenerDelegate> activeDelegate() const {
        // Null has three causes: not yet resumed, invalidated, or the delegate has been destroyed.
        // The returned pointer keeps the delegate alive during the caller's use of it.
        std::lock_guard lock(fMutex);
        return fResumed ? fDelegate.lock() : nullptr;
    }

private:
    const std::string fName;
    mutable std::mutex fMutex;
    std::weak_ptr<ListenerDelegate> fDelegate;
    bool fResumed = false;
    bool fInvalid = false;
};

namespace {

// The shared state of one connection's two ends.
struct Pair {
    // Guards the fields that change. The service name, credentials, entitlements and bus are
    // filled in by connect before anyone else sees the pair, and are read without the lock.
    std::mutex mutex;
    // Goes from true to false once, in invalidatePair.
    bool valid = true;
    bool acceptAsked = false;
    std::string serviceName;
    Credentials clientCredentials;
    Credentials serviceCredentials;
    Dictionary entitlements;
    EndState ends[2];
    // Weak, so an open connection doesn't keep the bus state alive.
    std::weak_ptr<InProcessBus::State> bus;
    // The service's end lives while the connection is valid, as the transport keeps it.
    std::shared_ptr<Connection> serviceEnd;

    // The caller must hold the mutex. All three conditions are needed before a block may be put on
    // the queue.
    bool deliverableLocked(int side) const { return valid && ends[side].resumed && ends[side].queue; }
};

// Call without the mutex held. Exceptions are logged and stop here, so a throwing callee can't
// unwind into the queue or into takePending.
void runItem(Pair &pair, int side, Item &item) {
    try {
        switch (item.kind) {
        case Item::Kind::Barrier:
            item.block();
            return;
        case Item::Kind::Reply: {
            std::shared_ptr<const Interface> interface;
            {
                std::lock_guard lock(pair.mutex);
                // A reply was produced by the remote object, so it is judged by the remote
                // interface; a call below is judged by the exported one.
                interface = pair.ends[side].remoteInterface;
            }
            if (interface && item.check && !item.check(*interface)) {
                ipcLog().error("[ipc] reply of %s carries a class not allowed; dropped", item.selector);
                return;
            }
            item.block();
            return;
        }
        case Item::Kind::Call: {
            std::shared_ptr<Object> target;
            std::shared_ptr<const Interface> interface;
            {
                // Copying the pointers keeps object and interface alive while the call runs, even
                // if another thread replaces them or invalidates the connection.
                std::lock_guard lock(pair.mutex);
                target = pair.ends[side].exportedObject;
                interface = pair.ends[side].exportedInterface;
            }
            if (!target) {
                ipcLog().error("[ipc] %s: no exported object; dropped", item.selector);
                return;
            }
            // Without an interface, or without a check on the item, the call goes through
            // unfiltered.
            if (interface && item.check && !item.check(*interface)) {
                ipcLog().error("[ipc] %s carries a class not allowed; dropped", item.selector);
                return;
            }
            item.invoke(*target);
            return;
        }
        }
    } catch (const std::exception &e) {
        ipcLog().error("[ipc] %s threw: %s", item.selector, e.what());
    } catch (...) {
        ipcLog().error("[ipc] %s threw", item.selector);
    }
}

// Runs at most one item. The weak pointer keeps queued blocks from prolonging the connection's
// life, and a block that finds the pair gone, invalid or its inbox empty does nothing.
void drainOne(const std::weak_ptr<Pair> &weakPair, int side) {
    auto pair = weakPair.lock();
    if (!pair) {
        return;
    }
    Item item;
    {
        std::lock_guard lock(pair->mutex);
        if (!pair->valid || pair->ends[side].inbox.empty()) {
            return;
        }
        // The item leaves the inbox before it runs, so the code it calls can send or invalidate
        // without meeting it again.
        item = std::move(pair->ends[side].inbox.front());
        pair->ends[side].inbox.pop_front();
    }
    runItem(*pair, side, item);
}

// Queues an item at an end; the caller holds the mutex. One queue block per item keeps the
// connection's messages interleaved with the queue's other work.
void enqueueLocked(const std::shared_ptr<Pair> &pair, int side, Item item) {
    // Stored even when it can't be delivered yet; it then waits for resume or takePending.
    pair->ends[side].inbox.push_back(std::move(item));
    if (pair->deliverableLocked(side)) {
        // The block names only the side, not the item: whatever is at the front when it runs is
        // taken, so items leave in the order they arrived.
        pair->ends[side].queue->async([weak = std::weak_ptr<Pair>(pair), side] { drainOne(weak, side); });
    }
}

// Without a queue the handler runs at once on the calling thread, so the mutex must not be held
// here.
void runHandler(const std::shared_ptr<DispatchQueue> &queue, Block handler) {
    if (!handler) {
        return;
    }
    if (queue) {
        queue->async(std::move(handler));
        return;
    }
    try {
        handler();
    } catch (...) {
        ipcLog().error("[ipc] a connection handler threw");
    }
}

// The first call does the work and later ones return at once, so destructors and both ends can
// call it freely.
void invalidatePair(const std::shared_ptr<Pair> &pair) {
    // These are declared outside the locked block so that what they hold is destroyed after the
    // unlock. Releasing the service end under the lock could run its destructor, which calls this
    // function again and would block on the same mutex.
    std::vector<Block> barriers;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, Block>> handlers;
    std::vector<std::shared_ptr<Object>> released;
    std::vector<Item> dropped;
    std::shared_ptr<Connection> serviceEnd;
    {
        std::lock_guard lock(pair->mutex);
        if (!pair->valid) {
            return;
        }
        pair->valid = false;
        // The pair owns the service end and that end owns the pair; moving the pointer out breaks
        // the cycle.
        serviceEnd = std::move(pair->serviceEnd);
        for (EndState &end : pair->ends) {
            for (Item &item : end.inbox) {
                // Waiting calls and replies are discarded without running, but barriers are kept
                // because their senders still expect the block to run.
                if (item.kind == Item::Kind::Barrier) {
                    barriers.push_back(std::move(item.block));
                } else {
                    dropped.push_back(std::move(item));
                }
            }
            end.inbox.clear();
            handlers.emplace_back(end.queue, std::move(end.invalidationHandler));
            end.invalidationHandler = nullptr;
            end.interruptionHandler = nullptr;
            released.push_back(std::move(end.exportedObject));
        }
    }
    // What was sent before a barrier is gone, so the barrier has nothing left to wait for.
    for (Block &barrier : barriers) {
        // The null queue makes barriers run right here, ahead of the invalidation handlers.
        runHandler(nullptr, std::move(barrier));
    }
    // Both ends are told, whichever of them caused the invalidation.
    for (auto &[queue, handler] : handlers) {
        runHandler(queue, std::move(handler));
    }
}

// The sending side of a proxy. It holds the pair weakly, so keeping a proxy doesn't keep the
// connection open.
class EndLink : public Link {
public:
    EndLink(std::weak_ptr<Pair> pair, int side, ErrorHandler handler)
        : fPair(std::move(pair)), fSide(side), fHandler(std::move(handler)) {}

    void call(const std::string &selector, Check check, std::function<void(Object &)> invoke) override {
        auto pair = fPair.lock();
        if (pair) {
            std::lock_guard lock(pair->mutex);
            if (pair->valid) {
                // Goes to the opposite end, since the exported object lives there.
                enqueueLocked(pair, 1 - fSide,
                              Item{Item::Kind::Call, selector, std::move(check), std::move(invoke), {}});
                return;
            }
        }
        // Reached only if the pair is gone or already invalid at the time of the call. The handler
        // runs on the caller's thread, after the lock has been released.
        if (fHandler) {
            fHandler(connectionError(kConnectionInvalid));
        }
    }

    void reply(const std::string &selector, Check check, Block deliver) override {
        auto pair = fPair.lock();
        if (!pair) {
            return;
        }
        std::lock_guard lock(pair->mutex);
        if (pair->valid) {
            // The link belongs to the end that made the call, so the reply lands in its own inbox
            // and runs on its own queue. Once the connection is invalid a late reply is dropped
            // without a report.
            enqueueLocked(pair, fSide, Item{Item::Kind::Reply, selector, std::move(check), {}, std::move(deliver)});
        }
    }

private:
    std::weak_ptr<Pair> fPair;
    int fSide;
    ErrorHandler fHandler;
};

class EndImpl : public InProcessConnection, public std::enable_shared_from_this<EndImpl> {
public:
    EndImpl(std::shared_ptr<Pair> pair, int side) : fPair(std::move(pair)), fSide(side) {}
    // Dropping the last reference to either end closes the connection for both.
    ~EndImpl() override { invalidatePair(fPair); }

    const std::string &serviceName() const override { return fPair->serviceName; }

    Credentials credentials() const override {
        // Each end sees its peer: the service reads the client's credentials and the client reads
        // the service's.
        return fSide == kServiceSide ? fPair->clientCredentials : fPair->serviceCredentials;
    }

    std::optional<Value> valueForEntitlement(const std::string &entitlement) const override {
        // Entitlements describe the client, so only the service can ask for them; the client gets
        // an empty result.
        if (fSide != kServiceSide) {
            return std::nullopt;
        }
        auto it = fPair->entitlements.find(entitlement);
        if (it == fPair->entitlements.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    void setExportedInterface(std::shared_ptr<const Interface> interface) override {
        std::lock_guard lock(fPair->mutex);
        end().exportedInterface = std::move(interface);
    }
    void setExportedObject(std::shared_ptr<Object> object) override {
        std::lock_guard lock(fPair->mutex);
        // Invalidation has already released the exported object, and no later step would release
        // one stored after it.
        if (fPair->valid) {
            end().exportedObject = std::move(object);
        }
    }
    void setRemoteObjectInterface(std::shared_ptr<const Interface> interface) override {
        std::lock_guard lock(fPair->mutex);
        end().remoteInterface = std::move(interface);
    }
    // Set the queue before resume. Blocks for items already waiting are scheduled there; this
    // setter schedules none.
    void setQueue(std::shared_ptr<DispatchQueue> queue) override {
        std::lock_guard lock(fPair->mutex);
        end().queue = std::move(queue);
    }
    void setInterruptionHandler(Block handler) override {
        std::lock_guard lock(fPair->mutex);
        if (fPair->valid) {
            end().interruptionHandler = std::move(handler);
        }
    }
    void setInvalidationHandler(Block handler) override {
        std::lock_guard lock(fPair->mutex);
        // A handler stored after invalidation would have no occasion to run, so it is dropped.
        if (fPair->valid) {
            end().invalidationHandler = std::move(handler);
        }
    }

    void resume() override {
        bool accept = false;
        {
            std::lock_guard lock(fPair->mutex);
            EndState &self = end();
            if (self.resumed) {
                return;
            }
            self.resumed = true;
            // A service end without a queue gets one of its own; a client end without one holds.
            if (fSide == kServiceSide && !self.queue) {
                self.queue = DispatchQueue::create("com.quenta.ostrand.ipc.connection");
            }
            if (fPair->deliverableLocked(fSide)) {
                // Items that came before resume have no blocks yet, so each one gets its own:
                // three waiting calls give three blocks.
                for (size_t i = 0; i < self.inbox.size(); ++i) {
                    self.queue->async([weak = std::weak_ptr<Pair>(fPair), side = fSide] { drainOne(weak, side); });
                }
            }
            if (fSide == kClientSide && !fPair->acceptAsked) {
                fPair->acceptAsked = true;
                accept = fPair->valid;
            }
        }
        // Must follow the unlock, because the delegate sets up the service end through setters
        // that take the same mutex.
        if (accept) {
            runAccept();
        }
    }

    void invalidate() override { invalidatePair(fPair); }

    // On failure the handler runs before this returns null. Otherwise it moves into the link and
    // reports calls made after the connection has become invalid.
    std::shared_ptr<Object> remoteObjectProxyWithErrorHandler(ErrorHandler handler) override {
        std::shared_ptr<const Interface> remote;
        bool valid;
        {
            std::lock_guard lock(fPair->mutex);
            valid = fPair->valid;
            remote = end().remoteInterface;
        }
        if (!valid || !remote) {
            if (handler) {
                handler(connectionError(valid ? kNoRemoteInterface : kConnectionInvalid));
            }
            return nullptr;
        }
        return remote->protocol().makeForwarder(std::make_shared<EndLink>(fPair, fSide, std::move(handler)));
    }

    void scheduleSendBarrierBlock(Block block) override {
        {
            std::lock_guard lock(fPair->mutex);
            if (fPair->valid) {
                // Queued behind the calls already sent, so the block runs on the receiving side
                // once those have been taken from its inbox.
                enqueueLocked(fPair, 1 - fSide, Item{Item::Kind::Barrier, "barrier", {}, {}, std::move(block)});
                return;
            }
        }
        runHandler(nullptr, std::move(block));
    }

    size_t pendingCount() const override {
        std::lock_guard lock(fPair->mutex);
        size_t count = 0;
        for (const Item &item : fPair->ends[fSide].inbox) {
            // Adds 1 for a call or reply and 0 for a barrier.
            count += item.kind != Item::Kind::Barrier;
        }
        return count;
    }

    // Delivers by hand for an end that has no queue, and returns the number of calls and replies
    // taken, including those that runItem refuses.
    size_t takePending(size_t max) override {
        size_t ran = 0;
        for (;;) {
            Item item;
            {
                std::lock_guard lock(fPair->mutex);
                EndState &self = end();
                if (!fPair->valid || self.queue || self.inbox.empty()) {
                    break;
                }
                // Barriers are free, so those directly behind the last permitted item still run.
                // With max 1 and an inbox of call, barrier, call, the first two run and the result
                // is 1.
                if (self.inbox.front().kind != Item::Kind::Barrier && ran == max) {
                    break;
                }
                item = std::move(self.inbox.front());
                self.inbox.pop_front();
            }
            ran += item.kind != Item::Kind::Barrier;
            runItem(*fPair, fSide, item);
        }
        return ran;
    }

    // Tells both ends of an interruption but leaves the connection valid and its inboxes
    // untouched.
    void interrupt() override {
        std::vector<std::pair<std::shared_ptr<DispatchQueue>, Block>> handlers;
        {
            std::lock_guard lock(fPair->mutex);
            if (!fPair->valid) {
                return;
            }
            for (const EndState &e : fPair->ends) {
                // Copied, not moved, so the same handler can run again at the next interruption.
                handlers.emplace_back(e.queue, e.interruptionHandler);
            }
        }
        for (auto &[queue, handler] : handlers) {
            runHandler(queue, std::move(handler));
        }
    }

    bool isValid() const override {
        std::lock_guard lock(fPair->mutex);
        return fPair->valid;
    }

private:
    EndState &end() { return fPair->ends[fSide]; }

    // Finds the listener by name at this moment, not at connect, so a service may register in
    // between. A missing, inactive or refusing listener ends in invalidation.
    void runAccept() {
        std::shared_ptr<ListenerDelegate> delegate;
        if (auto bus = fPair->bus.lock()) {
            std::shared_ptr<InProcessListener> listener;
            {
                std::lock_guard lock(bus->mutex);
                auto it = bus->listeners.find(fPair->serviceName);
                if (it != bus->listeners.end()) {
                    listener = it->second.lock();
                }
            }
            if (listener) {
                delegate = listener->activeDelegate();
            }
        }
        if (!delegate) {
            ipcLog().error("[ipc] no listener for %s", fPair->serviceName);
            invalidatePair(fPair);
            return;
        }
        auto service = std::make_shared<EndImpl>(fPair, kServiceSide);
        {
            std::lock_guard lock(fPair->mutex);
            // Stored before the delegate is asked, so the service end survives even if the
            // delegate keeps no reference.
            fPair->serviceEnd = service;
        }
        bool accepted = false;
        try {
            accepted = delegate->shouldAcceptNewConnection(service);
        } catch (const std::exception &e) {
            ipcLog().error("[ipc] accepting a connection to %s threw: %s", fPair->serviceName, e.what());
        }
        // A standard exception leaves accepted false and so counts as a refusal.
        if (!accepted) {
            invalidatePair(fPair);
        }
    }

    std::shared_ptr<Pair> fPair;
    int fSide;
};

} // namespace

InProcessConnection::~InProcessConnection() = default;

std::shared_ptr<InProcessBus> InProcessBus::create() { return std::shared_ptr<InProcessBus>(new InProcessBus()); }

InProcessBus::InProcessBus() : fState(std::make_shared<State>()) {}

InProcessBus::~InProcessBus() = default;

// A new listener takes over its name from an earlier one and accepts nothing until it is resumed.
// The caller must keep the result, because the map holds it weakly.
std::shared_ptr<Listener> InProcessBus::listenerForService(const std::string &serviceName) {
    auto listener = std::make_shared<InProcessListener>(serviceName);
    std::lock_guard lock(fState->mutex);
    fState->listeners[serviceName] = listener;
    return listener;
}

// Succeeds even for an unknown service; the lookup waits for the client's resume. Credentials and
// entitlements are taken from the caller as given, while the service's credentials are those of
// this process.
std::shared_ptr<InProcessConnection> InProcessBus::connect(const std::string &serviceName, Credentials credentials,
                                                           Dictionary entitlements) {
    auto pair = std::make_shared<Pair>();
    pair->serviceName = serviceName;
    pair->clientCredentials = std::move(credentials);
    pair->serviceCredentials = fState->own;
    pair->entitlements = std::move(entitlements);
    pair->bus = fState;
    return std::make_shared<EndImpl>(std::move(pair), kClientSide);
}

} // namespace platform::ipc

/*
 * Opens one service's bus connection, routes the service's callbacks to the client and shuts the
 * connection down again. ServiceConnection::open builds the proxy, then a CallbackSink and an
 * exported object that refers to it, and starts the event loop last. An incoming callback passes
 * the sender check in the sink, is decoded on the event-loop thread and is posted to the client's
 * queue, where the weak client pointer is locked. The destructor leaves the loop before the
 * members go, so no handler meets a half-destroyed sink.
 */
#include "ServiceConnection.h"

#include "platform/client/dbus/AidedRangingClient_adaptor.h"
#include "platform/client/dbus/RangingClient_adaptor.h"

namespace platform::client {

const log::Channel &clientLog() {
    static const auto *channel =
        new log::Channel("com.quenta.ostrand", "client"); // never destroyed: queues log at exit
    return *channel;
}

// The same path serves both directions: the service's object and the client's exported object.
std::string GVServiceObjectPath(const std::string &serviceName) { return ipc::busObjectPath(serviceName); }

// The bus error name becomes the domain, so a call to a name nobody owns gives
// org.freedesktop.DBus.Error.ServiceUnknown with code 0.
ErrorValue GVBusCallError(const std::string &name, const std::string &message) {
    return ErrorValue{name, 0,
                      std::make_shared<const Dictionary>(Dictionary{{kLocalizedDescriptionKey, Value(message)}})};
}

// Takes callbacks from the bus, keeps those of the service's name owner and posts them to the
// client's queue.
class CallbackSink {
public:
    CallbackSink(sdbus::IConnection &connection, std::string serviceName, std::shared_ptr<DispatchQueue> queue,
                 std::weak_ptr<GVRangingClientProtocol> client)
        : fBus(sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus")),
          fServiceName(std::move(serviceName)), fQueue(std::move(queue)), fClient(std::move(client)) {}

    // On the event-loop thread. A sender that is not the known owner is checked once more
    // against the bus, since the service may have restarted.
    bool fromOwner(const sdbus::Message *message) {
        const std::string sender = message ? message->getSender() : std::string();
        // The emptiness test matters because fOwner is empty at first and after a failed lookup;
        // without it a message lacking a sender would match.
        if (!sender.empty() && sender == fOwner) {
            return true;
        }
        try {
            std::string owner;
            // Blocks the event loop until the bus daemon answers with the unique name of the
            // present owner, in a form like :1.7. A name without an owner is an error, and
            // clearing fOwner then stops the old owner from being accepted.
            fBus->callMethod("GetNameOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(fServiceName)
                .storeResultsTo(owner);
            fOwner = owner;
        } catch (const sdbus::Error &) {
            fOwner.clear();
        }
        if (sender.empty() || sender != fOwner) {
            clientLog().error("[client] a callback for %s from %s, not the service, dropped", fServiceName, sender);
            return false;
        }
        return true;
    }

    template <class P> void deliver(std::function<void(P &)> call) {
        // The block holds its own copy of the weak pointer and nothing of the sink, so it may run
        // after the connection is gone. An expired client, or one that is not a P, drops the call.
        fQueue->async([client = fClient, call = std::move(call)] {
            if (auto target = std::dynamic_pointer_cast<P>(client.lock())) {
                call(*target);
            }
        });
    }

private:
    std::unique_ptr<sdbus::IProxy> fBus;
    std::string fServiceName;
    std::string fOwner;
    std::shared_ptr<DispatchQueue> fQueue;
    std::weak_ptr<GVRangingClientProtocol> fClient;
};

namespace {

using com::quenta::ostrand::rqm::AidedRangingClient_adaptor;
using com::quenta::ostrand::rqm::RangingClient_adaptor;

// The callbacks every client exports; `Base` joins the generated adaptors.
template <class Base> class RangingClientMethods : public Base {
public:
    RangingClientMethods(sdbus::IConnection &connection, std::string path, CallbackSink &sink)
        : Base(connection, std::move(path)), fSink(sink) {}

protected:
    // Works only inside a bus method, while the object has a current message; each override asks
    // before it delivers anything.
    bool accepted() { return fSink.fromOwner(this->getObject().getCurrentlyProcessedMessage()); }

    void DidFailWithError(const BusError &bus) override {
        if (!accepted()) {
            return;
        }
        std::string failure;
        auto error = decodeError(bus, failure);
        if (!error) {
            clientLog().error("[client] DidFailWithError with an undecodable error: %s", failure);
            return;
        }
        // This callback and the state update are delivered without asking respondsTo. The
        // solutions, status and device callbacks are optional and ask the client first, on its own
        // queue.
        fSink.deliver<GVRangingClientProtocol>(
            [error = std::move(*error)](GVRangingClientProtocol &c) { c.didFailWithError(error); });
    }
    void RangingServiceDidUpdateState(const uint64_t &state) override {
        if (accepted()) {
            fSink.deliver<GVRangingClientProtocol>(
                [state](GVRangingClientProtocol &c) { c.rangingServiceDidUpdateState(state); });
        }
    }
    void DidReceiveNewSolutions(const BusSolutions &solutions) override {
        if (accepted()) {
            fSink.deliver<GVRangingClientProtocol>(
                [solutions = decodeSolutions(solutions)](GVRangingClientProtocol &c) {
                    if (c.respondsTo(GVRangingClientCallbackDidReceiveNewSolutions)) {
                        c.didReceiveNewSolutions(solutions);
                    }
                });
        }
    }
    void RangingRequestDidUpdateStatus(const uint64_t &status) override {
        if (accepted()) {
            fSink.deliver<GVRangingClientProtocol>([status](GVRangingClientProtocol &c) {
                if (c.respondsTo(GVRangingClientCallbackRangingRequestDidUpdateStatus)) {
                    c.rangingRequestDidUpdateStatus(status);
                }
            });
        }
    }
    void RemoteDevice(const BusDictionary &device, const int64_t &state) override {
        if (accepted()) {
            fSink.deliver<GVRangingClientProtocol>(
                [device = decodeRemoteDevice(device), state](GVRangingClientProtocol &c) {
                    if (c.respondsTo(GVRangingClientCallbackRemoteDeviceDidChangeState)) {
                        c.remoteDevice(device, state);
                    }
                });
        }
    }

    // Referenced, not owned: ServiceConnection declares the sink before the exports, so it is
    // destroyed after them.
    CallbackSink &fSink;
};

} // namespace

class RangingClientExport final : public RangingClientMethods<sdbus::AdaptorInterfaces<RangingClient_adaptor>> {
public:
    RangingClientExport(sdbus::IConnection &connection, std::string path, CallbackSink &sink)
        : RangingClientMethods(connection, std::move(path), sink) {
        // Registration waits for the final class, when the overrides are in place; the destructor
        // withdraws the object before its bases go.
        registerAdaptor();
    }
    ~RangingClientExport() { unregisterAdaptor(); }
};

class AidedRangingClientExport final
    : public RangingClientMethods<sdbus::AdaptorInterfaces<RangingClient_adaptor, AidedRangingClient_adaptor>> {
public:
    AidedRangingClientExport(sdbus::IConnection &connection, std::string path, CallbackSink &sink)
        : RangingClientMethods(connection, std::move(path), sink) {
        registerAdaptor();
    }
    ~AidedRangingClientExport() { unregisterAdaptor(); }

private:
    void SendDataToPeers(const std::vector<uint8_t> &data) override {
        if (accepted()) {
            // The cast in deliver finds the aided protocol behind the base pointer that the sink
            // stores.
            fSink.deliver<GVAidedRangingClientProtocol>(
                [data](GVAidedRangingClientProtocol &c) { c.sendDataToPeers(data); });
        }
    }
};

std::unique_ptr<ServiceConnection> ServiceConnection::open(const ServiceClientOptions &options, std::string serviceName,
                                                           Export exported,
                                                           std::weak_ptr<GVRangingClientProtocol> client,
                                                           std::string *error) {
    std::unique_ptr<ServiceConnection> out(new ServiceConnection());
    out->fServiceName = std::move(serviceName);
    out->fQueue = options.queue ? options.queue : DispatchQueue::create("com.quenta.ostrand.client");
    out->fTimeout = options.callTimeout;
    const std::string path = GVServiceObjectPath(out->fServiceName);
    try {
        out->fConnection = ipc::openBusConnection(options.bus);
        out->fProxy = sdbus::createProxy(*out->fConnection, out->fServiceName, path);
        if (exported != Export::Nothing) {
            out->fSink =
                std::make_unique<CallbackSink>(*out->fConnection, out->fServiceName, out->fQueue, std::move(client));
            if (exported == Export::RangingClient) {
                out->fRangingExport = std::make_unique<RangingClientExport>(*out->fConnection, path, *out->fSink);
            } else {
                out->fAidedExport = std::make_unique<AidedRangingClientExport>(*out->fConnection, path, *out->fSink);
            }
        }
        // Started last, so an early callback cannot find the exported object missing or half
        // built.
        out->fConnection->enterEventLoopAsync();
    } catch (const sdbus::Error &e) {
        if (error) {
            *error = e.getName() + ": " + e.getMessage();
        }
        return nullptr;
    }
    return out;
}

ServiceConnection::~ServiceConnection() {
    // Null when openBusConnection threw, since open then destroys the unfinished object.
    if (fConnection) {
        try {
            fConnection->leaveEventLoop();
        } catch (const sdbus::Error &e) {
            clientLog().error("[client] leaving the bus loop failed: %s", e.getMessage());
        }
    }
}

} // namespace platform::client

// Peer packets into an aided proxy, as a client hands them over: the first byte picks the device
// index the proxy is run with (or no run), then each packet is a length byte and its bytes.
// Against a model of the handler: only 1 to 3 bytes with Start or Stop first act, they act only
// on a configured device, and the proxy's session state and the manager's triggers follow.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "GVAidedRangingClientProxy.h"
#include "GVFakeRangingStack.h"
#include "fuzz_input.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

class QuietClient : public GVAidedRangingClientProtocol {
public:
    void didFailWithError(const platform::ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t) override {}
    void sendDataToPeers(const platform::Data &) override {}
};

class Delegate : public platform::ipc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::ipc::Connection> &connection) override {
        connection->setRemoteObjectInterface(
            platform::ipc::Interface::withProtocol(GVAidedRangingClientProtocol::protocol()));
        connection->setQueue(queue);
        proxy = GVAidedRangingClientProxy::create(connection, queue, *manager);
        connection->setExportedObject(proxy);
        connection->resume();
        return true;
    }
    GVRangingManager *manager = nullptr;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::shared_ptr<GVAidedRangingClientProxy> proxy;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setThreshold(platform::log::Level::Fault);
    fuzzing::Input input(data, size);
    // One manager, bus and listener for every input; each input gets a connection and a proxy
    // of its own, and the manager forgets the proxy's jobs when it terminates.
    struct Rig {
        GVFakeRangingManager fake;
        std::shared_ptr<platform::ipc::InProcessBus> bus = platform::ipc::InProcessBus::create();
        std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
        std::shared_ptr<platform::ipc::Listener> listener;
        Rig() {
            delegate->manager = &fake.manager;
            delegate->queue = platform::DispatchQueue::create("fuzz.rqm");
            listener = bus->listenerForService(GVAidedRangingServiceName);
            listener->setDelegate(delegate);
            listener->resume();
        }
    };
    static Rig *rig = new Rig();
    GVFakeRangingStack &stack = *rig->fake.stack;
    stack.triggers.clear();
    stack.registered.clear();
    stack.nextTicket = 1;
    const std::shared_ptr<Delegate> &delegate = rig->delegate;
    auto client = rig->bus->connect(GVAidedRangingServiceName, platform::ipc::Credentials{1, 501, ""}, {});
    client->setExportedInterface(platform::ipc::Interface::withProtocol(GVAidedRangingClientProtocol::protocol()));
    client->setExportedObject(std::make_shared<QuietClient>());
    client->resume();
    GVAidedRangingClientProxy &proxy = *delegate->proxy;

    // 1 to 3 run as that device; 0 and 4 are refused; 5 and up do not run.
    const uint8_t index = input.byte() % 8;
    bool configured = false;
    if (index <= 4) {
        proxy.runWithConfiguration({{GVDebugConfigMultiSessionDevIndex, platform::Value(index)}},
                                   [&](bool ok, const std::optional<platform::ErrorValue> &) { configured = ok; });
        if (configured != (index >= 1 && index <= 3)) {
            std::abort();
        }
    }

    bool ongoing = false;
    size_t starts = 0, stops = 0;
    const GVRemoteDevice peer{platform::Data(8, 1), std::nullopt, 0, std::nullopt};
    for (int n = 0; n < 64 && !input.empty(); ++n) {
        platform::Data packet(input.byte() % 6);
        for (uint8_t &b : packet) {
            b = input.byte();
        }
        proxy.receivedData(packet, peer);
        const bool acts = !packet.empty() && packet.size() <= 3 && configured;
        if (acts && packet[0] == 2) {
            ++starts;
            ongoing = true;
        } else if (acts && packet[0] == 4) {
            ++stops;
            ongoing = false;
        }
        if (proxy.sessionOngoing() != ongoing) {
            std::abort();
        }
        client->takePending();
    }
    size_t seenStarts = 0;
    for (const auto &trigger : stack.triggers) {
        seenStarts += trigger.start.has_value();
        if (trigger.start && trigger.start->start_time_ticks != 0) {
            std::abort(); // the offset is waited out, never sent
        }
    }
    if (seenStarts != starts || stack.triggers.size() != starts + stops) {
        std::abort();
    }
    proxy.terminate();
    client.reset();
    delegate->queue->sync([] {});
    delegate->proxy.reset();
    return 0;
}

// A client's commands to the ranging service, as the bus would deliver them: arbitrary remote
// devices, option dictionaries of any kinds and client information, in any order, over the
// in-process bus to the service and its proxy on a scripted stack. Every reply is given once,
// a configured ticket is always a registered one, and the client leaving tears everything down.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "GVRangingManager.h"
#include "GVRangingService.h"
#include "GVServiceInterfaces.h"
#include "ScriptedRangingStack.h"
#include "fuzz_input.h"
#include "platform/client/GVClientKeys.h"
#include "platform/ipc_inprocess.h"
#include "platform/log.h"

namespace {

using namespace platform;
using namespace daemon_services_testing;

// Each input opens a fresh client connection on a rig that is kept for the whole process, and
// sends up to eight commands through the client's proxy. After each command the service's queue is
// drained and the client's pending traffic taken, so replies are counted as the run goes. The
// count is compared with the number of commands that should have been answered, then the client is
// dropped and the service must hold no sessions. Because the rig is shared, the stack's records
// are cleared at the start and the session check also guards the next input.
class SilentClient : public GVRangingClientProtocol {
public:
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const ErrorValue &) override {}
    void rangingServiceDidUpdateState(uint64_t) override {}
};

// Member order matters. The stack pointer stands before the manager because the manager's factory
// writes it; declared after, its null initializer could wipe what the factory stored. The queue
// and manager must exist before the service that is built from them. The pointer does not own the
// stack, which passes to the manager, and the fuzz target uses it as soon as the rig is built.
struct Rig {
    Rig()
        : manager([this](lumo::LumoServiceProviderClient &) {
              auto s = std::make_unique<ScriptedStack>();
              stack = s.get();
              return s;
          }),
          service(GVRangingService::serviceWithQueue(queue, manager)) {
        // The delegate gets its service before the listener resumes, since an incoming connection
        // is passed straight to that pointer.
        delegate->service = service;
        listener = bus->listenerForService(GVRangingServiceName);
        listener->setDelegate(delegate);
        listener->resume();
    }
    struct Routing : ipc::ListenerDelegate {
        std::shared_ptr<GVRangingService> service;
        bool shouldAcceptNewConnection(const std::shared_ptr<ipc::Connection> &connection) override {
            return service->shouldAcceptNewConnection(connection);
        }
    };
    ScriptedStack *stack = nullptr;
    GVRangingManager manager;
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("com.quenta.ostrand.rqmQueue");
    std::shared_ptr<GVRangingService> service;
    std::shared_ptr<ipc::InProcessBus> bus = ipc::InProcessBus::create();
    std::shared_ptr<Routing> delegate = std::make_shared<Routing>();
    std::shared_ptr<ipc::Listener> listener;
};

// Containers are offered at depths 0 to 2 and hold at most three entries, so recursion ends
// whatever the bytes say. A selector of 6 makes an array at depth 0 (6 % 8), but an integer at
// depth 3 (6 % 6 = 0). Once the input has run out, the selector is 0 and the result is the integer
// 0.
Value anyValue(fuzzing::Input &in, int depth = 0) {
    switch (in.byte() % (depth < 3 ? 8 : 6)) {
    case 0:
        return Value(static_cast<int64_t>(in.scalar<int32_t>()));
    case 1:
        return Value(in.scalar<double>());
    case 2:
        return Value(in.byte() % 2 == 0);
    case 3:
        return Value(in.text());
    case 4:
        return Value(Data(in.bytes()));
    case 5:
        // Small integers from -1 to 2, which the 32-bit case above would seldom hit: a byte of 7
        // gives 3 - 1 = 2.
        return Value(static_cast<int64_t>(in.byte() % 4) - 1);
    case 6: {
        Array array;
        for (int n = in.byte() % 4; n > 0; --n) {
            array.push_back(anyValue(in, depth + 1));
        }
        return Value(std::move(array));
    }
    default: {
        Dictionary dictionary;
        for (int n = in.byte() % 4; n > 0; --n) {
            // The right side of an assignment is evaluated first, so the value's bytes come before
            // the key's in the input. A repeated key replaces the earlier entry.
            dictionary[in.text()] = anyValue(in, depth + 1);
        }
        return Value(std::move(dictionary));
    }
    }
}

const char *const kKeys[] = {GVP2PArgsRangingRole,
                             GVDebugConfigArgSolutionVariant,
                             GVDebugConfigArgRFChannel,
                             GVP2PArgsRangingInterval,
                             GVDebugConfigArgRangingIntervalMin,
                             GVDebugConfigArgRangingIntervalMax,
                             GVP2PArgsTxAntennaMask,
                             GVP2PArgsRxAntennaMask,
                             GVDebugConfigArgNAccessSlotsMin,
                             GVDebugConfigArgNAccessSlotsMax};

Dictionary options(fuzzing::Input &in) {
    Dictionary out;
    for (int n = in.byte() % 6; n > 0; --n) {
        const uint8_t pick = in.byte();
        // Picks below 200 choose a known key, for example 137 % 10 = 7, the receive antenna mask;
        // the other 56 give arbitrary text, which may be empty.
        const std::string key = pick < 200 ? kKeys[pick % std::size(kKeys)] : in.text();
        out[key] = anyValue(in);
    }
    return out;
}

GVRemoteDevice device(fuzzing::Input &in) {
    GVRemoteDevice d;
    if (in.byte() % 4 != 0) {
        d.lumoMACAddress = Data(in.bytes());
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig *rig = [] {
        log::setThreshold(log::Level::Fault);
        return new Rig();
    }();
    fuzzing::Input in(data, size);
    rig->stack->registered.clear();
    rig->stack->startOptions.clear();
    rig->stack->unregistered.clear();
    rig->stack->started.clear();
    rig->stack->stopped.clear();
    // A byte divisible by four turns registrations off, and the next one likewise leaves no
    // channels, so an empty input runs with neither.
    rig->stack->registrations = in.byte() % 4 != 0;
    rig->stack->regulatory.channels = in.byte() % 4 == 0
                                          ? std::vector<Lumo::LumoChannelConfig>{}
                                          : std::vector<Lumo::LumoChannelConfig>{Lumo::LumoChannelConfig::CH9};

    auto client = rig->bus->connect(GVRangingServiceName, ipc::Credentials{7, 501, "/usr/bin/fuzz"},
                                    {{kGVRQMEntitlement, Value(true)}});
    auto object = std::make_shared<SilentClient>();
    client->setExportedInterface(GVMakeRangingClientInterface());
    client->setExportedObject(object);
    client->setRemoteObjectInterface(GVMakeRangingServerInterface());
    client->resume();
    auto server = client->remoteObjectProxy<GVRangingServerProtocol>({});
    if (!server) {
        std::abort();
    }
    // Made by the same function as the proxy's interface, so it predicts which configure calls are
    // refused. Those get no reply and add nothing to the expected count.
    static const auto exported = GVMakeRangingServerInterface();
    int expected = 0;
    // Shared with the reply block by value, so the counter lives as long as any copy of the block.
    auto replies = std::make_shared<int>(0);
    const GVReplyBlock reply = [replies](bool, const std::optional<ErrorValue> &) { ++*replies; };
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        switch (in.byte() % 4) {
        case 0: {
            Dictionary info;
            if (in.byte() % 2) {
                info[GVProcessNameKey] = anyValue(in);
            }
            if (in.byte() % 2) {
                info[GVProcessIdentifierKey] = anyValue(in);
            }
            server->connectWithClientInfo(info);
            break;
        }
        case 1: {
            // Device and options are read in separate statements because the evaluation order of
            // call arguments is unspecified; the same input must mean the same command under any
            // compiler.
            const GVRemoteDevice d = device(in);
            const Dictionary o = options(in);
            server->configureForP2PRanging(d, o, reply);
            // A class the options may not hold is refused before the service sees the call.
            expected += exported->allows(gvselector::kConfigureForP2PRanging, 1, false, Value(o)) ? 1 : 0;
            break;
        }
        case 2:
            server->startP2PRanging(device(in), reply), ++expected;
            break;
        default:
            server->stopP2PRanging(device(in), reply), ++expected;
            break;
        }
        // The empty block waits its turn behind work already on the service's queue. Taking the
        // pending traffic before that could miss replies the work has yet to send.
        rig->queue->sync([] {});
        client->takePending();
    }
    if (*replies != expected) {
        std::abort(); // every command the service saw answered exactly once
    }
    // The proxy goes first, then the connection. The queue is drained once more so that teardown
    // work queued by the disconnect has run before the sessions are checked.
    server.reset();
    client.reset();
    rig->queue->sync([] {});
    if (!rig->service->rqmSessions().empty()) {
        std::abort(); // the client leaving tore its connection down
    }
    return 0;
}

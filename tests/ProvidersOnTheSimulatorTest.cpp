// The coexistence, motion and Bluetooth providers under the ranging library's service provider,
// scheduler and proxy objects, on the simulated device's sources. The chip provider is a fake
// that answers every command and keeps what it is asked, or the real one on the simulated chip.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "GVBluetoothProvider.h"
#include "GVCoexProvider.h"
#include "GVLumoProvider.h"
#include "GVMotionProvider2.h"
#include "ProxyFakes.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "ServiceProvider/LumoServiceProvider.h"
#include "SolutionProviderFakes.h"
#include "gvlumo_rig.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"

namespace {

using namespace std::chrono_literals;
using lumo::LumoServiceRequestStatus;
using lumo::serviceattributes::Ticket;
using platform::Dictionary;
using platform::Value;

// Only status updates matter to these tests. The other callbacks must exist for the interface but
// do nothing.
struct Client : lumo::LumoServiceProviderClient {
    void handleServiceResponse(const lumo::LumoServiceResponse &) override {}
    void handleServiceStatusUpdate(const lumo::LumoServiceStatusUpdate &) override { ++states; }
    void handleInfrastructureReset(int32_t) override {}
    // Atomic because the updates may arrive on the service's queue while the test thread polls the
    // count.
    std::atomic<int> states{0};
};

sim::Device::Options deviceOptions() {
    sim::Device::Options options;
    // The Bluetooth address ends in 65 and each roll raises that last byte, so 66 is the first
    // rolled address the tests look for. The turning yaw gives the motion source something to
    // report.
    options.scenario = sim::Scenario::parse(R"({
        "device": {"yaw": [{"time": 0, "deg": 0}, {"time": 60, "deg": 90}]},
        "bluetooth": {"powerState": 5, "address": "11:22:33:44:55:65", "addressRollS": 0.5,
                      "rangingStates": [{"time": 0, "state": 3}]}})");
    options.booterPath = SIM_BOOTER_PATH;
    return options;
}

// Held by the stack whichever chip is used, but filled and read only by the overload that makes
// the real provider.
struct ChipProviderParts {
    std::shared_ptr<gvlumotest::FakeConfigProducer> config = std::make_shared<gvlumotest::FakeConfigProducer>();
    std::shared_ptr<gvlumotest::RecoveryRecord> recovery = std::make_shared<gvlumotest::RecoveryRecord>();
};

// The first parameter is never read. Its type alone picks the overload, so the stack's constructor
// can stay the same for both chips. The fake needs none of the other arguments.
std::unique_ptr<fakes::FakeLumoProvider> makeChip(fakes::FakeLumoProvider *, ChipProviderParts &,
                                                  const std::shared_ptr<platform::DispatchQueue> &,
                                                  lumo::proxyobjects::AOPLumoProxyObject *) {
    return std::make_unique<fakes::FakeLumoProvider>();
}

std::unique_ptr<GVLumoProvider> makeChip(GVLumoProvider *, ChipProviderParts &parts,
                                         const std::shared_ptr<platform::DispatchQueue> &queue,
                                         lumo::proxyobjects::AOPLumoProxyObject *proxy) {
    // The configuration is set before the provider is built, so it is there from the provider's
    // first look.
    parts.config->set(gvlumotest::standardConfig());
    GVLumoProvider::Options options;
    // The lambda holds its own shared reference to the record, so the record lives as long as a
    // recovery object may still be made.
    options.recoveryFactory = [record = parts.recovery](GVLumoRecoveryLink) {
        return std::make_unique<gvlumotest::RecordingRecovery>(record);
    };
    options.debugSettings = std::make_shared<GVGlobalDebugSettings>();
    return std::make_unique<GVLumoProvider>(queue, parts.config, proxy, nullptr, std::move(options));
}

// What the ranging manager builds, with a fake regulatory provider: the providers are made before
// their proxies, which they only keep a pointer to until traffic flows.
template <class ChipProvider> struct Stack {
    // The addresses of the proxies are taken here before the proxies are built. That is allowed as
    // long as nobody uses them yet, so no provider may call its proxy from its constructor.
    // Members are built in the order of their declaration, whatever the order in this list.
    Stack()
        : device(sim::Device::start(deviceOptions())),
          chip(makeChip(static_cast<ChipProvider *>(nullptr), chipParts, queue, &aop)),
          motion(queue, &motionProxy, 0.02), coex(queue, &coexProxy), bluetooth(queue, &bluetoothProxy),
          service({&aop, &motionProxy, &coexProxy, &bluetoothProxy, &transport, &regulatoryProxy},
                  {&bluetooth, &coex, &motion, &regulatory, chip.get()}, &client, queue, nullptr, factory) {}
    // The simulated sources stop first, so that nothing reaches a proxy that has gone.
    ~Stack() { device.reset(); }

    // Declared first so that the device, the providers and the service all live within the
    // temporary root's lifetime.
    platform::testing::TempStateRoot root;
    std::shared_ptr<sim::Device> device;
    // The providers and the service are all given this one queue.
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    // Has to stand before the chip, whose initializer reads and changes it.
    ChipProviderParts chipParts;
    std::unique_ptr<ChipProvider> chip;
    fakes::FakeRegulatoryProvider regulatory;
    GVMotionProvider2 motion;
    GVCoexProvider coex;
    GVBluetoothProvider bluetooth;
    // The proxies follow the providers in the declaration order, because each takes the address of
    // its provider, and chip.get() would otherwise read a pointer not yet built.
    lumo::proxyobjects::AOPLumoProxyObject aop{chip.get()};
    lumo::proxyobjects::MotionProxyObject motionProxy{&motion};
    lumo::proxyobjects::CoexProxyObject coexProxy{&coex};
    lumo::proxyobjects::BluetoothProxyObject bluetoothProxy{&bluetooth};
    // There is no transport provider in this stack, so the proxy gets none and the service's list
    // of providers below has none either.
    lumo::proxyobjects::TransportProxyObject transport{nullptr};
    lumo::proxyobjects::RegulatoryProxyObject regulatoryProxy{&regulatory};
    // Shared with the service so that the tests can look at the fusion fake it creates.
    std::shared_ptr<lumo::testing::FakeFactory> factory = std::make_shared<lumo::testing::FakeFactory>();
    Client client;
    // Declared last, so it is built after everything it is given a pointer to and destroyed before
    // any of it.
    lumo::LumoServiceProvider service;
};

// Builds a stack for each test and hands it over only after the service has reported a state, so
// the test bodies can register requests straight away.
template <class ChipProvider> class OnTheSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        stack = std::make_unique<Stack<ChipProvider>>();
        stack->service.start();
        // The real chip provider reports its own readiness.
        if constexpr (std::is_same_v<ChipProvider, fakes::FakeLumoProvider>) {
            infrastructureReady();
        }
        // Looks every 10 ms, at most 500 times, so the wait ends with the first update or after
        // about five seconds.
        for (int i = 0; i < 500 && stack->client.states == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // A fatal failure in SetUp keeps the test body from running, so no test works on a service
        // that never came up.
        ASSERT_GT(stack->client.states, 0);
    }
    // Ends the stack here, so its teardown belongs to the test and not to the fixture's
    // destructor.
    void TearDown() override { stack.reset(); }

    // Feeds the event into the proxy, the way a chip provider would deliver it, so the service's
    // real handling runs.
    void infrastructureReady() {
        lumo::AOPLumoEvent e;
        e.type = lumo::AOPLumoEvent::Type::InfrastructureStatusUpdate;
        e.lumo_infra_status_update = lumo::LumoInfraStatusUpdate{lumo::LumoInfrastructureEvent::Ready};
        stack->aop.ingestEvent(e);
    }
    // Plays the chip's part for one ticket. The fake answers commands but doesn't report progress,
    // so each change of a ranging task has to be sent from the test.
    void chipReports(Ticket ticket, LumoServiceRequestStatus status) {
        lumo::AOPLumoEvent e;
        e.type = lumo::AOPLumoEvent::Type::SchedulingTaskStatusUpdate;
        e.task_status_update = lumo::LumoServiceRequestStatusUpdate{ticket, status, 0};
        stack->aop.ingestEvent(e);
    }
    Ticket registerSensorFusionRequest() {
        lumo::LumoServiceRequest r(lumo::serviceattributes::Role::Initiator,
                                   lumo::serviceattributes::MacMode::PointToShare, std::nullopt,
                                   lumo::serviceattributes::MeasurementType::SensorFusion,
                                   lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        r.range_enable_params.rf_channel = 1; // channel 9
        const lumo::LumoServiceResult result = stack->service.registerForService(r);
        EXPECT_FALSE(result.error.has_value());
        // get_if gives null when the result holds another alternative. The caller then gets 0,
        // which the test takes as no ticket.
        const auto *internal = std::get_if<lumo::LumoServiceRequestInternal>(&result.value);
        return internal ? internal->ticket_id : 0;
    }
    // The last radio state the simulated coexistence manager received, after at least `count`
    // messages.
    std::optional<Dictionary> lastRadioState(size_t count) {
        const auto &manager = stack->device->coexManager();
        // The count covers messages of any kind, not just radio states. Too few within the
        // manager's wait gives an empty result.
        if (!manager->waitForReceived(count)) {
            return std::nullopt;
        }
        const auto received = manager->receivedMessages();
        // Walks from the newest message back, so the first match is the latest radio state and
        // other messages sent after it are passed over.
        for (auto it = received.rbegin(); it != received.rend(); ++it) {
            if (it->at("kMessageId") == Value(800)) {
                // Returned by value, since the list it comes from ends with this function.
                return *it->at("kMessageArgs").dictionary();
            }
        }
        return std::nullopt;
    }
    int imuSamples() {
        // The samples are counted on another thread under this same mutex. Before the service has
        // made a fusion manager the pointer is null and the count is 0.
        std::lock_guard<std::mutex> lock(stack->factory->signal.mutex());
        return stack->factory->fusion ? stack->factory->fusion->imuSamples : 0;
    }

    std::unique_ptr<Stack<ChipProvider>> stack;
};

using ProvidersOnTheSimulator = OnTheSimulator<fakes::FakeLumoProvider>;
using ProvidersAndChipOnTheSimulator = OnTheSimulator<GVLumoProvider>;

TEST_F(ProvidersOnTheSimulator, AnActiveSensorFusionRequestPowersTheRadioAndBringsMotionUntilItStops) {
    const Ticket ticket = registerSensorFusionRequest();
    ASSERT_NE(ticket, 0);
    EXPECT_FALSE(stack->service.sendUserTriggerStart(ticket, {}).error.has_value());
    // Messages sent during start-up are already in the list, so the waits below count from here.
    const size_t before = stack->device->coexManager()->receivedMessages().size();
    // The start command alone must not bring motion. It is the chip's report that ranging has
    // started that does.
    EXPECT_EQ(imuSamples(), 0);

    chipReports(ticket, LumoServiceRequestStatus::RangingDidStart);
    // Waiting for one more message than before makes sure the state examined was sent after the
    // report.
    const auto on = lastRadioState(before + 1);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->at("kDNVRCU1PowerOn"), Value(true));
    // The request's rf_channel value 1 arrives at the coexistence manager as the channel number 9.
    EXPECT_EQ(on->at("kDNVRCU1ChannelNum"), Value(9));
    EXPECT_EQ(on->at("kDNVRCU1OnDuration"), Value(200));
    EXPECT_EQ(on->at("kDNVRCU1CycleLength"), Value(3));
    EXPECT_EQ(on->at("kDNVRCU1FrameFormat"), Value(1));
    // The predicate runs under the signal's mutex, so it reads the fake directly. Calling
    // imuSamples() here would lock that mutex a second time.
    EXPECT_TRUE(stack->factory->signal.waitFor([&] { return stack->factory->fusion->imuSamples >= 10; }, 10s));

    chipReports(ticket, LumoServiceRequestStatus::RangingStopped);
    // One message for the start and one for the stop, so at least two since the count was taken.
    const auto off = lastRadioState(before + 2);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->at("kDNVRCU1PowerOn"), Value(false));
    // The stop went to the motion manager before the radio state was sent; let the samples
    // already on their way land.
    std::this_thread::sleep_for(100ms);
    const int stopped = imuSamples();
    std::this_thread::sleep_for(200ms);
    // Equal counts 200 ms apart show that samples have stopped, where a single reading could only
    // show how many had come.
    EXPECT_EQ(imuSamples(), stopped);
}

TEST_F(ProvidersOnTheSimulator, AnAddressRollProgramsTheChipsConnectionlessAddress) {
    // The bytes come last first: the scenario's 11:22:33:44:55:65 is returned as 65, 55, 44, 33,
    // 22, 11.
    EXPECT_EQ(stack->bluetooth.getAdvertisingAddress(), (std::array<uint8_t, 6>{0x65, 0x55, 0x44, 0x33, 0x22, 0x11}));
    // The roll comes from the simulated device in its own time, so the test polls for up to about
    // five seconds.
    for (int i = 0; i < 500 && stack->chip->properties.values().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // A snapshot, because further rolls may add writes while the checks below run.
    const auto properties = stack->chip->properties.values();
    ASSERT_FALSE(properties.empty());
    EXPECT_EQ(properties[0].type, lumo::AOPLumoPropertyMessage::Type::SetLumoConnectionlessMacAddress);
    // The first write holds the first rolled address: 0x65 has become 0x66, the other five bytes
    // are unchanged, and two zero bytes fill the six up to eight.
    EXPECT_EQ(properties[0].mac_address, (std::array<uint8_t, 8>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00}));
    // Messaging came on with the service provider's start and the framework's "on".
    EXPECT_TRUE(stack->device->bluetooth()->rangingEnabled());
}

// The same roll through the real chip provider: the simulated supervisor gets property 211 with
// the new address once the chip is ready (a roll before that is refused; a later one goes).
TEST_F(ProvidersAndChipOnTheSimulator, AnAddressRollWritesTheChipsConnectionlessAddressProperty) {
    const auto &supervisor = stack->device->supervisor();
    const auto rolled = [&] {
        for (const auto &[type, value] : supervisor->propertyWrites()) {
            // The first byte may be past 0x66 because earlier rolls can be refused: 0x68 after
            // three rolls passes, the unrolled 0x65 doesn't. The size is tested first, so that
            // exactly seven bytes are left to compare with the seven in the array.
            if (type == 211 && value.size() == 8 && value[0] >= 0x66 &&
                std::equal(value.begin() + 1, value.end(),
                           std::array<uint8_t, 7>{0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00}.begin())) {
                return true;
            }
        }
        return false;
    };
    // Polled, since the chip has to become ready and a roll has to follow before the property
    // appears.
    EXPECT_TRUE(gvlumotest::eventually(rolled));
}

} // namespace

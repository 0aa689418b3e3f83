// Ranging end to end on the simulated device: the ranging library's service provider, scheduler
// and proxy objects over the real chip provider and chip controller, the world's measurements
// checked at the solution provider's engine seam against the world's truth. The other providers
// and the engine are fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "GVLumoProvider.h"
#include "ProxyFakes.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "ServiceProvider/LumoServiceProvider.h"
#include "SolutionProviderFakes.h"
#include "gvlumo_rig.h"
#include "platform/testing/temp_root.h"
#include "sim/device.h"
#include "sim/world.h"

namespace {

using namespace std::chrono_literals;
using lumo::serviceattributes::Ticket;

// The peer-to-peer test spells this same address as bytes, lowest first, so the two must change
// together.
constexpr uint64_t kPeer = 0x020000000001; // the default scenario's peer
// The value that goes into rf_channel is 1, not the 9 of the name.
constexpr uint8_t kChannel9 = 1;
constexpr double kSpeedOfLight = 299792458.0;
// One tick is about 1.0016 ps, or roughly 0.3 mm of range.
constexpr double kFastTicksPerSecond = 9.984e11;

struct Client : lumo::LumoServiceProviderClient {
    void handleServiceResponse(const lumo::LumoServiceResponse &) override {}
    void handleServiceStatusUpdate(const lumo::LumoServiceStatusUpdate &) override { ++states; }
    void handleInfrastructureReset(int32_t) override {}
    // Atomic because startStack polls it from the test thread while status callbacks may increment
    // it on another.
    std::atomic<int> states{0};
};

GVLumoProvider::Options providerOptions(const std::shared_ptr<gvlumotest::RecoveryRecord> &record) {
    GVLumoProvider::Options options;
    // Capturing the shared pointer by value keeps the record alive as long as the factory is. Each
    // call stores the link it was given, then hands the same record to the new recovery object.
    options.recoveryFactory = [record](GVLumoRecoveryLink link) {
        record->link.emplace(link);
        return std::make_unique<gvlumotest::RecordingRecovery>(record);
    };
    options.debugSettings = std::make_shared<GVGlobalDebugSettings>();
    return options;
}

// What the ranging manager builds, with the chip provider real and the other providers fakes.
struct Stack {
    // Members are built in declaration order, whatever the order written here. The aop proxy
    // therefore receives the address of chip before chip is constructed: its constructor may keep
    // that pointer but must not call through it.
    explicit Stack(sim::Scenario scenario)
        : device(start(std::move(scenario))), chip(queue, config, &aop, nullptr, providerOptions(recovery)),
          service({&aop, &motionProxy, &coexProxy, &bluetoothProxy, &transport, &regulatoryProxy},
                  {&bluetooth, &coex, &motion, &regulatory, &chip}, &client, serviceQueue, nullptr, factory) {
        // Set in the body, so the chip provider and the service both exist before the
        // configuration arrives, and startStack calls start() only afterwards.
        config->set(gvlumotest::standardConfig());
    }

    static std::shared_ptr<sim::Device> start(sim::Scenario scenario) {
        sim::Device::Options options;
        options.scenario = std::move(scenario);
        options.booterPath = SIM_BOOTER_PATH;
        return sim::Device::start(options);
    }

    // Declared first so that it exists before the device starts and is destroyed after everything
    // else in the stack.
    platform::testing::TempStateRoot root;
    std::shared_ptr<sim::Device> device;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.SensorQueue");
    std::shared_ptr<platform::DispatchQueue> serviceQueue = platform::DispatchQueue::create("e2e.service");
    std::shared_ptr<gvlumotest::FakeConfigProducer> config = std::make_shared<gvlumotest::FakeConfigProducer>();
    std::shared_ptr<gvlumotest::RecoveryRecord> recovery = std::make_shared<gvlumotest::RecoveryRecord>();
    fakes::FakeRegulatoryProvider regulatory;
    fakes::FakeMotionProvider motion;
    fakes::FakeCoexProvider coex;
    fakes::FakeBluetoothProvider bluetooth;
    lumo::proxyobjects::AOPLumoProxyObject aop{&chip};
    lumo::proxyobjects::MotionProxyObject motionProxy{&motion};
    lumo::proxyobjects::CoexProxyObject coexProxy{&coex};
    lumo::proxyobjects::BluetoothProxyObject bluetoothProxy{&bluetooth};
    // The one proxy without a provider behind it: the service gets six proxies but five providers.
    lumo::proxyobjects::TransportProxyObject transport{nullptr};
    lumo::proxyobjects::RegulatoryProxyObject regulatoryProxy{&regulatory};
    GVLumoProvider chip;
    std::shared_ptr<lumo::testing::FakeFactory> factory = std::make_shared<lumo::testing::FakeFactory>();
    Client client;
    // Keep this last. It holds raw pointers to the proxies, providers and client above, and being
    // destroyed first it never outlives them.
    lumo::LumoServiceProvider service;
};

class RangingOnTheSimulator : public ::testing::Test {
protected:
    // Returns once the first status update has reached the client, so no test registers a request
    // before the service has reported its state.
    void startStack(sim::Scenario scenario = sim::Scenario::defaults()) {
        stack = std::make_unique<Stack>(std::move(scenario));
        stack->service.start();
        ASSERT_TRUE(gvlumotest::eventually([&] { return stack->client.states > 0; }));
    }
    void TearDown() override { stack.reset(); }

    // Returns 0 when the response carries no internal request. Callers treat 0 as failure and
    // check for it, since a helper that returns a value cannot use ASSERT macros.
    Ticket registerRequest(const lumo::LumoServiceRequest &request) {
        const auto result = stack->service.registerForService(request);
        EXPECT_FALSE(result.error.has_value());
        const auto *internal = std::get_if<lumo::LumoServiceRequestInternal>(&result.value);
        return internal ? internal->ticket_id : 0;
    }
    Ticket rangePointToShare() {
        auto request = lumo::defaultPointToShareInitiatorRequest();
        request.range_enable_params.rf_channel = kChannel9;
        const Ticket ticket = registerRequest(request);
        EXPECT_NE(ticket, 0);
        // No peer is named in this trigger, unlike in the peer-to-peer test, which passes its
        // descriptor.
        EXPECT_FALSE(stack->service.sendUserTriggerStart(ticket, {std::nullopt, 0, 0, 1}).error.has_value());
        return ticket;
    }
    // The engine's range results once it has at least `count`.
    std::vector<lumo::RangeResult> rangeResults(size_t count) {
        auto &f = *stack->factory;
        // The engine pointer is tested first because the factory has none until the service asks
        // for one.
        EXPECT_TRUE(f.signal.waitFor([&] { return f.engine && f.engine->rangeResults.size() >= count; }, 60s));
        std::lock_guard<std::mutex> lock(f.signal.mutex());
        // The copy is made while the lock is held, so tests can walk it while the engine goes on
        // collecting results.
        return f.engine->rangeResults;
    }
    // Truth by (ticket, cycle as reported, peer).
    std::map<std::tuple<uint16_t, uint16_t, uint64_t>, sim::TruthRecord> truth() const {
        std::map<std::tuple<uint16_t, uint16_t, uint64_t>, sim::TruthRecord> byCycle;
        for (const auto &record : stack->device->world()->truthSince(0)) {
            // The cast matches the 16-bit index in the results: cycle 65537 is stored under 1. A
            // later record with the same key replaces the earlier one.
            byCycle[{record.ticket, static_cast<uint16_t>(record.cycle), record.mac}] = record;
        }
        return byCycle;
    }

    std::unique_ptr<Stack> stack;
};

TEST_F(RangingOnTheSimulator, PointToShareRangesMatchTheTruthWithinTheNoise) {
    startStack();
    const Ticket ticket = rangePointToShare();
    const auto results = rangeResults(100);
    // Taken after the results, so the cycles they refer to have already been recorded; a snapshot
    // taken earlier would lack the newest ones.
    const auto byCycle = truth();
    const double sigma = stack->device->scenario().noise.rangeM;
    double squares = 0;
    size_t n = 0;
    for (const auto &r : results) {
        ASSERT_EQ(r.ticketId, ticket);
        ASSERT_EQ(r.macAddress, kPeer);
        const auto found = byCycle.find({ticket, r.rangeResultEvent.cycleIndex, r.macAddress});
        ASSERT_NE(found, byCycle.end()) << r.rangeResultEvent.cycleIndex;
        // The time of flight is one way, so nothing is halved: 10000 ps gives about 2.998 m.
        const double rangeM = r.rangeResultEvent.tofPicosec * 1e-12 * kSpeedOfLight;
        const double error = rangeM - found->second.rangeM;
        // With normally distributed errors, a sample falls outside five sigma less than once in a
        // million.
        EXPECT_LT(std::abs(error), 5 * sigma) << r.rangeResultEvent.cycleIndex;
        squares += error * error;
        ++n;
    }
    ASSERT_GE(n, 100u);
    const double rmse = std::sqrt(squares / static_cast<double>(n));
    // Bounds the spread on both sides: a sigma of 0.10 m accepts 0.08 to 0.12 m. Noise that is
    // missing fails as well as noise that is too large, and a constant bias raises the figure too.
    // With 100 normal samples the estimate itself scatters by about 7%, so fewer results would
    // need a wider tolerance.
    EXPECT_NEAR(rmse, sigma, 0.2 * sigma);
}

TEST_F(RangingOnTheSimulator, WithoutNoiseTheChipMeasuresTheGeometry) {
    auto scenario = sim::Scenario::defaults();
    scenario.noise = sim::Noise{0, 0, 0, 0};
    startStack(std::move(scenario));
    const Ticket ticket = rangePointToShare();
    const auto results = rangeResults(10);
    const auto byCycle = truth();
    for (const auto &r : results) {
        const auto found = byCycle.find({ticket, r.rangeResultEvent.cycleIndex, r.macAddress});
        ASSERT_NE(found, byCycle.end());
        const auto &t = found->second;
        // One picosecond is about 0.3 mm, which leaves room for rounding but not for noise.
        EXPECT_NEAR(r.rangeResultEvent.tofPicosec, t.tofPs, 1.0);
        // Whole degrees on the chip's field: the model's PDOA rounded.
        ASSERT_TRUE(r.rangeResultEvent.azimuthPdoaDeg && r.rangeResultEvent.elevationPdoaDeg);
        EXPECT_EQ(*r.rangeResultEvent.azimuthPdoaDeg, t.reportedPdoaAzimuthDeg);
        EXPECT_EQ(*r.rangeResultEvent.elevationPdoaDeg, t.reportedPdoaElevationDeg);
        // Rounding moves a value by half a degree at most, as 12.4 becomes 12; an exact half is
        // still accepted.
        EXPECT_LE(std::abs(t.reportedPdoaAzimuthDeg - t.pdoaAzimuthDeg), 0.5);
        EXPECT_LE(std::abs(t.reportedPdoaElevationDeg - t.pdoaElevationDeg), 0.5);
    }
}

TEST_F(RangingOnTheSimulator, PeerToPeerTimestampsGiveTheRangeWithinOneTick) {
    startStack();
    lumo::LumoDeviceDescriptor peer;
    peer.type = 1;
    // Lowest byte first: 0x01 at index 0 and 0x02 at index 5 make 0x020000000001, which is kPeer.
    peer.lumo_mac_address = std::array<uint8_t, 8>{0x01, 0, 0, 0, 0, 0x02, 0, 0};
    auto request = lumo::defaultPeerToPeerInitiatorRequest(peer);
    request.range_enable_params.rf_channel = kChannel9;
    const Ticket ticket = registerRequest(request);
    ASSERT_NE(ticket, 0);
    ASSERT_FALSE(stack->service.sendUserTriggerStart(ticket, {peer, 0, 0, 1}).error.has_value());

    auto &f = *stack->factory;
    ASSERT_TRUE(f.signal.waitFor([&] { return f.engine && f.engine->timestampEvents.size() >= 5; }, 30s));
    std::vector<lumo::RangeTimestampEvent> events;
    {
        std::lock_guard<std::mutex> lock(f.signal.mutex());
        events = f.engine->timestampEvents;
    }
    const auto byCycle = truth();
    const double sigma = stack->device->scenario().noise.rangeM;
    for (const auto &local : events) {
        // The engine supplies only this device's half of the exchange; the peer's half comes from
        // the world's truth record below.
        ASSERT_EQ(local.eventSource(), lumo::RangeTimestampEvent::Source::Local);
        const auto found = byCycle.find({ticket, local.timestamps.cycleIndex, kPeer});
        ASSERT_NE(found, byCycle.end());
        const auto &remote = found->second.remoteTimestamps;
        ASSERT_TRUE(remote);
        // Signed, because noise at a very short range can make the difference of products
        // negative, which would wrap if unsigned. The products fit in 64 bits while each interval
        // stays below about 3.04e9 ticks, or 3 ms.
        const auto rttI = static_cast<int64_t>(remote->roundTrip);
        const auto tatI = static_cast<int64_t>(remote->turnAround);
        const auto rttR = static_cast<int64_t>(local.timestamps.roundTripTime);
        const auto tatR = static_cast<int64_t>(local.timestamps.turnAroundTime);
        // Double-sided two-way ranging, which allows unequal turnaround times. For a flight of 10
        // ticks with tatI 1000 and tatR 2000, rttI is 2020 and rttR 1020: (2060400 - 2000000) /
        // 6040 = 10.
        const double tofTicks =
            std::round(static_cast<double>(rttI * rttR - tatI * tatR) / static_cast<double>(rttI + tatI + rttR + tatR));
        // The timestamps carry the cycle's noise: they agree with the ToF the chip reported.
        const double reportedTicks = found->second.reportedTofPs * 1e-12 * kFastTicksPerSecond;
        EXPECT_NEAR(tofTicks, reportedTicks, 1.0) << local.timestamps.cycleIndex;
        // The true range excludes the cycle's noise, hence the wider five-sigma bound here.
        EXPECT_NEAR(tofTicks / kFastTicksPerSecond * kSpeedOfLight, found->second.rangeM, 5 * sigma);
    }
}

} // namespace

/*
 * Runs the Bluetooth provider and its adapter against fake platform objects, and once against the
 * simulator. The fixture holds the queue, the proxy and the fakes; a test builds a provider on
 * them, rolls the address or changes the framework state, and checks the recorded events, the
 * enable requests and the log. Work crosses a queue, so the tests wait for an event or a log line,
 * or drain the queue with settle(), before they check results that arrive there.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "GVBluetoothProvider.h"
#include "GVKestelAdapter.h"
#include "GVUtilities.h"
#include "ProviderTestSupport.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/testing/fake_bluetooth.h"
#include "platform/testing/fresh_process.h"
#include "sim/bluetooth_source.h"

namespace {

using namespace std::chrono_literals;
using Address = std::array<uint8_t, 6>;
using platform::Data;
using platform::log::Level;

// The same address in both byte orders: the platform's 11 22 33 44 55 66 must come out of the
// provider as 66 55 44 33 22 11. All six bytes differ, so a partial or missing reversal shows.
const Data kPlatformAddress{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Address kReversed{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// Builds a fresh but equal error on each call, so a test can script one and compare the reply with
// another. Its domain, code and description reappear in the expected log text.
platform::ErrorValue enableError() {
    return platform::ErrorValue{"com.quenta.kestel", 3,
                                std::make_shared<const platform::Dictionary>(platform::Dictionary{
                                    {platform::kLocalizedDescriptionKey, platform::Value("radio is off")}})};
}

class BluetoothProviderTest : public ::testing::Test {
protected:
    BluetoothProviderTest() {
        proxy.setEventConsumer(&consumer);
        manager->setAddress(kPlatformAddress);
    }

    // The provider keeps a raw pointer to the proxy. The tests hold the provider in a local of the
    // test body, which goes before the fixture's members do.
    std::unique_ptr<GVBluetoothProvider> make() {
        return std::make_unique<GVBluetoothProvider>(queue, &proxy,
                                                     GVBluetoothProvider::Platform{manager, rangings.factory()});
    }
    // A framework state change takes three hops on the queue: the client's call, the adapter's
    // handler, the enable's reply.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            queue->sync([] {});
        }
    }

    platform::log::CaptureSink log;
    // Declared before the proxy, which is given its address, so it is destroyed after the proxy.
    providertests::RecordingConsumer consumer;
    lumo::proxyobjects::BluetoothProxyObject proxy{nullptr};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.bluetooth");
    std::shared_ptr<platform::testing::FakePeripheralManager> manager =
        std::make_shared<platform::testing::FakePeripheralManager>();
    platform::testing::FakeRangingFactory rangings;
};

TEST_F(BluetoothProviderTest, TheAddressComesReversedAndEachRollSendsTheCurrentOne) {
    auto provider = make();
    EXPECT_EQ(provider->getAdvertisingAddress(), kReversed);
    // The log shows the platform's order, not the reversed one that the call returns.
    EXPECT_TRUE(log.contains("GVBluetoothProvider: BT Adv Address = <11223344 5566>"));
    EXPECT_TRUE(provider->start());

    // The first roll repeats the address already set and must still send an event: the provider
    // does not filter out equal addresses.
    manager->rollAddress(kPlatformAddress);
    manager->rollAddress(Data{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6});
    ASSERT_TRUE(consumer.bluetooth.waitFor(2));
    const auto events = consumer.bluetooth.values();
    EXPECT_EQ(events[0].type, lumo::LumoBluetoothEvent::Type::AddressRoll);
    EXPECT_EQ(events[0].roll_evt, kReversed);
    EXPECT_EQ(events[1].roll_evt, (Address{0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1}));
    // Read after both events arrived, so it is an upper bound for their time; the lower bound
    // leaves a slow machine 60 seconds.
    const double now = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
    EXPECT_LE(events[1].time, now);
    EXPECT_GT(events[1].time, now - 60e9); // steady-clock nanoseconds
    EXPECT_EQ(log.count("BT address roll event."), 2u);
}

TEST_F(BluetoothProviderTest, WithoutAUsableAddressNothingIsReturnedAndARollSendsNothing) {
    struct Case {
        int state;
        std::optional<Data> address;
        const char *logged;
        const char *stateName;
    };
    const char *notOn = "GVBluetoothProvider: cannot get BT advertising address because BQManager is not powered on.";
    // The first four rows have a good address but a manager that is not powered on, with 9
    // standing for a value outside the known states, which is named like 0. The last three are
    // powered on with 8, 5 or no bytes; a missing address is reported as length 0.
    const Case cases[] = {
        {4, kPlatformAddress, notOn, "BQManagerStatePoweredOff"},
        {0, kPlatformAddress, notOn, "BQManagerStateUnknown"},
        {3, kPlatformAddress, notOn, "BQManagerStateUnauthorized"},
        {9, kPlatformAddress, notOn, "BQManagerStateUnknown"},
        {5, Data(8, 0x42), "advertisingAddress.length (8) != lumo::kBtAdvAddressByteLength (6)",
         "BQManagerStatePoweredOn"},
        {5, Data(5, 0x42), "advertisingAddress.length (5) != lumo::kBtAdvAddressByteLength (6)",
         "BQManagerStatePoweredOn"},
        {5, std::nullopt, "advertisingAddress.length (0) != lumo::kBtAdvAddressByteLength (6)",
         "BQManagerStatePoweredOn"},
    };
    auto provider = make();
    provider->start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        // Cleared for each row, because rows share their expected texts and an earlier row's line
        // would satisfy a later check.
        log.clear();
        manager->setState(c.state);
        manager->setAddress(c.address);
        EXPECT_EQ(provider->getAdvertisingAddress(), std::nullopt);
        EXPECT_TRUE(log.contains(Level::Error, c.logged));
        manager->rollAddress(c.address);
        EXPECT_TRUE(log.contains(Level::Error,
                                 std::string("BT Advertising Address was nullopt. BQManager state is ") + c.stateName));
    }
    settle();
    // Checked after the queue is drained, so an event still on its way from one of the seven rolls
    // would be counted.
    EXPECT_EQ(consumer.bluetooth.size(), 0u);
}

TEST_F(BluetoothProviderTest, StartEnablesOnceAndEveryFrameworkOnEnablesAgain) {
    auto provider = make();
    const auto ranging = rangings.last();
    ASSERT_TRUE(ranging);
    // Building the provider must not switch messaging on by itself; the first request belongs to
    // start().
    EXPECT_TRUE(ranging->enableRequests().empty());
    provider->start();
    EXPECT_EQ(ranging->enableRequests(), std::vector<bool>{true});

    struct Case {
        int state;
        size_t enables;
        std::string logged;
    };
    // The enables column is a running total that includes the one from start(): the first On makes
    // it 2, the four other states leave it there, and the last On makes it 3. State 7 is unknown,
    // so its name in the log is empty.
    const Case cases[] = {
        {3, 2, "Kestix changed state: KSStateOn"},
        {2, 2, "Kestix changed state: KSStateOff"},
        {1, 2, "Kestix changed state: KSStateResetting"},
        {0, 2, "Kestix changed state: KSStateUnknown"},
        {7, 2, "Kestix changed state: "},
        {3, 3, "Kestix changed state: KSStateOn"},
    };
    for (const Case &c : cases) {
        log.clear();
        ranging->changeState(c.state);
        settle();
        EXPECT_EQ(ranging->enableRequests().size(), c.enables) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    EXPECT_TRUE(ranging->isEnabled());
}

TEST_F(BluetoothProviderTest, AFailedEnableIsLoggedAndTriedAgainAtTheNextOn) {
    // The failure is tested on a supported platform here and on an unsupported one in the next
    // test; this makes sure that the two differ.
    ASSERT_TRUE(GVIsSupportedPlatform());
    auto provider = make();
    const auto ranging = rangings.last();
    // A scripted error answers one enable. The request from start() gets it, and the one caused by
    // the later On succeeds, which gives two requests in total.
    ranging->scriptEnable(enableError());
    provider->start();
    // The reply comes back through the queue after start() has returned, so the test waits for the
    // log line before it looks at the exact text and the enabled flag.
    ASSERT_TRUE(log.waitFor("Failed to enable SPMI messages via Kestix with error:", 5s));
    EXPECT_TRUE(log.contains(Level::Error, "Failed to enable SPMI messages via Kestix with error: Error "
                                           "Domain=com.quenta.kestel Code=3 \"radio is off\""));
    EXPECT_FALSE(ranging->isEnabled());
    ranging->changeState(3);
    settle();
    EXPECT_TRUE(ranging->isEnabled());
    EXPECT_EQ(ranging->enableRequests().size(), 2u);
}

TEST_F(BluetoothProviderTest, AFailedEnableOnAnUnsupportedPlatformOnlyLogs) {
    // The device properties apply to the whole process, so they are changed in a separate one
    // where no other test can see them.
    platform::testing::expectInFreshProcess([&] {
        platform::setDeviceProperties(
            std::make_shared<platform::DeviceSettings>(platform::Dictionary{{"SupportsLumo", platform::Value(false)}}));
        ASSERT_FALSE(GVIsSupportedPlatform());
        auto provider = make();
        rangings.last()->scriptEnable(enableError());
        provider->start();
        ASSERT_TRUE(log.waitFor("Failed to enable SPMI messages via Kestix with error:", 5s));
        // With the log line already there, draining the queue gives a wrongly issued second enable
        // the time to show; messaging must still be off.
        settle();
        EXPECT_FALSE(rangings.last()->isEnabled());
    });
}

TEST_F(BluetoothProviderTest, LibraryMessagesAreNotServedAndProbeSaysYes) {
    auto provider = make();
    using Type = lumo::LumoBluetoothMessage::Type;
    EXPECT_FALSE(provider->relayToProvider(lumo::LumoBluetoothMessage{Type::Unspecified}));
    EXPECT_TRUE(log.contains(Level::Error, "Got LumoBluetoothMessage::Type::Unspecified."));
    EXPECT_FALSE(provider->relayToProvider(lumo::LumoBluetoothMessage{Type::GetAdvAddress}));
    EXPECT_TRUE(log.contains(Level::Error, "LumoBluetoothMessage GetAdvAddress - not yet implemented"));
    // 5 is cast in as a value with no enumerator, to reach the path behind the named message
    // types.
    EXPECT_FALSE(provider->relayToProvider(lumo::LumoBluetoothMessage{static_cast<Type>(5)}));
    EXPECT_TRUE(provider->probe());
    EXPECT_TRUE(log.contains("GVBluetoothProvider: Probe"));
}

TEST_F(BluetoothProviderTest, StopEndsTheWatchAndLeavesMessagingOn) {
    auto provider = make();
    provider->start();
    settle();
    // One observer after start() and none after stop() shows that the watch is really removed, not
    // just ignored.
    EXPECT_EQ(manager->observerCount(platform::bluetooth::kAdvertisingAddressKey), 1u);
    EXPECT_TRUE(provider->stop());
    EXPECT_EQ(manager->observerCount(platform::bluetooth::kAdvertisingAddressKey), 0u);
    manager->rollAddress(kPlatformAddress);
    settle();
    EXPECT_EQ(consumer.bluetooth.size(), 0u);
    EXPECT_EQ(rangings.last()->enableRequests(), std::vector<bool>{true}); // never switched off
    EXPECT_TRUE(rangings.last()->isEnabled());
}

// Destroys the provider while another thread is still rolling the address and changing the state.
// Twenty rounds with different delays move the destruction to different points of that traffic.
TEST_F(BluetoothProviderTest, NothingReachesTheProviderOnceItIsGone) {
    for (int round = 0; round < 20; ++round) {
        auto provider = make();
        provider->start();
        // Keeps the fake client alive after the provider and its adapter are gone, so that the
        // thread can go on reporting states to a delegate that may no longer exist.
        const auto ranging = rangings.last();
        std::thread roller([&] {
            for (int i = 0; i < 20; ++i) {
                manager->rollAddress(kPlatformAddress);
                ranging->changeState(3);
            }
        });
        // The delay runs through 0, 200, 400, 600 and 800 microseconds and starts over; round 7,
        // for example, waits 2 * 200 = 400.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        provider.reset();
        EXPECT_EQ(manager->observerCount(platform::bluetooth::kAdvertisingAddressKey), 0u);
        roller.join();
        // How many events got through before the destruction depends on timing, so the counts are
        // taken once the thread has ended, and the test asks just that one more roll and one more
        // On leave them unchanged.
        const size_t events = consumer.bluetooth.size();
        const size_t enables = ranging->enableRequests().size();
        manager->rollAddress(kPlatformAddress);
        ranging->changeState(3);
        settle();
        EXPECT_EQ(consumer.bluetooth.size(), events);
        EXPECT_EQ(ranging->enableRequests().size(), enables);
    }
}

TEST_F(BluetoothProviderTest, ProgramErrorsEndTheProcess) {
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // plain fork, which matters because the fixture's queue may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GVBluetoothProvider(nullptr, &proxy, {manager, rangings.factory()}), "fDispatchQueue");
    EXPECT_DEATH(GVBluetoothProvider(queue, nullptr, {manager, rangings.factory()}), "fBtProxyObject");
    EXPECT_DEATH(GVKestelAdapter::initWithQueue(nullptr, rangings.factory()),
                 "Invalid parameter: queue must not be null");
}

TEST(KestelAdapter, PassesTheFrameworksAnswersOn) {
    auto queue = platform::DispatchQueue::create("test.kestel");
    platform::testing::FakeRangingFactory rangings;
    auto adapter = GVKestelAdapter::initWithQueue(queue, rangings.factory());
    const auto ranging = rangings.last();
    ranging->scriptEnable(enableError());
    std::vector<std::optional<platform::ErrorValue>> replies;
    adapter->enableSPMIMessagingWithHandler([&](const auto &error) { replies.push_back(error); });
    adapter->enableSPMIMessagingWithHandler([&](const auto &error) { replies.push_back(error); });
    // An empty handler must be accepted: the request still goes out, but its reply is dropped, so
    // the replies below number two, not three.
    adapter->enableSPMIMessagingWithHandler(nullptr);
    std::optional<bool> enabled;
    adapter->querySPMIMessagingStatusWithHandler([&](bool on, const auto &error) { enabled = on && !error; });
    // A state change without a handler, then with one, then after it was cleared.
    std::vector<int> states;
    // State 2 is reported before a handler is set and is lost for good; setting one later does not
    // replay it.
    ranging->changeState(2);
    queue->sync([] {});
    adapter->setKestixStateHandler([&](int state) { states.push_back(state); });
    ranging->changeState(3);
    queue->sync([] {});
    // The handler goes after the delegate call posted its call, before that call runs.
    queue->sync([&] {
        // The queue is busy with this block, so the call posted here has to wait until the handler
        // has been cleared. If the adapter kept the handler from the time of posting, states would
        // end as 3, 3.
        adapter->rangingDidUpdateState(*ranging);
        adapter->setKestixStateHandler(nullptr);
    });
    queue->sync([] {});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], enableError());
    EXPECT_EQ(replies[1], std::nullopt);
    EXPECT_EQ(enabled, true);
    EXPECT_EQ(states, std::vector<int>{3});
}

TEST(BluetoothOnTheSimulator, TheChipAddressFollowsTheRollsAndMessagingComesOnWithTheFramework) {
    sim::BluetoothSection section;
    // Ends in 65, one below kPlatformAddress: the simulator's first roll is expected to raise it
    // to 66, which makes the rolled address equal kReversed.
    section.address = std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x65};
    section.addressRollS = 0.2;
    // The On comes after 0.05 s and the first roll after 0.2 s, so waiting for that one roll also
    // leaves time for the second enable.
    section.rangingStates = {{0.05, 3}};
    section.failingEnables = 1; // the start's enable: Bluetooth still coming up
    auto source = sim::BluetoothSource::create(section);
    platform::log::CaptureSink log;
    providertests::RecordingConsumer consumer;
    lumo::proxyobjects::BluetoothProxyObject proxy{nullptr};
    proxy.setEventConsumer(&consumer);
    auto queue = platform::DispatchQueue::create("test.bluetooth");
    GVBluetoothProvider provider(queue, &proxy, {source->peripheralManager(), source->rangingFactory()});
    EXPECT_EQ(provider.getAdvertisingAddress(), (Address{0x65, 0x55, 0x44, 0x33, 0x22, 0x11}));

    // The provider starts before the source, so its watch is in place and its first, failing
    // enable is made before the simulated events begin.
    provider.start();
    source->start();
    ASSERT_TRUE(consumer.bluetooth.waitFor(1));
    EXPECT_EQ(consumer.bluetooth.values()[0].roll_evt, kReversed);
    EXPECT_TRUE(log.contains(Level::Error, "Failed to enable SPMI messages via Kestix with error:"));
    EXPECT_TRUE(log.contains("Kestix changed state: KSStateOn"));
    // One request from start(), which fails, and one from the On, which succeeds.
    EXPECT_EQ(source->enableRequests(), 2u);
    EXPECT_TRUE(source->rangingEnabled());
    source->stop();
}

} // namespace

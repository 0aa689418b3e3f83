// The hello and power-statistics exchanges and the beacon allow-list against the simulated
// supervisor.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "GVErrors.h"
#include "provider_rig.h"

namespace {

using platform::log::Level;
using providertests::ProviderRig;

// Supervisor command types, used both to count what the simulated supervisor received and to
// choose which command it refuses. The failed-command test also expects the 37 in its error line,
// so constant and text go together.
constexpr uint32_t kHello = 37;
constexpr uint32_t kPowerStats = 38;

// Every report leaves the supervisor cut short, so the controller drops them all.
void dropReports(ProviderRig &rig) {
    // The fault touches the way back only: commands are still received and counted, so a test can
    // wait for supervisorCommands to rise while knowing that no answer will follow.
    rig.rig.device->supervisor()->updateFaults([](sim::SupervisorFaults &f) { f.reportSize = 100; });
}

TEST(LumoProviderExchanges, HelloAndPowerStatisticsAreAnswered) {
    ProviderRig rig;
    rig.toReady();
    const auto hello = rig.provider->sendHelloSync(5000);
    ASSERT_TRUE(hello);
    // The expected value comes from the chip's own response bytes put through the same decoder.
    // The test therefore checks that the answer travels up unchanged, and says nothing about
    // whether the decoding is right.
    const auto expected = Lumo::decodeHelloResponse(std::vector<uint8_t>(rig.rig.device->chip()->helloResponse()));
    EXPECT_EQ(Lumo::helloResponseToString(*hello), Lumo::helloResponseToString(expected));
    EXPECT_TRUE(rig.provider->getPowerStats(5000));
    // A deadline past the clock's end waits without one.
    EXPECT_TRUE(rig.provider->sendHelloSync(std::numeric_limits<int64_t>::max()));
    // The two hellos are the two calls above; bringing the rig to ready leaves none in this count,
    // which is why the tests here can compare with absolute numbers.
    EXPECT_EQ(rig.supervisorCommands(kHello), 2u);
    EXPECT_EQ(rig.supervisorCommands(kPowerStats), 1u);
}

// A timeout of 0 or below is already spent when the wait begins, but the command goes out before
// the wait. Both calls therefore return empty while each command is counted once.
TEST(LumoProviderExchanges, ZeroTimeoutSendsAndAnswersNothing) {
    ProviderRig rig;
    rig.toReady();
    platform::log::CaptureSink logs;
    EXPECT_FALSE(rig.provider->sendHelloSync(0));
    EXPECT_FALSE(rig.provider->getPowerStats(-1));
    EXPECT_TRUE(logs.contains("Timed out while waiting for hello response."));
    EXPECT_TRUE(logs.contains("Timed out while waiting for power stats response."));
    EXPECT_EQ(rig.supervisorCommands(kHello), 1u);
    EXPECT_EQ(rig.supervisorCommands(kPowerStats), 1u);
}

TEST(LumoProviderExchanges, OnlyAReportOfItsOwnKindAfterItsCommandAnswers) {
    ProviderRig rig;
    rig.toReady();
    ASSERT_TRUE(rig.provider->sendHelloSync(5000)); // the cache now holds a hello
    dropReports(rig);

    // A power-statistics report arriving while the hello waits wakes it, but does not answer it;
    // nor does the hello cached before the command.
    auto hello = std::async(std::launch::async, [&] { return rig.provider->sendHelloSync(600); });
    // The count was 1 after the first hello and reaches 2 when the asynchronous one arrives.
    // Reporting earlier could put the power statistics ahead of the command, and the wake-up
    // during the wait would go untested.
    ASSERT_TRUE(gvlumotest::eventually([&] { return rig.supervisorCommands(kHello) == 2; }));
    AOPLumoPowerStatsResponse stats;
    const auto message = rig.rig.device->chip()->powerStatsMessage();
    // Chip bytes begin kSupervisorPrefixSize into the report's buffer. Copying to its very start
    // would shift each field the decoder reads.
    std::copy(message.begin(), message.end(), stats.chipMessage.begin() + kSupervisorPrefixSize);
    platform::log::CaptureSink logs;
    rig.report(stats);
    // get() blocks until the waiting call has used up its timeout of 600, so the timeout line has
    // been logged by the time it is looked for.
    EXPECT_FALSE(hello.get());
    EXPECT_TRUE(logs.contains("Timed out while waiting for hello response."));

    // The power statistics stored then are no answer to a later command either.
    EXPECT_FALSE(rig.provider->getPowerStats(100));
}

TEST(LumoProviderExchanges, FromTheProviderQueueTheyAnswerNothingAtOnce) {
    ProviderRig rig;
    rig.toReady();
    std::optional<Lumo::HelloResponse> hello;
    std::optional<Lumo::GetPowerStatsResponse> stats;
    // The call runs on the provider's own queue, where it gives up before sending: unlike the zero
    // timeout, both counts stay 0. sync returns after the block has finished, so the two optionals
    // can be read here without further locking.
    rig.rig.queue->sync([&] {
        hello = rig.provider->sendHelloSync(5000);
        stats = rig.provider->getPowerStats(5000);
    });
    EXPECT_FALSE(hello);
    EXPECT_FALSE(stats);
    EXPECT_EQ(rig.supervisorCommands(kHello), 0u);
    EXPECT_EQ(rig.supervisorCommands(kPowerStats), 0u);
}

TEST(LumoProviderExchanges, AFailedCommandAnswersNothing) {
    ProviderRig rig;
    rig.toReady();
    // An entry for command 37 makes the supervisor refuse it, even with a default value. The call
    // then returns empty and leaves two error texts, one naming the command type and one the
    // status.
    rig.rig.device->supervisor()->updateFaults([](sim::SupervisorFaults &f) { f.refusedCommands[kHello] = {}; });
    platform::log::CaptureSink logs;
    EXPECT_FALSE(rig.provider->sendHelloSync(5000));
    EXPECT_TRUE(logs.contains(Level::Error, "Lumo returned error. Command type: 37"));
    EXPECT_TRUE(logs.contains("AOPLumoError. Status: SPU_COMMAND_SEND_FAILURE"));
}

lumo::LumoDeviceDescriptor beacon(int32_t type, uint8_t last) {
    lumo::LumoDeviceDescriptor d;
    d.type = type;
    d.bt_adv_address = std::array<uint8_t, 6>{1, 2, 3, 4, 5, last};
    return d;
}

// Beacon i gets the address 1,2,3,4,5,i, so an entry can be recognised by its place in the list.
// The cast to one byte would repeat addresses from 256 beacons on, far above the sizes used here.
std::vector<lumo::LumoDeviceDescriptor> beacons(size_t n, int32_t type = 2) {
    std::vector<lumo::LumoDeviceDescriptor> list;
    for (size_t i = 0; i < n; ++i) {
        list.push_back(beacon(type, static_cast<uint8_t>(i)));
    }
    return list;
}

TEST(LumoProviderExchanges, BeaconAllowListReachesProperty210) {
    ProviderRig rig;
    rig.toReady();
    std::optional<platform::ErrorValue> error;

    ASSERT_TRUE(rig.provider->pushBeaconWhitelist(beacons(25), &error));
    auto writes = rig.rig.propertyWrites(210);
    ASSERT_EQ(writes.size(), 1u);
    // The packet has one fixed size whatever the number of beacons: 25 addresses of 6 bytes take
    // 150 of the 162, and shorter lists leave their unused entries in place.
    ASSERT_EQ(writes.back().size(), 162u);
    auto list = BeaconAllowListPacket::decode(writes.back().data(), writes.back().size());
    ASSERT_TRUE(list);
    // Descriptor type 2 is sent as kind 0, and type 3 in the next push as kind 1.
    EXPECT_EQ(list->identifierKind, 0u);
    ASSERT_EQ(list->addresses.size(), 25u);
    EXPECT_EQ(list->addresses[24], (BeaconAllowListPacket::Address{1, 2, 3, 4, 5, 24}));

    ASSERT_TRUE(rig.provider->pushBeaconWhitelist(beacons(2, 3), &error));
    list = BeaconAllowListPacket::decode(rig.rig.propertyWrites(210).back().data(), 162);
    EXPECT_EQ(list->identifierKind, 1u);
    EXPECT_EQ(list->addresses.size(), 2u);

    platform::log::CaptureSink logs;
    // An empty list is a valid request that clears the supervisor's list: a full packet of 162
    // zeros is written instead of the write being skipped.
    ASSERT_TRUE(rig.provider->pushBeaconWhitelist({}, &error));
    EXPECT_TRUE(logs.contains("pushBeaconWhitelist: 0 beacons specified. Purging whitelist."));
    EXPECT_EQ(rig.rig.propertyWrites(210).back(), std::vector<uint8_t>(162, 0));
    // The same optional went through all three pushes, so this shows that none of the successful
    // ones set an error.
    EXPECT_FALSE(error);
}

TEST(LumoProviderExchanges, BeaconAllowListsThatCannotBeSentAreRefused) {
    ProviderRig rig;
    rig.toReady();
    auto mixed = beacons(3);
    // The odd type sits in the last place, so a check that compared just the first two beacons
    // would miss it.
    mixed[2].type = 3;
    auto typeOne = beacons(2, 1);
    auto noAddress = beacons(3);
    // The index in the expected text counts from zero: clearing entry 1, the second beacon, gives
    // "beacon 1".
    noAddress[1].bt_adv_address.reset();
    struct Case {
        const char *name;
        std::vector<lumo::LumoDeviceDescriptor> list;
        const char *text;
    };
    for (const auto &c : std::vector<Case>{
             {"26", beacons(26), "pushBeaconWhitelist: 26 beacons specified, but max allowed is: 25"},
             {"type 1", typeOne, "pushBeaconWhitelist: may only push BLE or UUID identified beacons."},
             {"mixed", mixed,
              "Given vector of different types beacons. All beacons must be of the same identifer type."},
             {"no address", noAddress, "pushBeaconWhitelist: beacon 1 has no Bluetooth advertising address."},
         }) {
        std::optional<platform::ErrorValue> error;
        platform::log::CaptureSink logs;
        EXPECT_FALSE(rig.provider->pushBeaconWhitelist(c.list, &error)) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->domain, kGVErrorDomain);
        // All four refusals share one domain and code, so a caller can tell them apart by the
        // description alone.
        EXPECT_EQ(error->code, 107) << c.name;
        EXPECT_EQ(error->localizedDescription(), c.text) << c.name;
        EXPECT_TRUE(logs.contains(Level::Error, c.text)) << c.name;
    }
    // The lists were refused before anything was written, so the supervisor never saw a partial or
    // shortened list.
    EXPECT_TRUE(rig.rig.propertyWrites(210).empty());

    // A refused write leaves the supervisor's list as it was.
    rig.rig.device->supervisor()->updateFaults(
        [](sim::SupervisorFaults &f) { f.refusedProperties[210] = platform::registry::kError; });
    std::optional<platform::ErrorValue> error;
    // One well-formed beacon passes the list checks, so this failure comes from the property write
    // and carries a text of its own.
    EXPECT_FALSE(rig.provider->pushBeaconWhitelist(beacons(1), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Failed to push beacon whitelist to AOP.");
}

} // namespace

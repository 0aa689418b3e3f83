/*
 * Checks the regulatory provider from its inputs to the events it relays. Airplane mode, country
 * and battery case reach it through the fixture's monitors; it derives whether UWB is allowed and
 * which power table holds, and tells the consumer when that differs from the last snapshot. The
 * first getRegulatoryConfig() call takes the first snapshot, so triggers before it bring no
 * events. Further tests cover queries, the start chain, debug settings, the first unlock of the
 * device and what becomes of callbacks and queued work when the provider is destroyed.
 */
#include "GVRegulatoryProvider.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "RegulatoryProviderFixture.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"

namespace {

using lumo::RegulatoryEventReason;
using lumo::RegulatoryEventType;
using regulatory_testing::Event;
using regulatory_testing::ProviderFixture;
using regulatory_testing::ProviderOptions;

struct Airplane {
    GVAirplaneModeStatus status;
};
struct Area {
    const char *code;
};
struct BatteryCase {
    bool attached;
    unsigned int second = 0;
};
struct Read {}; // the chip controller's first configuration takes the first snapshot

using Trigger = std::variant<Airplane, Area, BatteryCase, Read>;

// The reason names the trigger that changed the result, not the state that results: UWB can be
// lost to airplane mode and regained through a country.
const Event kDisallowedByAirplane{RegulatoryEventType::UWBDisallowed, RegulatoryEventReason::AirplaneModeChanged};
const Event kAllowedByAirplane{RegulatoryEventType::UWBAllowed, RegulatoryEventReason::AirplaneModeChanged};
const Event kDisallowedByCountry{RegulatoryEventType::UWBDisallowed, RegulatoryEventReason::CountryChanged};
const Event kAllowedByCountry{RegulatoryEventType::UWBAllowed, RegulatoryEventReason::CountryChanged};
const Event kTableByCountry{RegulatoryEventType::ConfigurationChanged, RegulatoryEventReason::CountryChanged};
const Event kTableByCase{RegulatoryEventType::ConfigurationChanged, RegulatoryEventReason::BatteryCaseStatusChanged};

// The last branch stands for Read, so a new alternative in Trigger would be taken for a read
// unless it gets its own branch above.
void drive(ProviderFixture &f, const Trigger &trigger) {
    if (const auto *airplane = std::get_if<Airplane>(&trigger)) {
        f.airplaneMode(airplane->status);
    } else if (const auto *area = std::get_if<Area>(&trigger)) {
        f.area(area->code);
    } else if (const auto *batteryCase = std::get_if<BatteryCase>(&trigger)) {
        f.batteryCase(batteryCase->attached, batteryCase->second);
    } else {
        f.provider->getRegulatoryConfig();
    }
}

// Traced for US with airplane mode on, the airplane area, off, then US: the first step disallows
// UWB and is reported; the area and the switch-off leave it disallowed and are silent; US allows
// it again, reported as a country change.
TEST(RegulatoryProvider, TriggerSequencesToEvents) {
    const Airplane off{GVAirplaneModeOff}, on{GVAirplaneModeOn}, unknown{GVAirplaneModeStatusUnknown};
    const struct {
        const char *name;
        // Applied in order to a started provider. The position of Read matters: a country set
        // before it is part of the first snapshot and silent, while the same country set after it
        // is an event.
        std::vector<Trigger> triggers;
        // In order and complete: an extra event fails the row. From US to JP UWB stays allowed, so
        // the change of table is the one event; the battery-case row attaches twice and detaches
        // once, and the repeated attach is silent.
        std::vector<Event> events;
        bool uwbAllowed; // at the end
        // Follows the last accepted area: "us" is ignored and leaves US in force, while an empty
        // code replaces it and leaves no channel.
        std::vector<Lumo::LumoChannelConfig> channels;
    } cases[] = {
        {"nothing before the first snapshot",
         {off, Area{"US"}, BatteryCase{true}},
         {},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"an unknown airplane status counts as off",
         {unknown, Area{"US"}, Read{}},
         {},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"the first country after the first snapshot",
         {off, Read{}, Area{"US"}},
         {kAllowedByCountry},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"US to JP: only the power table",
         {off, Area{"US"}, Read{}, Area{"JP"}},
         {kTableByCountry},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"airplane mode on, the airplane area, off, then a country again",
         {off, Area{"US"}, Read{}, on, Area{"_SPL::AIRPLANE"}, off, Area{"US"}},
         {kDisallowedByAirplane, kAllowedByCountry},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"airplane mode on and off in an allowed country",
         {off, Area{"US"}, Read{}, on, off},
         {kDisallowedByAirplane, kAllowedByAirplane},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"airplane mode on while no country is known", {off, Read{}, on}, {}, false, {}},
        {"to a special key that allows no channel, in another group",
         {off, Area{"US"}, Read{}, Area{"_SPL::POLY::JPSS"}},
         {kDisallowedByCountry},
         false,
         {}},
        {"an empty code after an allowed country",
         {off, Area{"US"}, Read{}, Area{""}},
         {kDisallowedByCountry},
         false,
         {}},
        {"a code the table lacks changes nothing",
         {off, Area{"US"}, Read{}, Area{"us"}},
         {},
         true,
         {Lumo::LumoChannelConfig::CH9}},
        {"a battery case twice, while UWB is disallowed",
         {Read{}, BatteryCase{true}, BatteryCase{true}, BatteryCase{false}},
         {kTableByCase, kTableByCase},
         false,
         {}},
        {"a battery case with a second argument", {Read{}, BatteryCase{true, 1}}, {}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProviderFixture f;
        ASSERT_TRUE(f.provider->start());
        for (const Trigger &trigger : c.triggers) {
            drive(f, trigger);
        }
        EXPECT_EQ(f.consumer.take(), c.events);
        EXPECT_EQ(f.provider->isUwbAllowed(), c.uwbAllowed);
        EXPECT_EQ(f.provider->getDesignatedRfChannels(), c.channels);
    }
}

TEST(RegulatoryProvider, TheGeographicMonitorHearsEveryAirplaneStatus) {
    ProviderFixture f;
    ASSERT_TRUE(f.provider->start());
    for (auto status : {GVAirplaneModeOn, GVAirplaneModeOff, GVAirplaneModeStatusUnknown, GVAirplaneModeOn}) {
        f.airplaneMode(status);
    }
    // Four calls, four entries: the repeated false shows that statuses are passed on without
    // comparing them with the last one, and that unknown is passed on as off.
    EXPECT_EQ(f.geo->airplaneModes, (std::vector<bool>{true, false, false, true}));
}

TEST(RegulatoryProvider, QueriesAnswerFromOneSnapshot) {
    ProviderFixture f;
    ASSERT_TRUE(f.provider->start());
    // No airplane status and no country yet: UWB is not allowed and the table is empty. The same
    // two variables are refilled below through std::tie.
    auto [allowed, table] = f.provider->getRegulatoryConfig();
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(f.provider->getDesignatedTxPowerTable().empty());

    f.airplaneMode(GVAirplaneModeOff);
    f.area("JP"); // the W301's battery-case table differs from its plain one in JP
    std::tie(allowed, table) = f.provider->getRegulatoryConfig();
    EXPECT_TRUE(allowed);
    EXPECT_EQ(table, f.compliance->getDesignatedTxPowerTable("JP", 0));
    EXPECT_FALSE(table.empty());
    f.batteryCase(true);
    EXPECT_EQ(f.provider->getDesignatedTxPowerTable(), f.compliance->getDesignatedTxPowerTable("JP", 1));
    EXPECT_NE(f.provider->getDesignatedTxPowerTable(), table);
    f.airplaneMode(GVAirplaneModeOn);
    EXPECT_FALSE(f.provider->getRegulatoryConfig().first);
}

TEST(RegulatoryProvider, WithoutAProxyEventsAreOnlyLogged) {
    ProviderFixture f(ProviderOptions{.withProxy = false});
    platform::log::CaptureSink sink;
    ASSERT_TRUE(f.provider->start());
    f.airplaneMode(GVAirplaneModeOff);
    // Takes the first snapshot; without it the country would bring no event to log.
    f.provider->getRegulatoryConfig();
    f.area("US");
    EXPECT_TRUE(f.consumer.take().empty());
    EXPECT_TRUE(sink.contains("regulatory,prov,relayUwbState,CountryChanged,allowed,UWBAllowed"));
}

// US is group 0 and no country gives 255. "EU" overrides a known US with 1 and "AR" gives 7
// without any country, while "eu", an empty string or a number is passed over and the country
// decides.
TEST(RegulatoryProvider, TheRegulatoryGroupDefaultWinsOnlyWhenItNamesAGroup) {
    const struct {
        std::optional<platform::Value> setting;
        bool countryKnown;
        uint8_t group;
    } cases[] = {
        {platform::Value("EU"), true, 1}, {platform::Value("AR"), false, 7},
        {platform::Value("eu"), true, 0}, {platform::Value("eu"), false, 255},
        {platform::Value(""), true, 0},   {platform::Value(1), true, 0},
        {std::nullopt, true, 0},          {std::nullopt, false, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting->description() : "absent");
        ProviderFixture f;
        if (c.setting) {
            ASSERT_TRUE(
                platform::Preferences::suite(kRegulatoryDefaultsSuite)->setValue("RegulatoryGroup", *c.setting));
        }
        ASSERT_TRUE(f.provider->start());
        if (c.countryKnown) {
            f.area("US");
        }
        EXPECT_EQ(f.provider->getRegulatoryGroup(), c.group);
    }
}

// Message 1 is refused silently and message 0 with an error line; probe() answers true before any
// start.
TEST(RegulatoryProvider, OnlyAnInvalidMessageIsLoggedAndEveryOneIsRefused) {
    ProviderFixture f;
    platform::log::CaptureSink sink;
    EXPECT_TRUE(f.provider->probe());
    EXPECT_FALSE(f.provider->relayToProvider(lumo::RegulatoryMessage{1}));
    EXPECT_FALSE(sink.contains("regulatory,prov,received invalid message"));
    EXPECT_FALSE(f.provider->relayToProvider(lumo::RegulatoryMessage{0}));
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "regulatory,prov,received invalid message"));
}

TEST(RegulatoryProvider, TheStartChainStopsAtTheFirstMonitorThatFails) {
    // The order is geographic, airplane-mode, battery-case: a monitor's count is 0 when an earlier
    // one failed and 1 otherwise.
    const struct {
        const char *name;
        bool geo, airplane, battery;
        bool result;
        int airplaneStarts, batteryStarts;
    } cases[] = {
        {"the geographic monitor fails", false, true, true, false, 0, 0},
        {"the airplane-mode monitor fails", true, false, true, false, 1, 0},
        {"the battery-case monitor fails", true, true, false, false, 1, 1},
        {"all start", true, true, true, true, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProviderFixture f;
        f.geo->startResult = c.geo;
        f.airplaneMonitor->startResult = c.airplane;
        f.batteryMonitor->startResult = c.battery;
        EXPECT_EQ(f.provider->start(), c.result);
        EXPECT_EQ(f.geo->starts, 1);
        EXPECT_EQ(f.airplaneMonitor->starts(), c.airplaneStarts);
        EXPECT_EQ(f.batteryMonitor->starts(), c.batteryStarts);
        // The handlers are in place whatever failed.
        EXPECT_TRUE(f.airplaneMonitor->handler());
        EXPECT_TRUE(f.batteryMonitor->handler());
    }
}

TEST(RegulatoryProvider, StopRemovesTheHandlersAndASecondStartMakesNoSecondObserver) {
    ProviderFixture f;
    ASSERT_TRUE(f.provider->start());
    EXPECT_TRUE(f.provider->stop());
    EXPECT_FALSE(f.airplaneMonitor->handler());
    EXPECT_FALSE(f.batteryMonitor->handler());
    ASSERT_TRUE(f.provider->start());
    EXPECT_TRUE(f.airplaneMonitor->handler());
    EXPECT_EQ(f.airplaneMonitor->starts(), 2);
    EXPECT_EQ(f.batteryMonitor->starts(), 2);
    // Counted over both starts: the settings observer is made at the first and reused, while the
    // monitors are started again.
    EXPECT_EQ(f.observersMade, 1);
    // The observer stays through the stop: one test code still reaches the geographic monitor once.
    f.debugSettings->setObject(platform::Value("310"), GVDebugConfigArgMcc);
    EXPECT_EQ(f.geo->testMccs, std::vector<std::string>{"310"});
}

TEST(RegulatoryProvider, DebugHooksForwardTheTestCountryCodeAndAccessoryState) {
    ProviderFixture f;
    // Before the first start nobody observes the settings.
    f.debugSettings->setObject(platform::Value("208"), GVDebugConfigArgMcc);
    EXPECT_EQ(f.observersMade, 0);
    ASSERT_TRUE(f.provider->start());
    // A first snapshot, so that the accessory changes below count as events.
    f.provider->getRegulatoryConfig();

    f.debugSettings->setObject(platform::Value("310"), GVDebugConfigArgMcc);
    f.debugSettings->setObject(platform::Value(310), GVDebugConfigArgMcc); // not a string: empty
    EXPECT_EQ(f.geo->testMccs, (std::vector<std::string>{"310", ""}));

    // The state starts detached and ends detached. A setting that leaves the state as it was
    // brings no event, so four settings give two: one on attaching and one on detaching.
    f.debugSettings->setObject(platform::Value(1), GVDebugConfigArgAccessoryState);
    f.debugSettings->setObject(platform::Value(5), GVDebugConfigArgAccessoryState);
    f.debugSettings->setObject(platform::Value(0), GVDebugConfigArgAccessoryState);
    f.debugSettings->setObject(platform::Value("attached"), GVDebugConfigArgAccessoryState); // reads as 0
    EXPECT_EQ(f.consumer.take(), (std::vector<Event>{kTableByCase, kTableByCase}));
    EXPECT_EQ(f.provider->getRegulatoryConfig().second, f.compliance->getDesignatedTxPowerTable("", 0));
}

TEST(RegulatoryProvider, RefreshesRunTheGeographicMonitorOnTheQueue) {
    ProviderFixture f;
    f.provider->refreshCurrentGeoArea();
    f.provider->refreshCurrentGeoArea();
    // A refresh only queues its work, so the count is settled only after the queue has run. The
    // two requests are not merged.
    f.drain();
    EXPECT_EQ(f.geo->refreshes, 2);
}

// The stored area becomes readable at the first unlock: at once when the device was unlocked
// before the provider was built, else when the key bag says so.
TEST(RegulatoryProvider, TheFirstUnlockOpensTheStoredArea) {
    const char *kUnlockLine = "regulatory,persistent,unlock,read,fRegulatoryArea,JP";
    std::string code;
    {
        SCOPED_TRACE("unlocked at construction");
        // Installed before the fixture, because the line is logged while the provider is being
        // built.
        platform::log::CaptureSink sink;
        ProviderFixture f(ProviderOptions{.unlocked = true, .storedArea = "JP"});
        EXPECT_TRUE(sink.contains(kUnlockLine));
        EXPECT_EQ(f.keyBag->observerCount(), 0u);
        ASSERT_TRUE(f.compliance->getRegulatoryArea(code));
        EXPECT_EQ(code, "JP");
    }
    {
        SCOPED_TRACE("locked at construction");
        platform::log::CaptureSink sink;
        ProviderFixture f(ProviderOptions{.unlocked = false, .storedArea = "JP"});
        EXPECT_EQ(f.keyBag->observerCount(), 1u);
        ASSERT_TRUE(f.compliance->getRegulatoryArea(code));
        // While locked, the call succeeds with an empty code: a caller cannot tell a stored area
        // from no area until the unlock.
        EXPECT_EQ(code, "");
        f.keyBag->unlock();
        // The unlock is handled on the queue, so the stored area is sure to be read and the
        // geographic monitor refreshed only once this returns.
        f.drain();
        EXPECT_TRUE(sink.contains(kUnlockLine));
        EXPECT_EQ(f.geo->refreshes, 1);
        ASSERT_TRUE(f.compliance->getRegulatoryArea(code));
        EXPECT_EQ(code, "JP");
        // The registration stays; the provider withdraws it when it goes.
        EXPECT_EQ(f.keyBag->observerCount(), 1u);
        f.provider.reset();
        EXPECT_EQ(f.keyBag->observerCount(), 0u);
    }
    {
        SCOPED_TRACE("a key bag that refuses the observation");
        platform::log::CaptureSink sink;
        ProviderFixture f(ProviderOptions{.unlocked = false, .refuseUnlockObservation = true});
        EXPECT_TRUE(sink.contains(platform::log::Level::Error, "regulatory,prov,Failed to observe the first unlock"));
    }
}

// Whatever a source still holds or has queued once the provider has gone reaches nothing.
TEST(RegulatoryProvider, NothingReachesAProviderThatHasGone) {
    ProviderFixture f(ProviderOptions{.unlocked = false});
    ASSERT_TRUE(f.provider->start());
    // With a snapshot taken, a change that still got through later would show up as an event.
    f.provider->getRegulatoryConfig();
    // Copies that outlive the provider, as a source may hold them; they are called after it has
    // gone.
    const auto airplane = f.airplaneMonitor->handler();
    const auto batteryCase = f.batteryMonitor->handler();
    const auto area = f.geo->areaCallback;
    // Work queued before the provider goes still runs: its destructor waits for it.
    std::mutex hold;
    // Blocks the queue so that the refresh requested below stays queued behind it.
    std::unique_lock<std::mutex> held(hold);
    f.queue->async([&] { std::lock_guard<std::mutex> wait(hold); });
    f.provider->refreshCurrentGeoArea();
    // On its own thread because the destructor waits for the queue, which cannot move on until
    // this thread gives up the mutex; destroying here would deadlock.
    std::thread destroyer([&] { f.provider.reset(); });
    held.unlock();
    destroyer.join();
    EXPECT_EQ(f.geo->refreshes, 1);
    f.keyBag->unlock(); // the observation was withdrawn
    f.queue->sync([&] {
        // Each call would leave a mark if it got through: airplaneModes would gain an entry and
        // the other two would bring events.
        airplane(GVAirplaneModeOff);
        batteryCase(true, 0);
        area("US");
    });
    f.debugSettings->setObject(platform::Value(1), GVDebugConfigArgAccessoryState);
    f.debugSettings->setObject(platform::Value("310"), GVDebugConfigArgMcc);
    f.drain();
    EXPECT_FALSE(f.airplaneMonitor->handler());
    EXPECT_FALSE(f.batteryMonitor->handler());
    EXPECT_TRUE(f.consumer.take().empty());
    // Still the one refresh queued before the destruction; the unlock above added none.
    EXPECT_EQ(f.geo->refreshes, 1);
    EXPECT_TRUE(f.geo->airplaneModes.empty());
    EXPECT_TRUE(f.geo->testMccs.empty());
}

} // namespace

// The regulatory chain as the daemon builds it: the provider with its own geo monitor (made by the
// default factory), country-code and location monitors and airplane-mode monitor, on the
// telephony and location doubles and the radio preferences under a temporary state root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "GVRegulatoryProvider.h"
#include "RegulatoryProviderFixture.h"
#include "platform/location.h"
#include "platform/log.h"
#include "platform/testing/fake_location.h"
#include "platform/testing/fake_telephony.h"
#include "platform/testing/manual_timers.h"

namespace {

using lumo::RegulatoryEventReason;
using lumo::RegulatoryEventType;
using regulatory_testing::Event;

template <class F> bool waitUntil(F done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(RegulatoryEndToEnd, SimCodeThenAirplaneMode) {
    platform::testing::TempStateRoot root;
    platform::testing::ScopedManualTime time; // the search's timers wait for the test
    auto telephony = platform::testing::FakeTelephony::install();
    telephony->setIso("310", {0, 0, std::string("us")});
    auto location = platform::testing::FakeLocation::install();
    auto radios = platform::Preferences::suite("com.quenta.radios");
    ASSERT_TRUE(radios->setValue("AirplaneMode", false));

    LumoRegulatoryCompliance db(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                platform::resolvePath(kRegulatoryAreaFile));
    regulatory_testing::RecordingConsumer consumer;
    lumo::proxyobjects::RegulatoryProxyObject proxy{nullptr};
    proxy.setEventConsumer(&consumer);
    auto debugSettings = std::make_shared<GVGlobalDebugSettings>();
    GVRegulatoryProvider::Sources sources;
    sources.keyBag = std::make_shared<platform::testing::FakeKeyBag>(true);
    sources.debugSettings = debugSettings;
    sources.settingsObserver = [debugSettings](std::shared_ptr<platform::DispatchQueue> q) {
        return GVSettingsObserver::create(debugSettings, std::move(q));
    };
    sources.compliance = &db;
    auto queue = platform::DispatchQueue::create("regulatory-e2e");
    auto provider = std::make_unique<GVRegulatoryProvider>(queue, &proxy, sources);

    provider->getRegulatoryConfig(); // the first read: changes are pushed from here on
    platform::log::CaptureSink sink;
    queue->sync([&] { EXPECT_TRUE(provider->start()); });
    // No SIM yet; airplane mode is off once its monitor has first read the radio preferences.
    ASSERT_TRUE(sink.waitFor("regulatory,prov,Airplane Mode changed", std::chrono::seconds(5)));
    queue->sync([] {});
    EXPECT_TRUE(consumer.take().empty());

    // A SIM finds service on 310.
    telephony->setSlot(1, {{std::string("310"), std::nullopt}, {}, std::nullopt, std::nullopt});
    telephony->pushCellMonitorUpdate(1, platform::testing::cellInfo({platform::testing::servingCell(310)}));
    std::vector<Event> events;
    auto collect = [&](size_t n) {
        return waitUntil([&] {
            for (const Event &e : consumer.take()) {
                events.push_back(e);
            }
            return events.size() >= n;
        });
    };
    ASSERT_TRUE(collect(1));
    EXPECT_EQ(events, (std::vector<Event>{{RegulatoryEventType::UWBAllowed, RegulatoryEventReason::CountryChanged}}));
    EXPECT_TRUE(provider->isUwbAllowed());
    EXPECT_EQ(provider->getDesignatedRfChannels(), std::vector<Lumo::LumoChannelConfig>{Lumo::LumoChannelConfig::CH9});
    std::string area;
    EXPECT_TRUE(db.getRegulatoryArea(area));
    EXPECT_EQ(area, "US");

    ASSERT_TRUE(radios->setValue("AirplaneMode", true));
    ASSERT_TRUE(collect(2));
    EXPECT_EQ(events.back(), (Event{RegulatoryEventType::UWBDisallowed, RegulatoryEventReason::AirplaneModeChanged}));
    ASSERT_TRUE(waitUntil([&] { return db.getRegulatoryArea(area) && area == "_SPL::AIRPLANE"; }));
    EXPECT_FALSE(provider->isUwbAllowed());

    queue->sync([&] { provider.reset(); });
    proxy.detachEventConsumer(&consumer);
    platform::telephony::setService(nullptr);
    platform::location::setService(nullptr);
}

} // namespace

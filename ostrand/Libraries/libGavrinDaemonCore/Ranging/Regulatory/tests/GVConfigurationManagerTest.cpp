/*
 * Checks how GVConfigurationManager turns regulatory state, debug settings and a Bluetooth address
 * into the chip configuration, the RF channel and the packed range record. Producer wires a
 * manager to the fixture's provider and to a fake Bluetooth source; the configuration tests set
 * airplane mode and area on the fixture first and then ask the manager. The record tests feed
 * hand-made requests to packRangeConfig and compare the output byte by byte.
 */
#include "GVConfigurationManager.h"

#include <gtest/gtest.h>

#include "RegulatoryProviderFixture.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"

namespace {

using Lumo::LumoChannelConfig;
using lumo::LumoServiceRequest;
using lumo::RangeEnableParameters;
using regulatory_testing::ProviderFixture;
using regulatory_testing::ProviderOptions;
namespace attributes = lumo::serviceattributes;

using Address = std::array<uint8_t, 6>;

class FakeBluetoothProvider : public lumo::proxyobjects::BluetoothProvider {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
    std::optional<Address> getAdvertisingAddress() override { return address; }
    std::optional<Address> address;
};

LumoServiceRequest request(RangeEnableParameters parameters = {}) {
    return LumoServiceRequest(attributes::Role::Initiator, attributes::MacMode::PeerToPeer, std::nullopt,
                              attributes::MeasurementType::Raw, attributes::Priority::UserInitiatedForeground,
                              parameters);
}

// Members are built in this order and destroyed in reverse: the manager takes pointers to the two
// before it, so it has to be declared last. The constructor body starts the provider only after
// the manager exists.
struct Producer {
    explicit Producer(ProviderOptions options = {}) : fixture(options) { fixture.provider->start(); }
    ProviderFixture fixture;
    FakeBluetoothProvider bluetooth;
    GVConfigurationManager manager{&bluetooth, fixture.provider.get(), fixture.debugSettings};
};

// The configuration and the channels follow the country, the channel-5 switch and airplane
// mode; the chip configuration needs UWB allowed, the channel only the country.
TEST(ConfigurationManager, CountriesAndAirplaneModeToConfigurationAndChannel) {
    const struct {
        const char *name;
        bool channel5;
        const char *area; // null: none known
        GVAirplaneModeStatus airplane;
        bool configured;
        // Separate from configured because the two can disagree: with airplane mode on in the US
        // the configuration is refused but channel 9 is still selected.
        std::optional<LumoChannelConfig> channel;
    } cases[] = {
        {"a country that allows both channels", false, "US", GVAirplaneModeOff, true, LumoChannelConfig::CH9},
        {"both channels, channel 5 enabled", true, "US", GVAirplaneModeOff, true, LumoChannelConfig::CH9},
        {"a country that allows only channel 9", false, "JP", GVAirplaneModeOff, true, LumoChannelConfig::CH9},
        {"a row with channel 5 only, enabled", true, "_SPL::MCC::CH5ONLY", GVAirplaneModeOff, true,
         LumoChannelConfig::CH5},
        {"a row with channel 5 only, not enabled", false, "_SPL::MCC::CH5ONLY", GVAirplaneModeOff, false, std::nullopt},
        {"a special key that allows no channel", false, "_SPL::BACKOFF", GVAirplaneModeOff, false, std::nullopt},
        {"airplane mode on in an allowed country", false, "US", GVAirplaneModeOn, false, LumoChannelConfig::CH9},
        {"no country known", false, nullptr, GVAirplaneModeOff, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Producer p(ProviderOptions{.channel5 = c.channel5});
        platform::log::CaptureSink sink;
        p.fixture.airplaneMode(c.airplane);
        if (c.area) {
            p.fixture.area(c.area);
        }
        const std::optional<LumoConfig> config = p.manager.produceLumoConfig();
        EXPECT_EQ(config.has_value(), c.configured);
        if (config) {
            // Rows that get a configuration all name an area, so c.area is not null here. The 0
            // asks for the table without a battery case.
            EXPECT_EQ(config->txPowerTable, p.fixture.compliance->getDesignatedTxPowerTable(c.area, 0));
            EXPECT_EQ(config->coexMode, 3);
        } else {
            EXPECT_TRUE(sink.contains(platform::log::Level::Error, "GVConfigurationManager: UWB is not allowed."));
        }
        EXPECT_EQ(p.manager.selectRfChannel(), c.channel);
        LumoServiceRequest r = request();
        // A marker: when no channel can be selected, assignRfChannel must return false and leave
        // this 7 in the request.
        r.range_enable_params.rf_channel = 7;
        EXPECT_EQ(p.manager.assignRfChannel(r), c.channel.has_value());
        EXPECT_EQ(r.range_enable_params.rf_channel, c.channel ? static_cast<uint8_t>(*c.channel) : 7);
        EXPECT_EQ(sink.contains(platform::log::Level::Error, "[GVConfigurationManager] No valid RF channel."),
                  !c.channel);
    }
}

TEST(ConfigurationManager, DebugLevelAndConnectionlessAddress) {
    // The level is kept in eight bits with 1 as the floor and the fallback: 258 is 0x102 and comes
    // out as 2, 3.9 loses its fraction, and 0, a string or no setting gives 1.
    const struct {
        std::optional<platform::Value> level;
        uint8_t expected;
    } levels[] = {
        {std::nullopt, 1},         {platform::Value(0), 1},   {platform::Value(2), 2},
        {platform::Value(258), 2}, {platform::Value(3.9), 3}, {platform::Value("2"), 1},
    };
    for (const auto &c : levels) {
        SCOPED_TRACE(c.level ? c.level->description() : "absent");
        Producer p;
        p.fixture.airplaneMode(GVAirplaneModeOff);
        p.fixture.area("US");
        if (c.level) {
            p.fixture.debugSettings->setObject(*c.level, GVDebugConfigArgDebugLevel);
        }
        const auto config = p.manager.produceLumoConfig();
        ASSERT_TRUE(config);
        EXPECT_EQ(config->debugLevel, c.expected);
        EXPECT_FALSE(config->connectionlessMacAddress);
    }

    Producer p;
    p.fixture.airplaneMode(GVAirplaneModeOff);
    p.fixture.area("US");
    p.bluetooth.address = Address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const auto config = p.manager.produceLumoConfig();
    ASSERT_TRUE(config);
    // The six address bytes fill the front of the eight-byte field; the last two stay zero.
    EXPECT_EQ(config->connectionlessMacAddress, (std::array<uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}));
}

// A device without transmit-power tables never has its chip configured, even where UWB is allowed.
TEST(ConfigurationManager, NoConfigurationWithoutATransmitPowerTable) {
    Producer p(ProviderOptions{.device = platform::DeviceType::Other});
    platform::log::CaptureSink sink;
    p.fixture.airplaneMode(GVAirplaneModeOff);
    p.fixture.area("US");
    ASSERT_TRUE(p.fixture.provider->isUwbAllowed());
    EXPECT_FALSE(p.manager.produceLumoConfig());
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "GVConfigurationManager: no transmit-power table."));
    EXPECT_EQ(p.manager.selectRfChannel(), LumoChannelConfig::CH9);
}

// Fills the fields that the packing tests cover, with slot sizes and interval bytes that all
// differ, so a swapped field or byte order shows up in the record.
RangeEnableParameters everyField() {
    RangeEnableParameters r;
    r.tx_preamble = 2;
    r.rx_preamble = 3;
    r.tx_pkt_type = 4;
    r.rx_pkt_type = 5;
    r.tx_mslot_sz_250us = 0x21;
    r.rx_mslot_sz_250us = 0x43;
    r.rf_channel = 1;
    r.dual_ranging_enable = 1;
    r.interval_ms = 0x1234;
    return r;
}

TEST(ConfigurationManager, PackRangeConfigLaysOutEveryField) {
    Producer p;
    GVRangeConfig out;
    out.fill(0xEE);
    // Byte 3 is 0x80, the receive preamble 3 in bits 4-5, the transmit preamble 2 in bits 2-3 and
    // the channel 1 in the lowest bits: 0x80 | 0x30 | 0x08 | 0x01 = 0xB9. Byte 4 holds the receive
    // packet type above the transmit one, 0x54, and the interval 0x1234 goes low byte first.
    ASSERT_TRUE(p.manager.packRangeConfig(request(everyField()), out));
    // No country: the settings' group, 255.
    EXPECT_EQ(out, (GVRangeConfig{0, 0, 0xFF, 0xB9, 0x54, 0x21, 0x43, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

    // Values beyond their widths are cut; only the lowest bit of the dual-ranging flag counts.
    RangeEnableParameters wide = everyField();
    // Channel 0xFE keeps 2, preambles 0xFF and 0xFC keep 3 and 0, so byte 3 is 0x80 | 0x0C | 0x02
    // = 0x8E; packet types 0x1F and 0xF0 keep 0xF and 0, so byte 4 is 0x0F.
    wide.rf_channel = 0xFE;
    wide.tx_preamble = 0xFF;
    wide.rx_preamble = 0xFC;
    wide.tx_pkt_type = 0x1F;
    wide.rx_pkt_type = 0xF0;
    wide.dual_ranging_enable = 0xFE;
    p.fixture.area("JP");
    ASSERT_TRUE(p.manager.packRangeConfig(request(wide), out));
    EXPECT_EQ(out, (GVRangeConfig{0, 0, 4, 0x82 | 0x0C, 0x0F, 0x21, 0x43, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ConfigurationManager, PackRangeConfigStopsAtTheFirstAbsentField) {
    // The rows pin down the packing order: preambles, packet types, interval, dual-ranging flag,
    // and only then slot sizes and, last, the channel. Without a channel the group byte is also
    // still 0 although no country would make it 255, so the group is written after the channel
    // check.
    const struct {
        const char *name;
        void (*remove)(RangeEnableParameters &);
        GVRangeConfig written; // what stands in the record when it stops
    } cases[] = {
        {"tx_preamble", [](RangeEnableParameters &r) { r.tx_preamble.reset(); },
         GVRangeConfig{0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rx_pkt_type", [](RangeEnableParameters &r) { r.rx_pkt_type.reset(); },
         GVRangeConfig{0, 0, 0, 0xB8, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"dual_ranging_enable", [](RangeEnableParameters &r) { r.dual_ranging_enable.reset(); },
         GVRangeConfig{0, 0, 0, 0xB8, 0x54, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rf_channel", [](RangeEnableParameters &r) { r.rf_channel.reset(); },
         GVRangeConfig{0, 0, 0, 0xB8, 0x54, 0x21, 0x43, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Producer p;
        RangeEnableParameters parameters = everyField();
        c.remove(parameters);
        GVRangeConfig out;
        // The filler shows that the zeros in the expected record were written: the packer clears
        // the record before the first field can fail.
        out.fill(0xEE);
        EXPECT_FALSE(p.manager.packRangeConfig(request(parameters), out));
        EXPECT_EQ(out, c.written);
    }
}

} // namespace

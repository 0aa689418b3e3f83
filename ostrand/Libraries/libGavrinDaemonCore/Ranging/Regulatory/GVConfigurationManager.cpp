/*
 * Builds the chip's configuration, picks an RF channel for a ranging request, and packs the
 * request's parameters into a fixed byte record. Each answer is gathered afresh from the providers
 * and debug settings, and a missing regulatory answer ends the call with nothing or false instead
 * of a default. A request normally gets its channel from assignRfChannel before packRangeConfig,
 * which refuses a request without one.
 */
#include "GVConfigurationManager.h"

#include <algorithm>

#include "GVGlobalDebugSettings.h"
#include "LumoLog.h"
#include "platform/client/GVClientKeys.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

constexpr uint8_t kCoexMode = 3;

} // namespace

GVConfigurationManager::GVConfigurationManager(lumo::proxyobjects::BluetoothProvider *bluetoothProvider,
                                               lumo::proxyobjects::RegulatoryProvider *regulatoryProvider,
                                               std::shared_ptr<const GVDebugSettingsReader> debugSettings)
    : fBluetoothProvider(bluetoothProvider), fRegulatoryProvider(regulatoryProvider),
      fDebugSettings(debugSettings
                         ? std::move(debugSettings)
                         : std::shared_ptr<const GVDebugSettingsReader>(GVGlobalDebugSettings::sharedSettings())) {}

std::optional<LumoConfig> GVConfigurationManager::produceLumoConfig() {
    log().notice("regulatory,produceLumoConfig");
    auto [allowed, table] = fRegulatoryProvider->getRegulatoryConfig();
    if (!allowed) {
        log().error("GVConfigurationManager: UWB is not allowed.");
        return std::nullopt;
    }
    // The chip is never configured without power limits.
    if (table.empty()) {
        log().error("GVConfigurationManager: no transmit-power table.");
        return std::nullopt;
    }
    LumoConfig config;
    // A missing advertising address does not stop the configuration; connectionlessMacAddress is
    // then left as LumoConfig initialises it. The copy fills the front of a zeroed eight-byte
    // array, so the address must not be longer than that.
    if (const auto address = fBluetoothProvider->getAdvertisingAddress()) {
        std::array<uint8_t, 8> mac{};
        std::copy(address->begin(), address->end(), mac.begin());
        config.connectionlessMacAddress = mac;
    }
    config.txPowerTable = std::move(table);
    const int64_t level = fDebugSettings->integerForKey(GVDebugConfigArgDebugLevel);
    // A setting of 0 becomes level 1. Other values keep only their low byte, so 261 gives 5.
    config.debugLevel = level == 0 ? 1 : static_cast<uint8_t>(level & 0xFF);
    config.coexMode = kCoexMode;
    return config;
}

std::optional<Lumo::LumoChannelConfig> GVConfigurationManager::selectRfChannel() {
    const std::vector<Lumo::LumoChannelConfig> channels = fRegulatoryProvider->getDesignatedRfChannels();
    if (channels.empty()) {
        return std::nullopt;
    }
    // The whole list is searched first, so CH9 wins even when it is listed last; otherwise the
    // provider's order decides.
    if (std::find(channels.begin(), channels.end(), Lumo::LumoChannelConfig::CH9) != channels.end()) {
        return Lumo::LumoChannelConfig::CH9;
    }
    return channels.front();
}

bool GVConfigurationManager::assignRfChannel(lumo::LumoServiceRequest &request) {
    const std::optional<Lumo::LumoChannelConfig> channel = selectRfChannel();
    if (!channel) {
        log().error("[GVConfigurationManager] No valid RF channel.");
        return false;
    }
    request.range_enable_params.rf_channel = static_cast<uint8_t>(*channel);
    return true;
}

// Packs the channel in bits 0 and 1 of the word, the preambles in bits 2 to 5 and the packet types
// in bits 8 to 15. With tx_preamble 1, rx_preamble 2, tx_pkt_type 3, rx_pkt_type 4 and rf_channel
// 1 the word is 0x43A5, so out[3] is 0xA5 and out[4] is 0x43. Bytes that no field uses stay zero.
bool GVConfigurationManager::packRangeConfig(const lumo::LumoServiceRequest &request, GVRangeConfig &out) {
    out.fill(0);
    // The word of bytes 3 and 4, little-endian; bits 6 and 7 hold the constant 2.
    uint16_t word = 0x0080;
    const auto storeWord = [&] {
        out[3] = static_cast<uint8_t>(word & 0xFF);
        out[4] = static_cast<uint8_t>(word >> 8);
    };
    storeWord();
    // Masks the value to its width and ORs it in, so an oversized value cannot spill into its
    // neighbours, and each field may be put only once. Storing the word every time keeps the
    // record current if a later parameter is missing.
    const auto put = [&](uint16_t value, unsigned width, unsigned shift) {
        word = static_cast<uint16_t>(word | ((value & ((1u << width) - 1)) << shift));
        storeWord();
    };
    const lumo::RangeEnableParameters &p = request.range_enable_params;
    if (!p.tx_preamble) {
        return false;
    }
    put(*p.tx_preamble, 2, 2);
    if (!p.rx_preamble) {
        return false;
    }
    put(*p.rx_preamble, 2, 4);
    if (!p.tx_pkt_type) {
        return false;
    }
    put(*p.tx_pkt_type, 4, 8);
    if (!p.rx_pkt_type) {
        return false;
    }
    put(*p.rx_pkt_type, 4, 12);
    if (!p.interval_ms) {
        return false;
    }
    // Low byte first: 300 ms is 0x012C, giving out[7] = 0x2C and out[8] = 0x01.
    out[7] = static_cast<uint8_t>(*p.interval_ms & 0xFF);
    out[8] = static_cast<uint8_t>(*p.interval_ms >> 8);
    if (!p.dual_ranging_enable) {
        return false;
    }
    out[13] = *p.dual_ranging_enable & 1;
    if (!p.tx_mslot_sz_250us) {
        return false;
    }
    out[5] = *p.tx_mslot_sz_250us;
    if (!p.rx_mslot_sz_250us) {
        return false;
    }
    out[6] = *p.rx_mslot_sz_250us;
    if (!p.rf_channel) {
        return false;
    }
    put(*p.rf_channel, 2, 0);
    // The group comes from the provider, not the request, so a complete request still fails while
    // no group is known.
    const std::optional<uint8_t> group = fRegulatoryProvider->getRegulatoryGroup();
    if (!group) {
        return false;
    }
    out[2] = *group;
    return true;
}

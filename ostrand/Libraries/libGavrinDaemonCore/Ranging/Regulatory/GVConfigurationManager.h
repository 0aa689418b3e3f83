// Turns the regulatory state into what the chip and the ranging requests need: the chip
// configuration after each boot and refresh (debug level, transmit-power table, coexistence mode,
// connectionless MAC address), and the RF channel of every new ranging request. It keeps no state:
// each answer comes fresh from the regulatory and Bluetooth providers and the debug settings, and
// may be asked for from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "GVDebugSettings.h"
#include "LumoConfig.h"
#include "LumoTypes.h"
#include "ProxyObjects/Provider.h"
#include "ServiceProvider/LumoServiceRequest.h"

inline constexpr size_t kGVRangeConfigSize = 18;
using GVRangeConfig = std::array<uint8_t, kGVRangeConfigSize>;

class GVConfigurationManager final : public GVLumoConfigProducer {
public:
    // Neither provider is owned, and neither may be null. Without debug settings the process's
    // own are read.
    GVConfigurationManager(lumo::proxyobjects::BluetoothProvider *bluetoothProvider,
                           lumo::proxyobjects::RegulatoryProvider *regulatoryProvider,
                           std::shared_ptr<const GVDebugSettingsReader> debugSettings = nullptr);

    // None while UWB is not allowed, and while it is allowed without a transmit-power table.
    std::optional<LumoConfig> produceLumoConfig() override;
    // Channel 9 when the country allows it, else the first channel it allows; none without one.
    std::optional<Lumo::LumoChannelConfig> selectRfChannel();
    // Writes the selected channel into the request's rf_channel; false, leaving the request as it
    // is, without one.
    bool assignRfChannel(lumo::LumoServiceRequest &request);
    // The request's range configuration record; false at the first parameter it lacks, with the
    // fields before it written.
    bool packRangeConfig(const lumo::LumoServiceRequest &request, GVRangeConfig &out);

private:
    lumo::proxyobjects::BluetoothProvider *const fBluetoothProvider;
    lumo::proxyobjects::RegulatoryProvider *const fRegulatoryProvider;
    const std::shared_ptr<const GVDebugSettingsReader> fDebugSettings;
};

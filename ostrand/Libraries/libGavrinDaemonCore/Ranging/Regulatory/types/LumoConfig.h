// The chip configuration the regulatory logic produces and the chip controller applies after each
// boot and on every refresh.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "TxPowerTable.h"

struct LumoConfig {
    uint8_t debugLevel = 1;    // the chip's range debug level
    TxPowerTable txPowerTable; // sent row by row
    uint8_t coexMode = 3;      // the coexistence mode
    // The Bluetooth advertising address in bytes 0 to 5, bytes 6 and 7 zero; none without one.
    std::optional<std::array<uint8_t, 8>> connectionlessMacAddress;

    bool operator==(const LumoConfig &) const = default;
};

// What the chip controller asks for its configuration. None: UWB is not allowed, and the chip
// must not be configured.
class GVLumoConfigProducer {
public:
    virtual ~GVLumoConfigProducer() = default;
    virtual std::optional<LumoConfig> produceLumoConfig() = 0;
};

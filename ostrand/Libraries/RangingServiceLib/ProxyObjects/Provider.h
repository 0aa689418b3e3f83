// The interfaces through which the service provider starts and stops the sources, and asks the
// Bluetooth and regulatory sources what they know.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "LumoTypes.h"
#include "TxPowerTable.h"

namespace lumo {
// A Bluetooth LE advertising address.
inline constexpr int kBtAdvAddressByteLength = 6;
} // namespace lumo

namespace lumo::proxyobjects {

class Provider {
public:
    virtual ~Provider() = default;
    virtual bool start() = 0;
    virtual bool stop() = 0;
};

class LumoProvider : public Provider {};

class CoexProvider : public Provider {};

class MotionProvider : public Provider {};

class BluetoothProvider : public Provider {
public:
    virtual std::optional<std::array<uint8_t, kBtAdvAddressByteLength>> getAdvertisingAddress() = 0;
};

class RegulatoryProvider : public Provider {
public:
    virtual bool isUwbAllowed() = 0;
    virtual std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels() = 0;
    virtual std::optional<uint8_t> getRegulatoryGroup() = 0;
    virtual TxPowerTable getDesignatedTxPowerTable() = 0;
    virtual void refreshCurrentGeoArea() = 0;
    // UWB allowed, and the table that goes with it.
    virtual std::pair<bool, TxPowerTable> getRegulatoryConfig() = 0;
};

} // namespace lumo::proxyobjects

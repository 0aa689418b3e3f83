// The commands the chip library's users send through the communication manager; the
// time-sync scheduler holds the manager only through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "InterfaceToLumo/LumoCommandPackets.h"
#include "LumoTypes.h"
#include "TimeSync.h"

namespace Lumo {

class LumoCommandInterface {
public:
    virtual ~LumoCommandInterface() = default;

    virtual bool sendHelloCommand(const std::string &hostSoftwareVersion) = 0;
    virtual bool sendRangeConfigCommand(const RangingConfigCommand &command) = 0;
    virtual bool sendRangingEnableCommand(const RangingEnableCommand &command) = 0;
    virtual bool sendRangingDisableCommand(const RangingDisableCommand &command) = 0;
    virtual bool getConfig(const std::vector<ConfigParamId> &ids) = 0;
    virtual bool setLumoConfigParameters(const std::vector<ConfigItem> &items) = 0;
    virtual bool setTxPowerTable(const std::vector<std::vector<uint8_t>> &rows, bool readBack) = 0;
    virtual bool sendLogRequest(uint8_t request) = 0;
    virtual bool sendLogConfig(uint16_t setting) = 0;
    // One sample of the chip clock against the host's continuous clock; empty on failure.
    virtual std::optional<TimeSyncTicks> performTimeSync() = 0;
};

} // namespace Lumo

#pragma once
// The chip queries and log collection that the daemon's diagnostics and background work ask the
// ranging manager for. A query that yields nothing (no chip, a state that does not allow it, a
// timeout) answers false or nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "LumoDebugTypes.h"
#include "MessageHandlers/LumoResponses.h"
#include "libLumoIO/LumoControllerTypes.h"
#include "platform/value.h"

class GVChipDiagnostics {
public:
    virtual ~GVChipDiagnostics() = default;
    virtual bool getChipInfo(Lumo::LumoChipInfo &info) = 0;
    virtual std::unique_ptr<platform::Value> getPreflightInfo() = 0;
    virtual bool hasFailedLumoUpdate() = 0;
    // A timeout of 0 or less does not wait.
    virtual std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) = 0;
    virtual std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) = 0;
    virtual bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) = 0;
};

// Power management's battery queries: the cycle-count history and the battery heat maps, each
// answered through a completion on a queue, and the power sources by type. The process's
// service answers from <root>/etc/ostrand/platform/power.json (docs/device-fixtures.md); tests
// install their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::power {

using Status = int32_t;
inline constexpr Status kSuccess = 0;
// A query the device has no answer for.
inline constexpr Status kNotFound = static_cast<Status>(0xE00002F0);

// Heat-map types.
inline constexpr int kHeatMapWired = 0;
inline constexpr int kHeatMapWireless = 1;
inline constexpr int kHeatMapDischarging = 2;

// Power-source types.
inline constexpr int kPowerSourceInternal = 1;

// Called once, on the queue the query was given, with the answer (empty when there is none).
using Completion = std::function<void(const Dictionary &answer)>;

class PowerManagement {
public:
    virtual ~PowerManagement() = default;
    // The immediate result of starting the query; the completion comes later, or never.
    virtual Status copyCycleCountData(const std::shared_ptr<ConcurrentExecutor> &queue, Completion completion) = 0;
    virtual Status copyBatteryHeatMap(int type, const std::shared_ptr<ConcurrentExecutor> &queue,
                                      Completion completion) = 0;
    // The power sources of a type, or none.
    virtual std::optional<Array> copyPowerSources(int type) = 0;
};

// The process-wide service.
std::shared_ptr<PowerManagement> powerManagement();
// Replaces it (tests); null restores the default.
void setPowerManagement(std::shared_ptr<PowerManagement> service);

} // namespace platform::power

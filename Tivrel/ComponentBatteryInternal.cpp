#include "ComponentBatteryInternal.h"

#include <mutex>

#include "DAComponentUtil.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "WQShutdownLog.h"
#include "platform/diagnostics_support.h"
#include "platform/dispatch_group.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// The power-log tasks' results: each task fills its own slot, and the reporter's thread takes
// them once its wait ends. A task that finishes after that finds the slots closed and drops
// its result.
struct PowerLogSlots {
    std::mutex mutex;
    bool closed = false;
    std::optional<Dictionary> results[4]; // capacity, temperature, UPO stepper, configuration
    std::optional<Array> shutdownLog;
};

} // namespace

ComponentBatteryInternal::ComponentBatteryInternal(platform::Nanoseconds powerQueryWait,
                                                   platform::Nanoseconds powerLogWait)
    : ComponentBatteryInternalBase(powerQueryWait), fPowerLogWait(powerLogWait) {}

void ComponentBatteryInternal::populateAttributes(Dictionary &attributes) {
    ComponentBatteryInternalBase::populateAttributes(attributes);
    if (!platform::diagnostics::isDravikActive()) {
        populatePLQueryAttributes(attributes);
    }
    if (auto count = batteryCellDisconnectCount()) {
        attributes["batteryCellDisconnectCount"] = *count;
    }
    for (auto builder : {&ComponentBatteryInternalBase::generatePowerSourceData,
                         &ComponentBatteryInternalBase::generateMitigationState}) {
        if (auto keys = (this->*builder)()) {
            for (auto &[key, value] : *keys) {
                attributes[key] = std::move(value);
            }
        }
    }
}

void ComponentBatteryInternal::populatePLQueryAttributes(Dictionary &attributes) {
    // The tasks keep the reporter alive while they run, since the wait can end before them. A
    // reporter that no shared pointer owns cannot be kept, so it waits for them all.
    std::shared_ptr<ComponentBatteryInternalBase> self = weak_from_this().lock();
    const platform::Nanoseconds wait = self ? fPowerLogWait : platform::Nanoseconds::max();
    ComponentBatteryInternalBase *reporter = this;

    auto slots = std::make_shared<PowerLogSlots>();
    auto group = std::make_shared<platform::DispatchGroup>();
    auto executor = platform::ConcurrentExecutor::global();
    using Builder = std::optional<Dictionary> (ComponentBatteryInternalBase::*)();
    const Builder builders[] = {&ComponentBatteryInternalBase::generateMaxMinAvgCapacity,
                                &ComponentBatteryInternalBase::generateTempuratureData,
                                &ComponentBatteryInternalBase::generateUPOStepper,
                                &ComponentBatteryInternalBase::generateBatteryConfig};
    for (size_t i = 0; i < 4; ++i) {
        group->enter();
        executor->async([self, reporter, builder = builders[i], i, slots, group] {
            auto result = (reporter->*builder)();
            {
                std::lock_guard<std::mutex> lock(slots->mutex);
                if (!slots->closed) {
                    slots->results[i] = std::move(result);
                }
            }
            group->leave();
        });
    }
    group->enter();
    executor->async([self, slots, group] {
        Array log;
        WQShutdownLog().addShutdownLogToArray(log, [](Dictionary record) { return Value(std::move(record)); });
        {
            std::lock_guard<std::mutex> lock(slots->mutex);
            if (!slots->closed) {
                slots->shutdownLog = std::move(log);
            }
        }
        group->leave();
    });

    if (!group->waitFor(wait)) {
        tivrel::diagnosticsLog().error("Power-log queries did not all answer within %.1f s; their keys are left out",
                                       std::chrono::duration<double>(wait).count());
    }
    std::lock_guard<std::mutex> lock(slots->mutex);
    slots->closed = true;
    attributes["shutdownLog"] = slots->shutdownLog.value_or(Array{});
    for (auto &result : slots->results) {
        if (result) {
            for (auto &[key, value] : *result) {
                attributes[key] = std::move(value);
            }
        }
    }
}

std::optional<Value> ComponentBatteryInternal::batteryCellDisconnectCount() {
    auto bytes =
        DAComponentUtil::getBrakelRegistryName("QuentaSmartBattery", "BatteryCellDisconnectCount", std::nullopt);
    if (!bytes) {
        return std::nullopt;
    }
    // Little-endian over a value of all ones: an answer shorter than 8 bytes keeps the top bytes
    // at 0xFF, reads as negative and is not reported.
    uint64_t raw = ~uint64_t{0};
    for (size_t i = 0; i < std::min<size_t>(bytes->size(), 8); ++i) {
        raw &= ~(uint64_t{0xFF} << (8 * i));
        raw |= static_cast<uint64_t>((*bytes)[i]) << (8 * i);
    }
    const auto count = static_cast<int64_t>(raw);
    std::optional<Value> out;
    if (count >= 0) {
        out.emplace(count);
    }
    return out;
}

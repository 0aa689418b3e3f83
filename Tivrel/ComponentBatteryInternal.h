// The internal battery's reporter: the base's attributes, then the power-log statistics (run in
// parallel, skipped in the Dravik mode), the cell-disconnect count, the power-source state and
// the thermal mitigation state.
#pragma once

#include "ComponentBatteryInternalBase.h"

class ComponentBatteryInternal : public ComponentBatteryInternalBase {
public:
    // How long the power-log queries are waited for together.
    static constexpr std::chrono::seconds kPowerLogWait{60};

    explicit ComponentBatteryInternal(platform::Nanoseconds powerQueryWait = kPowerQueryWait,
                                      platform::Nanoseconds powerLogWait = kPowerLogWait);

    void populateAttributes(platform::Dictionary &attributes) override;
    // Runs the five power-log reads in parallel and merges what answered within the wait.
    void populatePLQueryAttributes(platform::Dictionary &attributes);
    // The registry's count as a non-negative number, or nothing.
    std::optional<platform::Value> batteryCellDisconnectCount();

private:
    platform::Nanoseconds fPowerLogWait;
};

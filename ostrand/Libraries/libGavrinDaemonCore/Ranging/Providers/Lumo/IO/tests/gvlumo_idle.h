// Stand-ins for the chip controller's recovery and configuration where neither is reached: the
// benchmarks and fuzz targets that never bring the chip up, or never fail it.
#pragma once

#include <memory>
#include <optional>

#include "GVLumo.h"

namespace gvlumotest {

class IdleRecovery : public GVLumoRecovery {
public:
    void errorHandlingRoutine(GVLumoNextStep) override {}
    void startLogCollectionCompletedTimer() override {}
    void cancelBootROMTimer() override {}
    void cancelLogCollectionCompletedTimer() override {}
    void FailForwardNotification() override {}
    void debugEventHandler(Lumo::DebugManagerEvent) override {}
    void metricHandler(Lumo::MetricType, void *) override {}
};

inline GVLumoRecoveryFactory idleRecoveryFactory() {
    return [](GVLumoRecoveryLink) { return std::make_unique<IdleRecovery>(); };
}

// No configuration: the chip is never brought up.
struct NoConfig : GVLumoConfigProducer {
    std::optional<LumoConfig> produceLumoConfig() override { return std::nullopt; }
};

} // namespace gvlumotest

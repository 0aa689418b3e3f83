// The solution provider's production neighbours. The measurement engine and the sensor-fusion
// manager are made here; the AoA hypotheses calculator is left to a derived factory until its
// library makes it.
#pragma once

#include "SolutionProvider/LumoSolutionProvider.h"

namespace lumo {

class LumoSolutionProviderDefaultFactory : public LumoSolutionProviderFactory {
public:
    // The engine, with no field-of-view classifier yet.
    std::unique_ptr<LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback, int deviceType) override;
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int deviceType, const LumoSensorFusion::SensorLeverArms &leverArms) override;
};

} // namespace lumo

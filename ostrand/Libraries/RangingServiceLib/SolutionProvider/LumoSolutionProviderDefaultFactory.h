// The solution provider's production neighbours: the measurement engine with the device type's
// field-of-view classifier, the sensor-fusion manager and the AoA hypotheses calculator.
#pragma once

#include "SolutionProvider/LumoSolutionProvider.h"

namespace lumo {

class LumoSolutionProviderDefaultFactory : public LumoSolutionProviderFactory {
public:
    std::unique_ptr<LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback, int deviceType) override;
    std::unique_ptr<LumoSensorFusionManagerInterface>
    makeSensorFusionManager(int deviceType, const LumoSensorFusion::SensorLeverArms &leverArms) override;
    std::unique_ptr<AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int deviceType) override;
};

} // namespace lumo

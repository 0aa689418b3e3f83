/*
 * Hands out the real engine, sensor-fusion manager and hypotheses calculator as fresh objects
 * behind their interfaces, each owned by the caller and built for the device type passed in.
 */
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"

#include <utility>

#include "AoaHypothesesCalculator.h"
#include "LumoMeasurementEngine.h"
#include "LumoSensorFusionManager.h"
#include "NeuralNetworkClassifier.h"

namespace lumo {

std::unique_ptr<LumoMeasurementEngineInterface>
LumoSolutionProviderDefaultFactory::makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback,
                                                          int deviceType) {
    // The classifier is finished before the engine's constructor runs and is moved into it, so
    // callers need not know it exists. Two calls give two engines that share no classifier.
    return std::make_unique<LumoMeasurementEngine>(std::move(callback),
                                                   std::make_unique<NeuralNetworkClassifier>(deviceType));
}

std::unique_ptr<AoaHypothesesCalculatorInterface>
LumoSolutionProviderDefaultFactory::makeAoaHypothesesCalculator(int deviceType) {
    return std::make_unique<AoaHypothesesCalculator>(deviceType);
}

std::unique_ptr<LumoSensorFusionManagerInterface>
LumoSolutionProviderDefaultFactory::makeSensorFusionManager(int deviceType,
                                                            const LumoSensorFusion::SensorLeverArms &leverArms) {
    return std::make_unique<LumoSensorFusionManager>(deviceType, leverArms);
}

} // namespace lumo

#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"

#include <utility>

#include "LumoMeasurementEngine.h"
#include "LumoSensorFusionManager.h"

namespace lumo {

std::unique_ptr<LumoMeasurementEngineInterface>
LumoSolutionProviderDefaultFactory::makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback,
                                                          int /* deviceType: the classifier's */) {
    return std::make_unique<LumoMeasurementEngine>(std::move(callback));
}

std::unique_ptr<LumoSensorFusionManagerInterface>
LumoSolutionProviderDefaultFactory::makeSensorFusionManager(int deviceType,
                                                            const LumoSensorFusion::SensorLeverArms &leverArms) {
    return std::make_unique<LumoSensorFusionManager>(deviceType, leverArms);
}

} // namespace lumo

#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"

#include <utility>

#include "LumoMeasurementEngine.h"

namespace lumo {

std::unique_ptr<LumoMeasurementEngineInterface>
LumoSolutionProviderDefaultFactory::makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback,
                                                          int /* deviceType: the classifier's */) {
    return std::make_unique<LumoMeasurementEngine>(std::move(callback));
}

} // namespace lumo

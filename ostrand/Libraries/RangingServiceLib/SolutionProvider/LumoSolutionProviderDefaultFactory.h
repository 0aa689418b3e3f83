// The solution provider's production neighbours. The measurement engine is made here; the
// sensor-fusion manager and the AoA hypotheses calculator are left to a derived factory until
// their libraries make them.
#pragma once

#include "SolutionProvider/LumoSolutionProvider.h"

namespace lumo {

class LumoSolutionProviderDefaultFactory : public LumoSolutionProviderFactory {
public:
    // The engine, with no field-of-view classifier yet.
    std::unique_ptr<LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const LumoMeasurementSet &)> callback, int deviceType) override;
};

} // namespace lumo

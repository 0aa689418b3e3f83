/*
 * Wraps the network arithmetic in an object that owns its parameters. A constructor takes the
 * parameters and tap weights and settles once whether they are usable. classify relies on that
 * flag, then runs nn_preprocess and feeds its 42 features to nn_core. Nothing changes the members
 * after construction, so classify only reads them.
 */
#include "NeuralNetworkClassifier.h"

#include <algorithm>
#include <cmath>

#include "BuiltIn/BuiltInTables.h"
#include "LumoLog.h"

namespace lumo {

NeuralNetworkClassifier::NeuralNetworkClassifier(int deviceType) : fDeviceType(deviceType) {
    const char *name = builtin::deviceName(deviceType);
    if (name == nullptr) {
        return;
    }
    fParams = builtin::takeNNParams(deviceType);
    // Null when the parameters were already taken; the test then stops before the shape check
    // dereferences the pointer.
    fInitialized = fParams != nullptr && hasNNParamsShape(*fParams);
    fTapWeights = builtin::tapWeights(deviceType);
    generalLog().notice("MeasurementEngine::neural network classifier of %s is initialized", name);
}

NeuralNetworkClassifier::NeuralNetworkClassifier(int deviceType, std::unique_ptr<NNParams> params,
                                                 std::vector<double> tapWeights)
    : fDeviceType(deviceType), fParams(std::move(params)), fTapWeights(std::move(tapWeights)) {
    // Tests the members, since both arguments have been moved from by now. The weights are counted
    // here because preprocessing asserts that there are five.
    fInitialized = fParams && hasNNParamsShape(*fParams) && fTapWeights.size() == kNumOfCirSamplesPerChain;
}

std::optional<std::vector<double>> NeuralNetworkClassifier::classify(const CirSamples &cirSamples, double a,
                                                                     double b) const {
    // Keeps nn_core from dereferencing parameters that are absent or of the wrong shape.
    if (!fInitialized) {
        return std::nullopt;
    }
    std::vector<double> zones = nn_core(nn_preprocess(cirSamples, a, b));
    // A chain without energy gives a power ratio of -infinity, and the network NaN from it.
    if (!std::all_of(zones.begin(), zones.end(), [](double p) { return std::isfinite(p); })) {
        generalLog().error("NeuralNetworkClassifier::classify: the network gives no finite probabilities for these CIR "
                           "samples; no zone probabilities");
        return std::nullopt;
    }
    return zones;
}

std::vector<double> NeuralNetworkClassifier::nn_preprocess(const CirSamples &cir_samples, double a, double b) const {
    return lumo::nn_preprocess(cir_samples, fTapWeights, a, b);
}

std::vector<double> NeuralNetworkClassifier::nn_core(const std::vector<double> &input) const {
    return lumo::nn_core(*fParams, input);
}

} // namespace lumo

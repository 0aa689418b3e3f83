// The field-of-view classifier: six zone probabilities from the three chains' CIR taps, with
// the device type's built-in network, which one classifier per process takes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "FieldOfViewClassifierInterface.h"
#include "NeuralNetworkCore.h"

namespace lumo {

class NeuralNetworkClassifier : public FieldOfViewClassifierInterface {
public:
    // Takes the device type's built-in parameters; uninitialised for other device types or when
    // another classifier took them first.
    explicit NeuralNetworkClassifier(int deviceType);
    // With the parameters given; initialised when they have the network's shape and there are
    // five tap weights.
    NeuralNetworkClassifier(int deviceType, std::unique_ptr<NNParams> params, std::vector<double> tapWeights);

    bool initialized() const override { return fInitialized; }
    // Nothing when not initialised, and nothing (with an error line) when the network's output
    // is not finite.
    std::optional<std::vector<double>> classify(const CirSamples &cirSamples, double a, double b) const override;

    std::vector<double> nn_preprocess(const CirSamples &cir_samples, double a, double b) const;
    std::vector<double> nn_core(const std::vector<double> &input) const;

private:
    bool fInitialized = false;
    int fDeviceType;
    std::unique_ptr<NNParams> fParams;
    std::vector<double> fTapWeights;
};

} // namespace lumo

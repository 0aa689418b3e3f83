// The field-of-view network's arithmetic: 42 features from three chains of five CIR taps (seven
// bins of a 16-point transform, inter-chain phasors and power ratios), and the network on them.
#pragma once

#include <array>
#include <complex>
#include <vector>

#include "NNParams.h"

namespace lumo {

using CirSamples = std::vector<std::vector<std::complex<double>>>;

// The tap weights of every device type with a built-in network: taps 3 and 4 do not count.
inline constexpr std::array<double, kNumOfCirSamplesPerChain> kBuiltInTapWeights = {1.0, 1.0, 1.0, 0.0, 0.0};

// Chains in the engine's order: centre (the reference), horizontal, vertical; five tap weights.
std::vector<double> nn_preprocess(const CirSamples &cir_samples, const std::vector<double> &tapWeights, double a,
                                  double b);
// Six zone probabilities; the parameters have the network's shape.
std::vector<double> nn_core(const NNParams &params, const std::vector<double> &input);

} // namespace lumo

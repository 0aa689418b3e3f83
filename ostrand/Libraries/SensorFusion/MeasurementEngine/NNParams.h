// The field-of-view network's parameters: four dense layers (42 -> 50 -> 25 -> 12 -> 6) and the
// batch normalisations after the first three, in network order.
#pragma once

#include <cstddef>
#include <vector>

namespace lumo {

struct DenseLayer {
    std::vector<std::vector<float>> weights; // one row per output unit
    std::vector<float> biases;               // one per row
};

// (x - mean) / sqrt(epsilon + variance) * gamma + beta, per unit.
struct BatchNormalization {
    std::vector<float> mean;
    std::vector<float> variance;
    std::vector<float> beta;
    std::vector<float> gamma;
    double epsilon = 0.001;
};

struct NNParams {
    std::vector<DenseLayer> denseLayers;                 // L1, L2, L3, L4
    std::vector<BatchNormalization> batchNormalizations; // B1, B2, B3
};

inline constexpr size_t kNumOfChains = 3;
inline constexpr size_t kNumOfCirSamplesPerChain = 5;
inline constexpr size_t kNumOfFrequencyBins = 7;
inline constexpr size_t kLayer_0_Size = 42;
inline constexpr size_t kLayer_1_Size = 50;
inline constexpr size_t kLayer_2_Size = 25;
inline constexpr size_t kLayer_3_Size = 12;
inline constexpr size_t kOuputLayerSize = 6;

// Every layer and normalisation of the sizes above, every row of its layer's width.
bool hasNNParamsShape(const NNParams &params);

} // namespace lumo

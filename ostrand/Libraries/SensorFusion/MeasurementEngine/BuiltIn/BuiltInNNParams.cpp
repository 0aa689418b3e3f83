/*
 * Turns the generated constants of one device type into the nested vectors of NNParams.
 * takeNNParams looks up the type's slot, whose static is converted from the constants on the first
 * request for that type, then moves the content out under a mutex. The move leaves the slot null,
 * so a second take for the same type yields an empty pointer.
 */
#include <mutex>

#include "BuiltInTables.h"

namespace lumo::builtin {

namespace {

template <size_t N> std::vector<float> row(const float (&values)[N]) { return {values, values + N}; }

// Row i of the weights belongs to bias i: R outputs with C input weights each. The array types
// carry both sizes, so a bias count that differs from the row count does not compile.
template <size_t R, size_t C> DenseLayer dense(const float (&weights)[R][C], const float (&biases)[R]) {
    DenseLayer layer;
    for (size_t i = 0; i < R; ++i) {
        layer.weights.push_back(row(weights[i]));
    }
    layer.biases = row(biases);
    return layer;
}

template <size_t N>
BatchNormalization normalization(const float (&mean)[N], const float (&variance)[N], const float (&beta)[N],
                                 const float (&gamma)[N], double epsilon) {
    return {row(mean), row(variance), row(beta), row(gamma), epsilon};
}

// Built on first use; handed over once.
std::unique_ptr<NNParams> *nnParamsSlot(int deviceType) {
    switch (deviceType) {
    case 0: {
        static std::unique_ptr<NNParams> slot = std::make_unique<NNParams>(nnParamsFromConstants(kNNConstantsW301));
        return &slot;
    }
    case 1: {
        static std::unique_ptr<NNParams> slot = std::make_unique<NNParams>(nnParamsFromConstants(kNNConstantsM521));
        return &slot;
    }
    case 2: {
        static std::unique_ptr<NNParams> slot = std::make_unique<NNParams>(nnParamsFromConstants(kNNConstantsM531));
        return &slot;
    }
    default:
        return nullptr;
    }
}

std::mutex gTakeMutex;

} // namespace

NNParams nnParamsFromConstants(const NNConstants &c) {
    NNParams params;
    // Order is position in the network: dense layer 1 first, with no normalization for the fourth.
    params.denseLayers = {dense(c.l1Weights, c.l1Biases), dense(c.l2Weights, c.l2Biases),
                          dense(c.l3Weights, c.l3Biases), dense(c.l4Weights, c.l4Biases)};
    params.batchNormalizations = {normalization(c.b1Mean, c.b1Variance, c.b1Beta, c.b1Gamma, c.b1Epsilon),
                                  normalization(c.b2Mean, c.b2Variance, c.b2Beta, c.b2Gamma, c.b2Epsilon),
                                  normalization(c.b3Mean, c.b3Variance, c.b3Beta, c.b3Gamma, c.b3Epsilon)};
    return params;
}

std::unique_ptr<NNParams> takeNNParams(int deviceType) {
    std::unique_ptr<NNParams> *slot = nnParamsSlot(deviceType);
    if (slot == nullptr) {
        return nullptr;
    }
    // Guards the move alone; the language already makes the static's first construction
    // thread-safe.
    std::lock_guard<std::mutex> lock(gTakeMutex);
    return std::move(*slot);
}

} // namespace lumo::builtin

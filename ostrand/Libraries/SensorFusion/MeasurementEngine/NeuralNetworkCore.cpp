/*
 * Turns complex taps of three chains into zone probabilities in two stages. nn_preprocess weights
 * and reorders each chain's taps, transforms them to seven bins, and compares chains 1 and 2 with
 * chain 0 as unit phasors and decibel ratios. nn_core passes the resulting 42 values through three
 * dense layers, each normalised and squashed, and a fourth that ends in a softmax. The functions
 * keep no state between calls. Parameters must have passed hasNNParamsShape, because the layer
 * loops take their widths from the first row and index without bounds checks.
 */
#include "NeuralNetworkCore.h"

#include <cmath>
#include <numbers>

#include "platform/assert.h"

namespace lumo {

namespace {

constexpr size_t kFrameLength = 16;
// The windowed samples' positions in the 16-sample frame.
constexpr int kFramePositions[kNumOfCirSamplesPerChain] = {0, 1, 2, 14, 15};
// The seven bins wrap round the frame: 13, 14, 15, 0, 1, 2, 3, that is, -3 to 3 around zero.
constexpr int kFirstBin = 13;
constexpr double kPowerFloor = 1e-12;

using Complex = std::complex<double>;

// Evaluates the 16-point transform directly, for the seven bins and five occupied positions alone;
// the other eleven positions are zero and add nothing. Position p in bin m is turned by
// -2*pi*m*p/16, so in bin 2 the sample at position 1 turns by -pi/4. Position 0 never turns, which
// is why the sum starts from x[0].
std::vector<Complex> transform(const std::vector<Complex> &x) {
    std::vector<Complex> bins;
    int m = kFirstBin;
    for (size_t k = 0; k < kNumOfFrequencyBins; ++k) {
        const double alpha = -m * std::numbers::pi / 8;
        Complex sum = x[0];
        for (size_t i = 1; i < kNumOfCirSamplesPerChain; ++i) {
            sum += x[i] * std::polar(1.0, kFramePositions[i] * alpha);
        }
        bins.push_back(sum);
        m = (m + 1) % static_cast<int>(kFrameLength);
    }
    return bins;
}

// Writes the direction of z as two adjacent features, real then imaginary, and drops its length:
// 3+4i gives 0.6 and 0.8. A zero z has no direction and is stored as 0, 0 instead of dividing by
// zero.
void phasor(Complex z, double *feature) {
    const double magnitude = std::hypot(z.real(), z.imag());
    feature[0] = magnitude != 0 ? z.real() / magnitude : z.real();
    feature[1] = magnitude != 0 ? z.imag() / magnitude : z.imag();
}

// Weights times x plus biases. The parameters are floats, but the sums run in double. x needs at
// least as many entries as a row has.
std::vector<double> dense(const DenseLayer &layer, const std::vector<double> &x) {
    std::vector<double> out(layer.weights.size());
    const size_t n = layer.weights[0].size();
    for (size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (size_t j = 0; j < n; ++j) {
            sum += x[j] * static_cast<double>(layer.weights[i][j]);
        }
        out[i] = sum + static_cast<double>(layer.biases[i]);
    }
    return out;
}

// tanh(B(x)).
std::vector<double> normalizeAndSquash(const BatchNormalization &bn, std::vector<double> x) {
    // Epsilon sits inside the root, so a unit with zero variance divides by sqrt(0.001), about
    // 0.032, and not by zero.
    for (size_t i = 0; i < bn.mean.size(); ++i) {
        x[i] = (x[i] - static_cast<double>(bn.mean[i])) / std::sqrt(bn.epsilon + static_cast<double>(bn.variance[i])) *
                   static_cast<double>(bn.gamma[i]) +
               static_cast<double>(bn.beta[i]);
    }
    for (double &v : x) {
        v = std::tanh(v);
    }
    return x;
}

bool hasLayerShape(const DenseLayer &layer, size_t rows, size_t columns) {
    if (layer.weights.size() != rows || layer.biases.size() != rows) {
        return false;
    }
    for (const auto &row : layer.weights) {
        if (row.size() != columns) {
            return false;
        }
    }
    return true;
}

bool hasNormalizationShape(const BatchNormalization &bn, size_t width) {
    return bn.mean.size() == width && bn.variance.size() == width && bn.beta.size() == width &&
           bn.gamma.size() == width;
}

} // namespace

bool hasNNParamsShape(const NNParams &params) {
    const size_t widths[] = {kLayer_0_Size, kLayer_1_Size, kLayer_2_Size, kLayer_3_Size, kOuputLayerSize};
    // The counts come first, as the loops below index four layers and three normalisations.
    if (params.denseLayers.size() != 4 || params.batchNormalizations.size() != 3) {
        return false;
    }
    for (size_t l = 0; l < 4; ++l) {
        // Layer l maps widths[l] inputs to widths[l + 1] outputs, so layer 0 needs 50 rows of 42.
        if (!hasLayerShape(params.denseLayers[l], widths[l + 1], widths[l])) {
            return false;
        }
    }
    for (size_t l = 0; l < 3; ++l) {
        if (!hasNormalizationShape(params.batchNormalizations[l], widths[l + 1])) {
            return false;
        }
    }
    return true;
}

std::vector<double> nn_preprocess(const CirSamples &cir_samples, const std::vector<double> &tapWeights, double a,
                                  double b) {
    OSTRAND_ASSERT_COND(cir_samples.size() == kNumOfChains && cir_samples[0].size() == kNumOfCirSamplesPerChain);
    // The other chains are read as far as chain 0.
    OSTRAND_ASSERT_COND(cir_samples[1].size() == kNumOfCirSamplesPerChain &&
                        cir_samples[2].size() == kNumOfCirSamplesPerChain);
    OSTRAND_ASSERT_COND(tapWeights.size() == kNumOfCirSamplesPerChain);
    std::vector<Complex> fftout[kNumOfChains];
    for (size_t c = 0; c < kNumOfChains; ++c) {
        std::vector<Complex> x(kNumOfCirSamplesPerChain);
        for (size_t i = 0; i < kNumOfCirSamplesPerChain; ++i) {
            // Rotates the taps so that tap 2 comes first: s runs 2, 3, 4, 0, 1. With
            // kFramePositions this puts taps 2, 3, 4 at positions 0, 1, 2 and taps 0, 1 at 14, 15,
            // just before position 0 in the cyclic frame. The weight is picked by s and so stays
            // with its tap.
            const size_t s = (i + 2) % kNumOfCirSamplesPerChain;
            x[i] = Complex(cir_samples[c][s].real() * tapWeights[s], cir_samples[c][s].imag() * tapWeights[s]);
        }
        fftout[c] = transform(x);
    }
    const std::vector<Complex> &fftout0 = fftout[0];
    const std::vector<Complex> &fftout1 = fftout[1];
    const std::vector<Complex> &fftout2 = fftout[2];
    OSTRAND_ASSERT_COND(fftout0.size() == kNumOfFrequencyBins && fftout1.size() == kNumOfFrequencyBins &&
                        fftout2.size() == kNumOfFrequencyBins);

    std::vector<double> feature(kLayer_0_Size);
    const Complex rotateB = std::polar(1.0, -b);
    const Complex rotateA = std::polar(1.0, -a);
    for (size_t k = 0; k < kNumOfFrequencyBins; ++k) {
        // The conjugate product leaves the phase of chain 1 relative to chain 0, from which b is
        // then taken; chain 2 below uses a. Features 0 to 13 hold the first chain's phasors, 14 to
        // 27 the second's, 28 to 34 and 35 to 41 their power ratios. This order must match the
        // trained weights.
        phasor(fftout1[k] * std::conj(fftout0[k]) * rotateB, &feature[2 * k]);
        phasor(fftout2[k] * std::conj(fftout0[k]) * rotateA, &feature[14 + 2 * k]);
        // The floor keeps the divisor above zero when the reference is silent. The numerators have
        // none, so zero power there gives -infinity.
        const double p0 = std::norm(fftout0[k]) + kPowerFloor;
        feature[28 + k] = 10 * std::log10(std::norm(fftout1[k]) / p0);
        feature[35 + k] = 10 * std::log10(std::norm(fftout2[k]) / p0);
    }
    double sumOfSquares = 0;
    for (size_t i = 0; i < 28; ++i) {
        sumOfSquares += feature[i] * feature[i];
    }
    // Root mean square of the phasor part only; the decibel features stay unscaled. With all 14
    // phasors of unit length the sum is 14, r is about 0.707 and each component grows by about
    // 1.414. r is 0 only when every phasor is zero.
    const double r = std::sqrt(sumOfSquares / 28);
    if (r != 0) {
        for (size_t i = 0; i < 28; ++i) {
            feature[i] /= r;
        }
    }
    return feature;
}

std::vector<double> nn_core(const NNParams &params, const std::vector<double> &input) {
    OSTRAND_ASSERT_COND(input.size() == kLayer_0_Size);
    const DenseLayer *layers = params.denseLayers.data();
    size_t M = layers[0].weights.size();
    size_t N = layers[0].weights[0].size();
    OSTRAND_ASSERT_COND(M == kLayer_1_Size);
    OSTRAND_ASSERT_COND(N == kLayer_0_Size);
    const std::vector<double> input_layer1 = normalizeAndSquash(params.batchNormalizations[0], dense(layers[0], input));
    OSTRAND_ASSERT_COND(input_layer1.size() == kLayer_1_Size);
    M = layers[1].weights.size();
    N = layers[1].weights[0].size();
    OSTRAND_ASSERT_COND(M == kLayer_2_Size);
    OSTRAND_ASSERT_COND(N == kLayer_1_Size);
    const std::vector<double> input_layer2 =
        normalizeAndSquash(params.batchNormalizations[1], dense(layers[1], input_layer1));
    OSTRAND_ASSERT_COND(input_layer2.size() == kLayer_2_Size);
    M = layers[2].weights.size();
    N = layers[2].weights[0].size();
    OSTRAND_ASSERT_COND(M == kLayer_3_Size);
    OSTRAND_ASSERT_COND(N == kLayer_2_Size);
    const std::vector<double> input_layer3 =
        normalizeAndSquash(params.batchNormalizations[2], dense(layers[2], input_layer2));
    OSTRAND_ASSERT_COND(input_layer3.size() == kLayer_3_Size);
    M = layers[3].weights.size();
    N = layers[3].weights[0].size();
    OSTRAND_ASSERT_COND(M == kOuputLayerSize);
    OSTRAND_ASSERT_COND(N == kLayer_3_Size);
    std::vector<double> o = dense(layers[3], input_layer3);
    double sum = 0;
    for (double &v : o) {
        v = std::exp(v);
        sum += v;
    }
    // Softmax: outputs 1, 0, 0, 0, 0, 0 sum to 7.718 after exp and become 0.352 and five times
    // 0.130. If every exp underflows to zero, the zeros are returned undivided.
    if (sum > 0) {
        for (double &v : o) {
            v /= sum;
        }
    }
    return o;
}

} // namespace lumo

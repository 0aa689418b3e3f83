#include "FovTraining.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "LumoSensorFusionTrackingTargetSet.h"
#include "NeuralNetworkCore.h"
#include "noise.h"
#include "sim/antenna/model.h"
#include "sim/scenario.h"
#include "taps.h"

namespace fov {

namespace {

using sim::antenna::Channel;
using sim::antenna::Pair;

constexpr double kBnEpsilon = 0.001;
constexpr double kAdamBeta1 = 0.9;
constexpr double kAdamBeta2 = 0.999;
constexpr double kAdamEpsilon = 1e-8;
constexpr double kFinalLearningRateShare = 0.1;
constexpr size_t kWidths[] = {lumo::kLayer_0_Size, lumo::kLayer_1_Size, lumo::kLayer_2_Size, lumo::kLayer_3_Size,
                              lumo::kOuputLayerSize};
constexpr size_t kLayers = 4;
constexpr size_t kNormalizations = 3;
// Streams of the seeded generator: one per use, so adding draws to one leaves the others alone.
constexpr uint16_t kSampleStream = 0;
constexpr uint16_t kInitStream = 1;
constexpr uint16_t kShuffleStream = 2;

// A parameter vector with Adam's moments.
struct Param {
    std::vector<double> value;
    std::vector<double> grad;
    std::vector<double> m;
    std::vector<double> v;

    explicit Param(size_t n, double init = 0) : value(n, init), grad(n), m(n), v(n) {}
    void step(double rate, size_t t) {
        const double c1 = 1 - std::pow(kAdamBeta1, static_cast<double>(t));
        const double c2 = 1 - std::pow(kAdamBeta2, static_cast<double>(t));
        for (size_t i = 0; i < value.size(); ++i) {
            m[i] = kAdamBeta1 * m[i] + (1 - kAdamBeta1) * grad[i];
            v[i] = kAdamBeta2 * v[i] + (1 - kAdamBeta2) * grad[i] * grad[i];
            value[i] -= rate * (m[i] / c1) / (std::sqrt(v[i] / c2) + kAdamEpsilon);
        }
    }
};

struct Network {
    std::vector<Param> weights; // [layer] out x in, row-major
    std::vector<Param> biases;
    std::vector<Param> gamma;
    std::vector<Param> beta;
};

// One layer's batch values, row-major by sample.
struct LayerPass {
    std::vector<double> input;  // m x in
    std::vector<double> z;      // m x out, before normalisation
    std::vector<double> xhat;   // normalised
    std::vector<double> inv;    // 1 / sqrt(var + eps), per unit
    std::vector<double> output; // tanh, or softmax for the last layer
};

void denseForward(const Param &w, const Param &b, size_t in, size_t out, const std::vector<double> &x, size_t m,
                  std::vector<double> &z) {
    z.assign(m * out, 0);
    for (size_t s = 0; s < m; ++s) {
        for (size_t i = 0; i < out; ++i) {
            double sum = 0;
            for (size_t j = 0; j < in; ++j) {
                sum += x[s * in + j] * w.value[i * in + j];
            }
            z[s * out + i] = sum + b.value[i];
        }
    }
}

// Mean and variance (population) per unit of an m x n block.
void statistics(const std::vector<double> &z, size_t m, size_t n, std::vector<double> &mean, std::vector<double> &var) {
    mean.assign(n, 0);
    var.assign(n, 0);
    for (size_t s = 0; s < m; ++s) {
        for (size_t i = 0; i < n; ++i) {
            mean[i] += z[s * n + i];
        }
    }
    for (double &v : mean) {
        v /= static_cast<double>(m);
    }
    for (size_t s = 0; s < m; ++s) {
        for (size_t i = 0; i < n; ++i) {
            const double d = z[s * n + i] - mean[i];
            var[i] += d * d;
        }
    }
    for (double &v : var) {
        v /= static_cast<double>(m);
    }
}

void softmaxRows(std::vector<double> &z, size_t m, size_t n) {
    for (size_t s = 0; s < m; ++s) {
        double *row = &z[s * n];
        const double top = *std::max_element(row, row + n);
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
            row[i] = std::exp(row[i] - top);
            sum += row[i];
        }
        for (size_t i = 0; i < n; ++i) {
            row[i] /= sum;
        }
    }
}

// Forward pass over a batch with its own statistics; keeps what the backward pass needs.
void forward(const Network &net, const std::vector<double> &x, size_t m, std::vector<LayerPass> &passes) {
    passes.resize(kLayers);
    passes[0].input = x;
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t in = kWidths[l];
        const size_t out = kWidths[l + 1];
        LayerPass &p = passes[l];
        denseForward(net.weights[l], net.biases[l], in, out, p.input, m, p.z);
        if (l + 1 == kLayers) {
            p.output = p.z;
            softmaxRows(p.output, m, out);
            break;
        }
        std::vector<double> mean, var;
        statistics(p.z, m, out, mean, var);
        p.inv.resize(out);
        for (size_t i = 0; i < out; ++i) {
            p.inv[i] = 1 / std::sqrt(var[i] + kBnEpsilon);
        }
        p.xhat.resize(m * out);
        p.output.resize(m * out);
        for (size_t s = 0; s < m; ++s) {
            for (size_t i = 0; i < out; ++i) {
                const double xh = (p.z[s * out + i] - mean[i]) * p.inv[i];
                p.xhat[s * out + i] = xh;
                p.output[s * out + i] = std::tanh(net.gamma[l].value[i] * xh + net.beta[l].value[i]);
            }
        }
        passes[l + 1].input = p.output;
    }
}

// Gradients of the mean cross-entropy over the batch.
void backward(Network &net, const std::vector<LayerPass> &passes, const std::vector<int> &labels, size_t m) {
    const size_t classes = kWidths[kLayers];
    std::vector<double> dz(passes[kLayers - 1].output);
    for (size_t s = 0; s < m; ++s) {
        dz[s * classes + static_cast<size_t>(labels[s])] -= 1;
    }
    for (double &v : dz) {
        v /= static_cast<double>(m);
    }
    for (size_t l = kLayers; l-- > 0;) {
        const size_t in = kWidths[l];
        const size_t out = kWidths[l + 1];
        const LayerPass &p = passes[l];
        Param &w = net.weights[l];
        Param &b = net.biases[l];
        std::fill(w.grad.begin(), w.grad.end(), 0);
        std::fill(b.grad.begin(), b.grad.end(), 0);
        std::vector<double> dx(m * in, 0);
        for (size_t s = 0; s < m; ++s) {
            for (size_t i = 0; i < out; ++i) {
                const double g = dz[s * out + i];
                b.grad[i] += g;
                for (size_t j = 0; j < in; ++j) {
                    w.grad[i * in + j] += g * p.input[s * in + j];
                }
                if (l > 0) {
                    for (size_t j = 0; j < in; ++j) {
                        dx[s * in + j] += g * w.value[i * in + j];
                    }
                }
            }
        }
        if (l == 0) {
            break;
        }
        // Through tanh and the previous layer's normalisation.
        const LayerPass &q = passes[l - 1];
        Param &gamma = net.gamma[l - 1];
        Param &beta = net.beta[l - 1];
        std::fill(gamma.grad.begin(), gamma.grad.end(), 0);
        std::fill(beta.grad.begin(), beta.grad.end(), 0);
        std::vector<double> dxhat(m * in);
        std::vector<double> sumDxhat(in, 0);
        std::vector<double> sumDxhatXhat(in, 0);
        for (size_t s = 0; s < m; ++s) {
            for (size_t i = 0; i < in; ++i) {
                const double a = q.output[s * in + i];
                const double dy = dx[s * in + i] * (1 - a * a);
                gamma.grad[i] += dy * q.xhat[s * in + i];
                beta.grad[i] += dy;
                const double dh = dy * gamma.value[i];
                dxhat[s * in + i] = dh;
                sumDxhat[i] += dh;
                sumDxhatXhat[i] += dh * q.xhat[s * in + i];
            }
        }
        dz.assign(m * in, 0);
        const double mm = static_cast<double>(m);
        for (size_t s = 0; s < m; ++s) {
            for (size_t i = 0; i < in; ++i) {
                dz[s * in + i] =
                    q.inv[i] / mm * (mm * dxhat[s * in + i] - sumDxhat[i] - q.xhat[s * in + i] * sumDxhatXhat[i]);
            }
        }
    }
}

Network initialNetwork(uint64_t seed) {
    sim::CycleNoise random(seed, kInitStream, 0, 0);
    Network net;
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t in = kWidths[l];
        const size_t out = kWidths[l + 1];
        Param w(in * out);
        const double limit = std::sqrt(6.0 / static_cast<double>(in + out));
        for (double &v : w.value) {
            v = (2 * random.uniform() - 1) * limit;
        }
        net.weights.push_back(std::move(w));
        net.biases.emplace_back(out);
        if (l < kNormalizations) {
            net.gamma.emplace_back(out, 1.0);
            net.beta.emplace_back(out, 0.0);
        }
    }
    return net;
}

std::vector<float> toFloats(const std::vector<double> &v) { return {v.begin(), v.end()}; }

// The record with each normalisation's statistics taken over all samples, layer after layer.
lumo::NNParams finalParams(const Network &net, const std::vector<Sample> &samples) {
    const size_t n = samples.size();
    std::vector<double> x;
    for (const Sample &s : samples) {
        x.insert(x.end(), s.features.begin(), s.features.end());
    }
    lumo::NNParams params;
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t in = kWidths[l];
        const size_t out = kWidths[l + 1];
        lumo::DenseLayer dense;
        for (size_t i = 0; i < out; ++i) {
            dense.weights.push_back(toFloats(std::vector<double>(net.weights[l].value.begin() + i * in,
                                                                 net.weights[l].value.begin() + (i + 1) * in)));
        }
        dense.biases = toFloats(net.biases[l].value);
        params.denseLayers.push_back(std::move(dense));
        if (l + 1 == kLayers) {
            break;
        }
        std::vector<double> z, mean, var;
        denseForward(net.weights[l], net.biases[l], in, out, x, n, z);
        statistics(z, n, out, mean, var);
        lumo::BatchNormalization bn;
        bn.mean = toFloats(mean);
        bn.variance = toFloats(var);
        bn.beta = toFloats(net.beta[l].value);
        bn.gamma = toFloats(net.gamma[l].value);
        bn.epsilon = kBnEpsilon;
        for (size_t s = 0; s < n; ++s) {
            for (size_t i = 0; i < out; ++i) {
                const double xh = (z[s * out + i] - mean[i]) / std::sqrt(kBnEpsilon + var[i]);
                z[s * out + i] = std::tanh(xh * net.gamma[l].value[i] + net.beta[l].value[i]);
            }
        }
        x = std::move(z);
        params.batchNormalizations.push_back(std::move(bn));
    }
    return params;
}

std::string floatText(float value) {
    if (!std::isfinite(value)) {
        throw std::runtime_error("a parameter is not finite");
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(value));
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s + "f";
}

std::string floats(const std::vector<float> &values) {
    std::string s = "{";
    for (size_t i = 0; i < values.size(); ++i) {
        s += floatText(values[i]) + (i + 1 < values.size() ? ", " : "");
    }
    return s + "}";
}

void field(std::string &text, const std::string &name, const std::string &value) {
    text += "    ." + name + " = " + value + ",\n";
}

std::string weightRows(const lumo::DenseLayer &layer) {
    std::string s = "{\n";
    for (const auto &row : layer.weights) {
        s += "        " + floats(row) + ",\n";
    }
    return s + "    }";
}

} // namespace

int region(platform::DeviceType device, double phiDeg, double thetaDeg) {
    // The regions the tracking set scores hypotheses by.
    const LumoSensorFusion::LumoSensorFusionTrackingTargetSet set(static_cast<int>(device));
    return set.getRegion(phiDeg, thetaDeg);
}

int zoneLabel(platform::DeviceType device, double phiDeg, double thetaDeg, bool inSight) {
    return inSight ? region(device, phiDeg, thetaDeg) : 6;
}

std::vector<Sample> drawSamples(platform::DeviceType device, uint64_t seed, size_t count, size_t first) {
    const auto &model = sim::antenna::Model::forDeviceType(device);
    const double pdoaSigma = sim::Scenario::defaults().noise.pdoaDeg;
    const std::vector<double> weights(lumo::kBuiltInTapWeights.begin(), lumo::kBuiltInTapWeights.end());
    std::vector<Sample> samples;
    samples.reserve(count);
    for (size_t n = first; n < first + count; ++n) {
        sim::CycleNoise noise(seed, kSampleStream, 0, n);
        // A direction uniform on the sphere.
        const double z = 2 * noise.uniform() - 1;
        const double around = 2 * std::numbers::pi * noise.uniform();
        const double ring = std::sqrt(std::max(0.0, 1 - z * z));
        const sim::antenna::Direction u{ring * std::cos(around), ring * std::sin(around), z};
        Sample s;
        s.inSight = noise.uniform() < kInSightShare;
        const Channel channel = noise.uniform() < 0.5 ? Channel::Ch5 : Channel::Ch9;
        s.thetaDeg = std::acos(std::clamp(u.z, -1.0, 1.0)) * 180 / std::numbers::pi;
        s.phiDeg = std::atan2(u.y, u.x) * 180 / std::numbers::pi;
        if (s.phiDeg < 0) {
            s.phiDeg += 360;
        }
        s.zone = zoneLabel(device, s.phiDeg, s.thetaDeg, s.inSight);

        sim::TapModel taps;
        taps.firstPathTap = sim::kNominalFirstPathTap + noise.uniform();
        taps.inSight = s.inSight;
        taps.centerPhaseRad = 2 * std::numbers::pi * noise.uniform();
        taps.verticalPdoaDeg = model.pdoaDeg(Pair::CV, channel, u) + noise.gaussian(pdoaSigma);
        taps.horizontalPdoaDeg = model.pdoaDeg(Pair::CH, channel, u) + noise.gaussian(pdoaSigma);
        // The engine's chains: taps 1 to 5 of the centre, horizontal and vertical windows.
        lumo::CirSamples chains;
        for (sim::Antenna a : {sim::Antenna::Center, sim::Antenna::Horizontal, sim::Antenna::Vertical}) {
            const auto window = sim::window(sim::cirBlock(taps, a, noise));
            std::vector<std::complex<double>> chain;
            for (size_t i = 1; i <= lumo::kNumOfCirSamplesPerChain; ++i) {
                chain.emplace_back(window[i].real, window[i].imag);
            }
            chains.push_back(std::move(chain));
        }
        s.features = lumo::nn_preprocess(chains, weights, 0, 0);
        // A bin without energy gives a power ratio of -infinity; the classifier may then answer
        // nothing, so such a draw teaches nothing.
        if (std::all_of(s.features.begin(), s.features.end(), [](double f) { return std::isfinite(f); })) {
            samples.push_back(std::move(s));
        }
    }
    return samples;
}

lumo::NNParams train(const std::vector<Sample> &samples, const Options &options) {
    if (samples.empty() || options.batchSize == 0) {
        throw std::invalid_argument("no samples to train on");
    }
    Network net = initialNetwork(options.seed);
    std::vector<size_t> order(samples.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::vector<LayerPass> passes;
    size_t t = 0;
    for (size_t epoch = 0; epoch < options.epochs; ++epoch) {
        sim::CycleNoise shuffle(options.seed, kShuffleStream, 0, epoch);
        for (size_t i = order.size(); i > 1; --i) {
            const auto j = static_cast<size_t>(shuffle.next() % i);
            std::swap(order[i - 1], order[j]);
        }
        const double progress = options.epochs > 1 ? static_cast<double>(epoch) / (options.epochs - 1) : 0;
        const double rate = options.learningRate * (1 - (1 - kFinalLearningRateShare) * progress);
        for (size_t start = 0; start < order.size(); start += options.batchSize) {
            const size_t m = std::min(options.batchSize, order.size() - start);
            if (m < 2) {
                break; // a batch of one has no spread to normalise by
            }
            std::vector<double> x;
            std::vector<int> labels;
            for (size_t k = start; k < start + m; ++k) {
                const Sample &s = samples[order[k]];
                x.insert(x.end(), s.features.begin(), s.features.end());
                labels.push_back(s.zone - 1);
            }
            forward(net, x, m, passes);
            backward(net, passes, labels, m);
            ++t;
            for (size_t l = 0; l < kLayers; ++l) {
                net.weights[l].step(rate, t);
                net.biases[l].step(rate, t);
                if (l < kNormalizations) {
                    net.gamma[l].step(rate, t);
                    net.beta[l].step(rate, t);
                }
            }
        }
    }
    return finalParams(net, samples);
}

double accuracy(const lumo::NNParams &params, const std::vector<Sample> &samples) {
    if (samples.empty()) {
        return 0;
    }
    size_t right = 0;
    for (const Sample &s : samples) {
        const std::vector<double> p = lumo::nn_core(params, s.features);
        const auto best = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
        right += best == s.zone - 1 ? 1 : 0;
    }
    return static_cast<double>(right) / static_cast<double>(samples.size());
}

std::string nnParamsUnit(const lumo::NNParams &params, const UnitInfo &info) {
    char accuracyText[16];
    std::snprintf(accuracyText, sizeof(accuracyText), "%.4f", info.heldOutAccuracy);
    std::string text = "// Generated by ostrand-train-fov " + std::to_string(kProgramVersion) + ": the " + info.device +
                       "'s field-of-view network, trained with seed " + std::to_string(info.seed) + " on\n// " +
                       std::to_string(info.trainingSamples) + " CIRs for " + std::to_string(info.epochs) +
                       " epochs; held-out accuracy " + accuracyText + " on " + std::to_string(info.heldOutSamples) +
                       " CIRs drawn with seed " + std::to_string(info.heldOutSeed) +
                       ".\n// Do not edit; rerun the program.\n#include \"BuiltInTables.h\"\n\n"
                       "namespace lumo::builtin {\n\n// clang-format off\nconst NNConstants kNNConstants" +
                       info.device + " = {\n";
    for (size_t l = 0; l < kLayers; ++l) {
        const std::string n = std::to_string(l + 1);
        field(text, "l" + n + "Weights", weightRows(params.denseLayers[l]));
        field(text, "l" + n + "Biases", floats(params.denseLayers[l].biases));
        if (l < kNormalizations) {
            const lumo::BatchNormalization &bn = params.batchNormalizations[l];
            field(text, "b" + n + "Mean", floats(bn.mean));
            field(text, "b" + n + "Variance", floats(bn.variance));
            field(text, "b" + n + "Beta", floats(bn.beta));
            field(text, "b" + n + "Gamma", floats(bn.gamma));
            field(text, "b" + n + "Epsilon", "0.001");
        }
    }
    text += "};\n// clang-format on\n\n} // namespace lumo::builtin\n";
    return text;
}

} // namespace fov

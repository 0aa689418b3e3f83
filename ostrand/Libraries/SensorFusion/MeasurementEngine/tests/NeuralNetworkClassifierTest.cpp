// The field-of-view network's features and outputs on CIRs whose transform is known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "NeuralNetworkClassifier.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

namespace lumo {
namespace {

using platform::log::CaptureSink;
using platform::log::Level;
using Chain = std::vector<std::complex<double>>;

// Runs hand-made channel impulse responses of three chains with five taps each through the
// classifier and checks the 42 features, the six zone probabilities and the refusals. Most tests
// use a network whose parameters are all zero, so the features can be worked out on paper and the
// output does not depend on them. Features 0 to 27 are phasors as real and imaginary pairs, 28 to
// 41 are power ratios in decibels; in both blocks chain 1 against chain 0 comes before chain 2
// against chain 0. The built-in networks are tried in a process of their own, because each can be
// taken only once.
const std::vector<double> kWeights(kBuiltInTapWeights.begin(), kBuiltInTapWeights.end());

std::unique_ptr<NNParams> zeroParams() {
    auto p = std::make_unique<NNParams>();
    const size_t widths[] = {42, 50, 25, 12, 6};
    // Layer l maps widths[l] inputs to widths[l + 1] outputs, with one weight row per output. The
    // last layer has no normalization, hence three of those to four dense layers.
    for (size_t l = 0; l < 4; ++l) {
        p->denseLayers.push_back({std::vector<std::vector<float>>(widths[l + 1], std::vector<float>(widths[l])),
                                  std::vector<float>(widths[l + 1])});
        if (l < 3) {
            const std::vector<float> zeros(widths[l + 1]);
            p->batchNormalizations.push_back({zeros, zeros, zeros, zeros, 0.001});
        }
    }
    return p;
}

NeuralNetworkClassifier zeroClassifier() { return NeuralNetworkClassifier(0, zeroParams(), kWeights); }

// The other four taps are zero. The index must stay below 5, as the subscript is not checked.
Chain tap(size_t index, std::complex<double> value = 1.0) {
    Chain c(5);
    c[index] = value;
    return c;
}

TEST(NeuralNetworkClassifier, ZeroParametersGiveEqualZones) {
    const auto zones = zeroClassifier().classify({Chain(5, 1.0), tap(1), tap(2, {0, 3})}, 0, 0);
    ASSERT_TRUE(zones);
    ASSERT_EQ(zones->size(), 6u);
    for (double p : *zones) {
        EXPECT_DOUBLE_EQ(p, 1.0 / 6);
    }
}

TEST(NeuralNetworkClassifier, IdenticalChainsGivePhasorsOfOneScaledByR) {
    const std::vector<double> f = zeroClassifier().nn_preprocess({Chain(5, 1.0), Chain(5, 1.0), Chain(5, 1.0)}, 0, 0);
    ASSERT_EQ(f.size(), 42u);
    for (size_t i = 0; i < 28; i += 2) {
        // The scale r brings the sum of squares of the 14 phasors to 28; unit phasors sum to 14,
        // so each is stretched by sqrt(2).
        EXPECT_NEAR(f[i], 1.414214, 1e-6); // sqrt(28 / 14)
        EXPECT_EQ(f[i + 1], 0);
    }
    for (size_t i = 28; i < 42; ++i) {
        EXPECT_NEAR(f[i], 0, 1e-9);
    }
}

// With weights (1, 1, 1, 0, 0) taps 3 and 4 drop out; taps 2, 0 and 1 sit at frame positions 0,
// 14 and 15. Chain 1 is tap 0 alone against chain 0's tap 2: bin m's phasor is e^(14 i alpha_m),
// and all 14 phasors being units, r scales them by sqrt(2).
TEST(NeuralNetworkClassifier, TapsTakeTheirFramePositions) {
    Chain reference = tap(2);
    reference[3] = {50, -7}; // weighed 0
    reference[4] = {-3, 9};
    Chain horizontal = tap(0);
    const std::vector<double> f = zeroClassifier().nn_preprocess({reference, horizontal, tap(1)}, 0, 0);
    // Seven bins of a 16-point transform centred on bin 0: 13, 14 and 15 are -3, -2 and -1 wrapped
    // around.
    const int bins[] = {13, 14, 15, 0, 1, 2, 3};
    const double r = std::sqrt(2.0);
    for (size_t k = 0; k < 7; ++k) {
        const double alpha = -bins[k] * std::numbers::pi / 8;
        // For k = 4 the bin is 1 and alpha is -pi/8, so 14 alpha is -7 pi/4, the same direction as
        // pi/4, and f[8] and f[9] both come to sqrt(2) * 0.7071 = 1.
        EXPECT_NEAR(f[2 * k], r * std::cos(14 * alpha), 1e-12);
        EXPECT_NEAR(f[2 * k + 1], r * std::sin(14 * alpha), 1e-12);
        EXPECT_NEAR(f[14 + 2 * k], r * std::cos(15 * alpha), 1e-12);
        EXPECT_NEAR(f[15 + 2 * k], r * std::sin(15 * alpha), 1e-12);
        EXPECT_NEAR(f[28 + k], 0, 1e-9);
    }
    // Phase corrections turn the two chains' phasors.
    const std::vector<double> turned = zeroClassifier().nn_preprocess({reference, horizontal, tap(1)}, 0.5, -0.25);
    // Each correction is subtracted, and they cross over: the second argument, -0.25, turns chain
    // 1 by +0.25, while the first, 0.5, turns chain 2 by -0.5. The remainder folds the expected
    // phase into the range atan2 returns.
    EXPECT_NEAR(std::atan2(turned[1], turned[0]),
                std::remainder(14 * (-13 * std::numbers::pi / 8) + 0.25, 2 * std::numbers::pi), 1e-12);
    EXPECT_NEAR(std::atan2(turned[15], turned[14]),
                std::remainder(15 * (-13 * std::numbers::pi / 8) - 0.5, 2 * std::numbers::pi), 1e-12);
}

TEST(NeuralNetworkClassifier, SilentReferenceChain) {
    const std::vector<double> f = zeroClassifier().nn_preprocess({Chain(5), tap(2, {3, 4}), tap(2, {0, 1})}, 0, 0);
    for (size_t i = 0; i < 28; ++i) {
        EXPECT_EQ(f[i], 0);
    }
    // 1e-12 takes the place of the reference's zero power. Chain 1 has power 3 * 3 + 4 * 4 = 25,
    // about 134 dB above it, and chain 2 has power 1, which gives 120 dB.
    EXPECT_NEAR(f[28], 10 * std::log10(25 / 1e-12), 1e-9);
    EXPECT_NEAR(f[35], 10 * std::log10(1 / 1e-12), 1e-9);
}

// A silent chain's power ratio is -infinity, and the network's answer is not a number.
TEST(NeuralNetworkClassifier, NoZonesWhenTheNetworkGivesNoNumber) {
    CaptureSink sink;
    // The silent chain is chain 1 here, the numerator of the ratio. A silent reference would still
    // give finite features, as the test above shows.
    EXPECT_FALSE(zeroClassifier().classify({tap(2), Chain(5), tap(1)}, 0, 0));
    EXPECT_TRUE(sink.contains(Level::Error, "NeuralNetworkClassifier::classify: the network gives no finite "
                                            "probabilities"));
}

TEST(NeuralNetworkClassifier, ParametersOfAnotherShapeAreNotInstalled) {
    auto p = zeroParams();
    // One row of 49 weights instead of 50 is enough to have the whole set refused.
    p->denseLayers[1].weights[3].pop_back();
    EXPECT_FALSE(NeuralNetworkClassifier(0, std::move(p), kWeights).initialized());
    EXPECT_FALSE(NeuralNetworkClassifier(0, zeroParams(), {1, 1, 1}).initialized());
    EXPECT_FALSE(NeuralNetworkClassifier(0, nullptr, kWeights).initialized());
}

TEST(NeuralNetworkClassifierDeathTest, ChainsOfAnotherShape) {
    // This style runs the test binary anew for the dying statement instead of carrying on in a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(zeroClassifier().nn_preprocess({Chain(5), Chain(5)}, 0, 0),
                 "cir_samples.size\\(\\) == kNumOfChains && cir_samples\\[0\\].size\\(\\) == kNumOfCirSamplesPerChain");
}

TEST(NeuralNetworkClassifier, BuiltInNetworksOncePerProcess) {
    platform::testing::expectInFreshProcess([] {
        {
            CaptureSink sink;
            EXPECT_FALSE(NeuralNetworkClassifier(3).initialized());
            EXPECT_FALSE(NeuralNetworkClassifier(4).classify({tap(2), tap(2), tap(2)}, 0, 0));
            EXPECT_TRUE(sink.records().empty());
        }
        const char *const names[] = {"W301", "M52", "M53"};
        for (int type : {0, 1, 2}) {
            // A new sink for each type keeps the count below to this type's two constructions.
            CaptureSink sink;
            const NeuralNetworkClassifier first(type);
            const auto zones = first.classify({tap(2, {900, 100}), tap(2, {-300, 800}), tap(2, {700, -500})}, 0, 0);
            ASSERT_TRUE(zones);
            ASSERT_EQ(zones->size(), 6u);
            EXPECT_NEAR(std::accumulate(zones->begin(), zones->end(), 0.0), 1, 1e-12);
            // The first classifier is still alive here, and a second of the same type gets no
            // parameters.
            const NeuralNetworkClassifier second(type);
            EXPECT_FALSE(second.initialized());
            EXPECT_FALSE(second.classify({tap(2), tap(2), tap(2)}, 0, 0));
            EXPECT_EQ(sink.count(std::string("MeasurementEngine::neural network classifier of ") + names[type] +
                                 " is initialized"),
                      2u);
        }
    });
}

} // namespace
} // namespace lumo

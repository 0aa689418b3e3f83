// The field-of-view network's training data and trainer, and the committed networks measured on
// CIRs neither training nor the held-out figure saw.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "FovTraining.h"
#include "NeuralNetworkClassifier.h"
#include "platform/testing/fresh_process.h"

namespace {

using platform::DeviceType;

TEST(FovLabels, RegionsOfTheFieldOfView) {
    struct Case {
        DeviceType device;
        double phi, theta;
        bool inSight;
        int zone;
    };
    const Case cases[] = {
        {DeviceType::W301, 90, 10, true, 1},                                         // middle band of region 1
        {DeviceType::W301, 90, 15, true, 2},                                         // above W301's K4 of 10
        {DeviceType::M521, 90, 15, true, 1},                                         // K4 is 20 on the other two
        {DeviceType::M531, 90, 20, true, 1},                                         //
        {DeviceType::W301, 30, 20, true, 1},                                         // low band, theta up to K1
        {DeviceType::W301, 30, 21, true, 4},                                         //
        {DeviceType::W301, 0, 90, true, 4},                                          // azimuth 90, elevation 0
        {DeviceType::W301, 150, 60, true, 3},                                        //
        {DeviceType::W301, 100, 150, true, 5}, {DeviceType::W301, 270, 60, true, 6}, // above the horizontal plane
        {DeviceType::W301, 300, 19, true, 1},                                        // high band near the boresight
        {DeviceType::W301, 90, 10, false, 6}, // out of sight is zone 6 wherever it lies
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.phi) + ", " + std::to_string(c.theta));
        EXPECT_EQ(fov::zoneLabel(c.device, c.phi, c.theta, c.inSight), c.zone);
    }
}

TEST(FovTraining, DrawsAreSeededAndLabelled) {
    const auto a = fov::drawSamples(DeviceType::W301, 7, 40);
    const auto b = fov::drawSamples(DeviceType::W301, 7, 10, 30);
    ASSERT_GE(a.size(), 39u);
    EXPECT_EQ(a.back().features, b.back().features); // draw n is the same wherever a run starts
    int outOfSight = 0;
    for (const auto &s : a) {
        EXPECT_EQ(s.features.size(), 42u);
        EXPECT_EQ(s.zone, fov::zoneLabel(DeviceType::W301, s.phiDeg, s.thetaDeg, s.inSight));
        outOfSight += s.inSight ? 0 : 1;
    }
    EXPECT_GT(outOfSight, 0);
    EXPECT_NE(fov::drawSamples(DeviceType::W301, 8, 1)[0].features, a[0].features);
}

TEST(FovTraining, TwoRunsWriteTheSameBytes) {
    const auto samples = fov::drawSamples(DeviceType::M521, 3, 300);
    fov::Options options;
    options.seed = 3;
    options.epochs = 2;
    options.batchSize = 32;
    auto unit = [&] {
        const lumo::NNParams params = fov::train(samples, options);
        EXPECT_TRUE(lumo::hasNNParamsShape(params));
        return fov::nnParamsUnit(params, {"M521", 3, 4, samples.size(), 0, options.epochs, 0.5});
    };
    const std::string first = unit();
    EXPECT_EQ(unit(), first);
    EXPECT_NE(first.find("const NNConstants kNNConstantsM521 = {"), std::string::npos);
    options.seed = 4;
    EXPECT_NE(unit(), first);
}

// The held-out accuracy a committed unit states, measured again with the daemon's classifier on
// CIRs of a seed of their own.
TEST(FovTraining, CommittedNetworksKeepTheirHeldOutAccuracy) {
    platform::testing::expectInFreshProcess([] {
        const std::pair<const char *, DeviceType> devices[] = {
            {"W301", DeviceType::W301}, {"M521", DeviceType::M521}, {"M531", DeviceType::M531}};
        for (const auto &[name, type] : devices) {
            SCOPED_TRACE(name);
            std::ifstream in(std::string(OSTRAND_BUILTIN_DIR "/BuiltInNNParams_") + name + ".cpp");
            const std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::string key = "held-out accuracy ";
            const size_t at = unit.find(key);
            ASSERT_NE(at, std::string::npos);
            const double stated = std::stod(unit.substr(at + key.size(), 6));
            const lumo::NeuralNetworkClassifier classifier(static_cast<int>(type));
            ASSERT_TRUE(classifier.initialized());
            const auto samples = fov::drawSamples(type, 9001, 3000);
            size_t right = 0;
            for (const auto &s : samples) {
                const std::vector<double> p = classifier.nn_core(s.features);
                right += std::max_element(p.begin(), p.end()) - p.begin() == s.zone - 1 ? 1 : 0;
            }
            const double measured = static_cast<double>(right) / static_cast<double>(samples.size());
            // 3,000 draws: 0.03 is more than four standard deviations at these accuracies.
            EXPECT_GE(measured, stated - 0.03) << "stated " << stated;
        }
    });
}

} // namespace

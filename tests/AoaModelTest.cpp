// The angle-of-arrival data against the antenna model they were made from: the built-in tables'
// first hypothesis for noise-free phase differences, and the field-of-view network on the
// default scenario's CIRs through the production engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "AoaHypothesesCalculator.h"
#include "LumoMeasurementEngine.h"
#include "NeuralNetworkClassifier.h"
#include "platform/testing/fresh_process.h"
#include "sim/antenna/model.h"
#include "world_fixture.h"

namespace {

using sim::antenna::Channel;
using sim::antenna::Pair;

double separationDeg(const sim::antenna::Direction &a, const sim::antenna::Direction &b) {
    return std::acos(std::clamp(a.x * b.x + a.y * b.y + a.z * b.z, -1.0, 1.0)) * 180 / std::numbers::pi;
}

// Within 60 degrees of the boresight at or below the horizontal plane (the tables' phi 0-180),
// every first hypothesis lies within 5 degrees of the truth.
TEST(AoaModel, NoiseFreeFirstHypothesisIsNearTheTruth) {
    platform::testing::expectInFreshProcess([] {
        for (int type : {0, 1, 2}) {
            lumo::AoaHypothesesCalculator calculator(type);
            ASSERT_TRUE(calculator.initWithBuiltInLUTs());
            const auto &model = sim::antenna::Model::forDeviceType(static_cast<platform::DeviceType>(type));
            for (Channel channel : {Channel::Ch5, Channel::Ch9}) {
                SCOPED_TRACE(std::to_string(type) + (channel == Channel::Ch5 ? " channel 5" : " channel 9"));
                std::vector<double> errors;
                for (int theta = 0; theta <= 60; ++theta) {
                    for (int phi = 0; phi <= 180; phi += 2) {
                        const auto truth = sim::antenna::directionFromSpherical(theta, phi);
                        const auto h = calculator.getAoaHypotheses(static_cast<uint8_t>(channel),
                                                                   model.pdoaDeg(Pair::CV, channel, truth),
                                                                   model.pdoaDeg(Pair::CH, channel, truth));
                        ASSERT_FALSE(h.empty()) << theta << ", " << phi;
                        errors.push_back(
                            separationDeg(truth, sim::antenna::directionFromSpherical(h[0].thetaDeg, h[0].phiDeg)));
                    }
                }
                std::sort(errors.begin(), errors.end());
                EXPECT_LE(errors.back(), 5.0);
                EXPECT_LE(errors[errors.size() / 2], 0.5);
            }
        }
    });
}

class AoaScenario : public sim::testing::WorldFixture {};

// The tracking set drops every track when the mean of three consecutive p6 exceeds 0.9; the
// default scenario's peer, in sight below the boresight, must never look out of view.
TEST_F(AoaScenario, DefaultScenarioNeverLooksOutOfView) {
    platform::testing::expectInFreshProcess([this] {
        startWorld(sim::Scenario::defaults());
        constexpr uint16_t kTicket = 1;
        const auto job = sim::testing::peerToPeerJob(kTicket, 0x020000000001ull);
        std::vector<double> p6;
        lumo::LumoMeasurementEngine engine(
            [&](const lumo::LumoMeasurementSet &set) {
                if (set.rangeResult.zoneProbabilities.size() == 6) {
                    p6.push_back(set.rangeResult.zoneProbabilities[5]);
                }
            },
            std::make_unique<lumo::NeuralNetworkClassifier>(0));
        constexpr int kCycles = 300; // the scenario's 60 s loop, every 0.2 s
        for (int i = 0; i < kCycles; ++i) {
            for (const auto &bytes : cycleAt(job, static_cast<uint64_t>(i), 0.2 * i)) {
                const auto packet = decoded(bytes);
                if (const auto *cir = std::get_if<AOPLumoAOACIRDataEvent>(&packet.body)) {
                    engine.addAOACIRDataEvent(lumo::AOACIRDataEvent(cir->ticketId, toByteVector(cir->chipMessage), 0));
                } else if (const auto *m = std::get_if<AOPLumoMeasurement>(&packet.body); m && m->kind == 0) {
                    lumo::RangeResult r(lumo::RangeResultSource::Firmware, m->ticketId, vec(m->chipMessage), 0);
                    r.rfChannel = 1; // what the solution provider sets
                    r.hostContinuousTime = 0.2 * i;
                    engine.addRangeResult(r);
                }
            }
        }
        ASSERT_EQ(p6.size(), static_cast<size_t>(kCycles));
        double worst = 0;
        for (size_t i = 2; i < p6.size(); ++i) {
            worst = std::max(worst, (p6[i - 2] + p6[i - 1] + p6[i]) / 3);
        }
        EXPECT_LE(worst, 0.9);
    });
}

} // namespace

// The solution provider with the production engine: a chip range result, decoded from its chip
// message, leaves as a raw solution carrying the engine's uncertainties, with the engine's
// switches read from the preference suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "GVCommon.h"
#include "LumoConversions.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"
#include "SolutionProviderFakes.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using lumo::LumoSolution;
using lumo::testing::FakeCalculator;

// The real engine; fakes for sensor fusion and the reverse tables, whose hypotheses it answers.
struct Factory : lumo::testing::ProductionFactoryWithFakeFusion {
    std::unique_ptr<lumo::AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int) override {
        struct Calculator : FakeCalculator {
            std::vector<lumo::AoaAnglePair> getAoaHypotheses(uint8_t, double, double) override { return {{30, 180}}; }
        };
        return std::make_unique<Calculator>();
    }
};

// A range result as the chip sends it: 128 bytes, fields at their payload offsets.
std::vector<uint8_t> rangeResultMessage() {
    std::vector<uint8_t> m(128, 0);
    auto put = [&m](size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            m.at(lumo::kChipPayloadOffset + offset + i) = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(4, 17, 1);    // session type
    put(13, 12, 2);   // cycle index
    put(18, 3336, 4); // time of flight, ps
    put(22, 0, 2);    // primary phi
    put(24, 20, 2);   // primary theta
    put(36, 0xF0, 2); // primary nibble 0, alt1 invalid
    put(38, 135, 2);  // azimuth PDOA
    put(40, 0, 2);    // elevation PDOA
    put(44, 1000, 4); // anchor offset
    put(48, 20, 1), put(49, 20, 1), put(50, 20, 1);
    put(55, 0x0102030405060708ull, 8); // peer
    return m;
}

class SolutionPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prefs = platform::Preferences::suite("com.quenta.ostrand");
        ASSERT_TRUE(prefs);
        ASSERT_TRUE(prefs->setValue("EnableAoaHypotheses", platform::Value(true)));
        ASSERT_TRUE(prefs->setValue("EnableMEChecks", platform::Value(true)));
        // A reverse-table file of the right size: the provider's file path installs the calculator.
        const std::filesystem::path file = platform::resolvePath(lumo::kReverseLUTFilePath);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(lumo::kReverseLUTFileSize, '\0');

        lumo::LumoServiceRequest request(lumo::serviceattributes::Role::Initiator,
                                         lumo::serviceattributes::MacMode::PeerToPeer, std::nullopt,
                                         lumo::serviceattributes::MeasurementType::Raw,
                                         lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = 1;
        ticket = database->insertServiceRequest(request)->ticket_id;
        provider = std::make_unique<lumo::LumoSolutionProvider>(
            [this](const LumoSolution &s) { factory->signal.change([&] { solutions.push_back(s); }); }, database,
            nullptr, factory);
        ASSERT_TRUE(provider->registerForComputationType(ticket, lumo::serviceattributes::MeasurementType::Raw));
    }

    platform::testing::TempStateRoot root;
    platform::log::CaptureSink log;
    std::shared_ptr<Factory> factory = std::make_shared<Factory>();
    std::shared_ptr<lumo::ServiceRequestsDatabase> database = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::vector<LumoSolution> solutions; // before the provider, whose queue writes it
    std::unique_ptr<lumo::LumoSolutionProvider> provider;
    uint16_t ticket = 0;
};

TEST_F(SolutionPathTest, ChipRangeResultBecomesARawSolutionWithTheEnginesUncertainties) {
    const lumo::RangeResult chip(lumo::RangeResultSource::Firmware, ticket, rangeResultMessage(),
                                 GVCommonGetHostAbsoluteTimeSec());
    provider->ingestMeasurement(lumo::LumoRawMeasurement(chip));
    ASSERT_TRUE(factory->signal.waitFor([&] { return !solutions.empty(); }));

    std::lock_guard<std::mutex> lock(factory->signal.mutex());
    ASSERT_EQ(solutions.size(), 1u);
    const LumoSolution &s = solutions[0];
    EXPECT_EQ(s.type, lumo::LumoSolutionType::RawMeasurement);
    EXPECT_EQ(s.ticket_id, ticket);
    EXPECT_EQ(s.mac_address, 0x0102030405060708ull);
    ASSERT_TRUE(s.raw_lumo_measurement);
    const lumo::RangeResult &r = *s.raw_lumo_measurement;
    const Lumo::RangeResultEvent &e = r.rangeResultEvent;
    EXPECT_EQ(r.rfChannel, 1);
    EXPECT_NEAR(e.rangeMeters, 1.0, 1e-3);
    EXPECT_DOUBLE_EQ(*e.rangeUncMeters, 0.1);
    // EnableMEChecks: the azimuth PDOA of 135 halves the field-of-view and azimuth confidences.
    EXPECT_DOUBLE_EQ(*e.fieldOfViewConfidence, 0.5);
    // EnableAoaHypotheses: the reverse tables' one hypothesis replaced the chip's.
    ASSERT_EQ(e.aoaHypotheses.size(), 1u);
    double az, el;
    sphericalToAzEl(az, el, 180, 30);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].azimuthDeg, az);
    EXPECT_DOUBLE_EQ(e.aoaHypotheses[0].elevationDeg, el);
    EXPECT_NEAR(*e.aoaHypotheses[0].measEngAzimuthUncertaintyDegrees, 185, 1e-9);
    EXPECT_NEAR(*e.aoaHypotheses[0].measEngElevationUncertaintyDegrees, 10, 1e-9);
    EXPECT_TRUE(log.contains("LumoMeasurementEngine::handleReceivedLumoMeasurements: okToPublishToClient 1"));
}

} // namespace

// The solution provider with the production factory, against the simulated world: a turning
// device ranges to a still peer with sensor fusion asked for. Each cycle's supervisor reports go
// through the daemon's report decoder into the provider; the simulated device's motion samples at
// 50 Hz, through the motion provider's conversion, carry the device's turn between cycles. The fused angles are
// measured against the world's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GVMotionProvider2.h"
#include "LumoConversions.h"
#include "SolutionProvider/LumoSolutionProviderDefaultFactory.h"
#include "SolutionProviderFakes.h"
#include "SupervisorReportMeasurements.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_root.h"
#include "sim/chip.h"
#include "sim/motion_source.h"
#include "sim/supervisor.h"
#include "sim/world.h"
#include "world_fixture.h"

namespace {

using lumo::LumoSolution;
using lumo::LumoSolutionType;
using lumo::serviceattributes::MeasurementType;

constexpr uint64_t kNanoseconds = 1'000'000'000;
// The two clocks start 500 s apart, so a time taken from the wrong one is off by 500 s and can't
// pass for a rounding error.
constexpr uint64_t kAbsoluteStart = 1000 * kNanoseconds;
constexpr uint64_t kContinuousStart = 1500 * kNanoseconds;
constexpr uint64_t kStep = 10'000'000; // 10 ms
constexpr int kSteps = 1200;           // 12 s: the scenario's loop

// The production factory without the AoA calculator, so the engine keeps the chip's own
// hypotheses. The measurement sets the engine hands on are kept for the test.
struct Factory : lumo::LumoSolutionProviderDefaultFactory {
    // Keeps references only: the signal and the vector must outlive the factory and any engine it
    // makes.
    Factory(lumo::testing::Signal &signal, std::vector<lumo::LumoMeasurementSet> &sets) : signal(signal), sets(sets) {}

    std::unique_ptr<lumo::AoaHypothesesCalculatorInterface> makeAoaHypothesesCalculator(int) override {
        return nullptr;
    }
    // Wraps the provider's callback. The set is stored before it is handed on, so once a solution
    // made from it reaches the test, the set is already in the list. The wrapper captures this, so
    // the factory must live as long as the engine calls back.
    std::unique_ptr<lumo::LumoMeasurementEngineInterface>
    makeMeasurementEngine(std::function<void(const lumo::LumoMeasurementSet &)> callback, int deviceType) override {
        return LumoSolutionProviderDefaultFactory::makeMeasurementEngine(
            [this, callback = std::move(callback)](const lumo::LumoMeasurementSet &set) {
                signal.change([&] { sets.push_back(set); });
                callback(set);
            },
            deviceType);
    }

    lumo::testing::Signal &signal;
    std::vector<lumo::LumoMeasurementSet> &sets;
};

constexpr double kMotionInterval = 0.02; // 50 Hz, as the daemon asks of the motion source

// The simulated device's motion sample at scenario time s, as the motion provider hands it on.
lumo::LumoDeviceMotion motionAt(const sim::World &world, double s, double hostAbs) {
    platform::motion::DeviceMotion sample = sim::deviceMotionAt(world, s, kMotionInterval);
    // Replaces the sample's own time with the fake host time, so that motion samples and range
    // results lie on one time line.
    sample.timestamp = hostAbs;
    return *GVMotionProvider2::motionEvent(sample).device_motion_update;
}

// Brings a difference into -180 to 180 degrees. An azimuth of 359 against a truth of 1 differs by
// 358, which becomes -2; unwrapped, it would swamp the RMS.
double wrapDegrees(double d) { return std::remainder(d, 360.0); }

// Running sums, so no single error needs keeping. Azimuth errors of 3 and -4 give squares of 25,
// an RMS of about 3.54 and a worst of 4.
struct Errors {
    double azSquares = 0, elSquares = 0, azWorst = 0, elWorst = 0;
    int count = 0;

    void add(double az, double el) {
        azSquares += az * az;
        elSquares += el * el;
        azWorst = std::max(azWorst, std::fabs(az));
        elWorst = std::max(elWorst, std::fabs(el));
        ++count;
    }
    // With no errors added this is 0/0, a NaN, and an EXPECT_LT on it fails, so an empty run can't
    // pass as a perfect one.
    double azRms() const { return std::sqrt(azSquares / count); }
    double elRms() const { return std::sqrt(elSquares / count); }
};

class SensorFusionSimulatorTest : public ::testing::Test {
protected:
    // Sets the clock and the preferences before the provider is built, and stores the service
    // request before its ticket is registered for sensor fusion. The chip is booted before the
    // world starts on it.
    void SetUp() override {
        clock->setTicks(kAbsoluteStart, kContinuousStart);
        auto prefs = platform::Preferences::suite("com.quenta.ostrand");
        ASSERT_TRUE(prefs);
        ASSERT_TRUE(prefs->setValue("EnableAoaHypotheses", platform::Value(true)));
        ASSERT_TRUE(prefs->setValue("EnableMEChecks", platform::Value(true)));

        lumo::LumoServiceRequest request(
            lumo::serviceattributes::Role::Initiator, lumo::serviceattributes::MacMode::PointToShare, std::nullopt,
            MeasurementType::SensorFusion, lumo::serviceattributes::Priority::UserInitiatedForeground, {});
        request.range_enable_params.rf_channel = 1;
        ticket = database->insertServiceRequest(request)->ticket_id;
        // The callback runs on the provider's queue, so it appends through the signal, whose mutex
        // the tests take to read and whose change ends their wait.
        provider = std::make_unique<lumo::LumoSolutionProvider>(
            [this](const LumoSolution &s) { signal.change([&] { solutions.push_back(s); }); }, database, nullptr,
            std::make_shared<Factory>(signal, sets));
        ASSERT_TRUE(provider->registerForComputationType(ticket, MeasurementType::SensorFusion));

        sim::Chip::Options options;
        options.eventDelay = std::chrono::milliseconds(1);
        chip = sim::Chip::create(options);
        supervisor = sim::Supervisor::create(chip);
        uint32_t driverState = 0, status = 0;
        ASSERT_EQ(chip->boot(driverState, status), 0);
        world = sim::World::create(sim::Scenario::load(OSTRAND_SCENARIO_DIR "/turning.json"), chip, supervisor);
        world->start();
        std::vector<uint8_t> out;
        ASSERT_EQ(supervisor->callMethod(sim::Supervisor::kSetProperty, sim::World::kOwnershipProperty, {1}, out), 0);
    }
    // The provider goes first, so nothing more is delivered while the world stops. The test
    // framework calls this even when an assertion ended SetUp early, which is why world may be
    // null.
    void TearDown() override {
        provider.reset();
        if (world) {
            world->stop();
        }
    }

    // Counts the solutions that carry a range result; those from motion samples alone don't count,
    // so they can't end the wait for a cycle. The caller must hold the signal's mutex.
    size_t measurementSolutions() {
        size_t n = 0;
        for (const LumoSolution &s : solutions) {
            n += s.raw_lumo_measurement.has_value();
        }
        return n;
    }

    platform::testing::TempStateRoot root;
    platform::testing::ScopedFakeClock clock;
    lumo::testing::Signal signal;
    std::shared_ptr<lumo::ServiceRequestsDatabase> database = std::make_shared<lumo::ServiceRequestsDatabase>();
    std::vector<LumoSolution> solutions;        // before the provider, whose queue writes it
    std::vector<lumo::LumoMeasurementSet> sets; // likewise
    // Destroyed before the signal, the database and the two vectors declared above it, which its
    // callbacks use.
    std::unique_ptr<lumo::LumoSolutionProvider> provider;
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::Supervisor> supervisor;
    std::shared_ptr<sim::World> world;
    uint16_t ticket = 0;
};

TEST_F(SensorFusionSimulatorTest, FusedAnglesOfATurningDeviceBeatTheRawHypotheses) {
    // Quiets the log for the 1200 steps; the default threshold comes back after the loop.
    platform::log::setThreshold(platform::log::Level::Error);
    const sim::Supervisor::Job job = sim::testing::pointToShareJob(ticket);
    Errors fused, raw, motionRoad;
    int cycles = 0;
    uint64_t sequence = 0;
    for (int step = 1; step <= kSteps; ++step) {
        // Both clocks move on by the same 10 ms each step, so they stay 500 s apart: step 5 is
        // 1000.05 s absolute and 1500.05 s continuous.
        const uint64_t absTicks = kAbsoluteStart + step * kStep;
        const uint64_t contTicks = kContinuousStart + step * kStep;
        clock->setTicks(absTicks, contTicks);
        const double hostAbs = static_cast<double>(absTicks) / kNanoseconds;
        const double s = static_cast<double>(step * kStep) / kNanoseconds;
        // Every second step is 20 ms, the 50 Hz of kMotionInterval, which makes 600 samples in
        // all.
        if (step % 2 == 0) {
            provider->ingestMeasurement(motionAt(*world, s, hostAbs));
        }
        // Cycles run at steps 5, 15 and so on to 1195, ten a second. These steps are odd, so a
        // cycle never shares its time with a motion sample.
        if (step % 10 != 5) {
            continue;
        }
        // A cycle, between two samples; its solution arrives before the next sample is sent.
        const size_t before = [&] {
            std::lock_guard<std::mutex> lock(signal.mutex());
            return measurementSolutions();
        }();
        for (const auto &report : world->cycleAt(job, static_cast<uint64_t>(cycles), {contTicks, absTicks})) {
            // A report that yields no measurement is passed over.
            if (auto m = testsupport::rawMeasurement(report, hostAbs)) {
                provider->ingestMeasurement(*m);
            }
        }
        ++cycles;
        ASSERT_TRUE(signal.waitFor([&] { return measurementSolutions() > before; })) << "cycle " << cycles;
        // Asks only for truth newer than the last cycle's, so exactly one record must come back,
        // and it belongs to this cycle.
        const std::vector<sim::TruthRecord> truth = world->truthSince(sequence);
        ASSERT_EQ(truth.size(), 1u);
        sequence = truth.back().sequence;

        // Held to the end of the round, because solution refers into the vector and another append
        // could move its elements. No sample has been sent since the cycle, so the last solution
        // is the cycle's own.
        std::lock_guard<std::mutex> lock(signal.mutex());
        const LumoSolution &solution = solutions.back();
        ASSERT_TRUE(solution.raw_lumo_measurement.has_value());
        // Until fusion has a confirmed track there is no fused angle to compare. The raw error is
        // skipped as well, so both figures cover the same cycles.
        if (solution.type != LumoSolutionType::SensorFusionWithRawMeasurement) {
            continue;
        }
        const auto &first = solution.raw_lumo_measurement->rangeResultEvent.aoaHypotheses.at(0);
        const auto &f = *solution.sensor_fusion_solution;
        // The fused time is on the continuous clock, although the measurement went in with its
        // absolute time.
        EXPECT_NEAR(f.time, truth.back().hostContinuousTime, 1e-9);
        // Only azimuth goes round the circle, so elevation is subtracted as it is.
        fused.add(wrapDegrees(f.azimuth - truth.back().azimuthDeg), f.elevation - truth.back().elevationDeg);
        raw.add(wrapDegrees(first.azimuthDeg - truth.back().azimuthDeg),
                first.elevationDeg - truth.back().elevationDeg);
    }
    platform::log::setThreshold(platform::log::Level::Default);

    // Between cycles, the solutions that motion samples carry forward, against the geometry then.
    {
        // The provider's queue may still be delivering the last motion samples, so the lock is
        // needed although the loop is over.
        std::lock_guard<std::mutex> lock(signal.mutex());
        for (const LumoSolution &s : solutions) {
            if (s.type != LumoSolutionType::SensorFusion) {
                continue;
            }
            const auto &f = *s.sensor_fusion_solution;
            // Takes off the clock's start to get back to scenario time: a solution at 1503.02 s is
            // compared with the device's pose at 3.02 s.
            const double scenarioTime = f.time - static_cast<double>(kContinuousStart) / kNanoseconds;
            const sim::World::DeviceState device = world->deviceAt(scenarioTime);
            const sim::Bearing b =
                sim::bearing(device.position, device.attitude, sim::positionAt(world->scenario().peers[0].path, 0));
            motionRoad.add(wrapDegrees(f.azimuth - b.azimuthDeg), f.elevation - b.elevationDeg);
        }
    }

    EXPECT_EQ(cycles, 120);
    // Received on the angle antennas, every cycle's set carries its AoA window, and no ToA one.
    {
        std::lock_guard<std::mutex> lock(signal.mutex());
        EXPECT_EQ(sets.size(), 120u);
        for (const lumo::LumoMeasurementSet &set : sets) {
            ASSERT_TRUE(set.aoaCirDataEvent.has_value());
            // The same cycle index on both shows that the window was paired with its own range
            // result and not a neighbour's.
            EXPECT_EQ(set.aoaCirDataEvent->cycleIndex, set.rangeResult.rangeResultEvent.cycleIndex);
            EXPECT_FALSE(set.toaCirDataEvent.has_value());
        }
    }
    // Fused from the second second on, once the true track is confirmed.
    EXPECT_GT(fused.count, 100);
    // Set well below the 600 samples sent, as those before the track is confirmed give no fused
    // solution.
    EXPECT_GT(motionRoad.count, 400);
    // The bounds are relative: the chip's first hypothesis over the same cycles is the measure to
    // beat, so no limit in degrees needs upkeep when the scenario changes.
    EXPECT_LT(fused.azRms(), raw.azRms());
    EXPECT_LT(fused.elRms(), raw.elRms());
    EXPECT_LT(motionRoad.azRms(), raw.azRms());
    EXPECT_LT(motionRoad.elRms(), raw.elRms());
    // Recorded in the test's results. The checks above don't end the test when they fail, so the
    // figures are there for a failed comparison too.
    for (const auto &[name, value] : {std::pair{"fused_cycles", double(fused.count)},
                                      {"fused_azimuth_rms_deg", fused.azRms()},
                                      {"fused_elevation_rms_deg", fused.elRms()},
                                      {"fused_azimuth_worst_deg", fused.azWorst},
                                      {"fused_elevation_worst_deg", fused.elWorst},
                                      {"raw_azimuth_rms_deg", raw.azRms()},
                                      {"raw_elevation_rms_deg", raw.elRms()},
                                      {"raw_azimuth_worst_deg", raw.azWorst},
                                      {"raw_elevation_worst_deg", raw.elWorst},
                                      {"motion_solutions", double(motionRoad.count)},
                                      {"motion_azimuth_rms_deg", motionRoad.azRms()},
                                      {"motion_elevation_rms_deg", motionRoad.elRms()}}) {
        RecordProperty(name, std::to_string(value));
    }
}

// Received on one antenna, a cycle's set carries its ToA window instead.
TEST_F(SensorFusionSimulatorTest, ACycleOnOneAntennaCarriesItsToaWindow) {
    const sim::Supervisor::Job job = sim::testing::pointToShareJob(ticket, sim::testing::kInitiator,
                                                                   sim::testing::kChannel9, sim::testing::kOneAntenna);
    constexpr uint64_t kCycles = 5;
    for (uint64_t cycle = 0; cycle < kCycles; ++cycle) {
        // Cycles lie 100 ms apart, the first at 100 ms and the fifth at 500 ms. No motion samples
        // are sent, as only the engine's sets are looked at.
        const uint64_t absTicks = kAbsoluteStart + (cycle + 1) * 10 * kStep;
        const uint64_t contTicks = kContinuousStart + (cycle + 1) * 10 * kStep;
        clock->setTicks(absTicks, contTicks);
        for (const auto &report : world->cycleAt(job, cycle, {contTicks, absTicks})) {
            if (auto m = testsupport::rawMeasurement(report, static_cast<double>(absTicks) / kNanoseconds)) {
                provider->ingestMeasurement(*m);
            }
        }
        // Waits for this cycle's set before the next one is sent: cycle 0 needs one set, cycle 4
        // needs five.
        ASSERT_TRUE(signal.waitFor([&] { return sets.size() > cycle; })) << "cycle " << cycle;
    }
    std::lock_guard<std::mutex> lock(signal.mutex());
    ASSERT_EQ(sets.size(), kCycles);
    for (const lumo::LumoMeasurementSet &set : sets) {
        EXPECT_FALSE(set.aoaCirDataEvent.has_value());
        ASSERT_TRUE(set.toaCirDataEvent.has_value());
        // The window names the antenna the job asked for, so the job's mask has come through the
        // report and the engine unchanged.
        EXPECT_EQ(set.toaCirDataEvent->antennaMask, sim::testing::kOneAntenna);
        EXPECT_EQ(set.toaCirDataEvent->cycleIndex, set.rangeResult.rangeResultEvent.cycleIndex);
    }
}

} // namespace

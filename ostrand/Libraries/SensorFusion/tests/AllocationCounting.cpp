// A program of its own: it replaces the global operator new to count allocations, and shows that
// a filter's propagation, prediction and updates take no memory from the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "EKFTestSupport.h"
#include "platform/log.h"

namespace {
// Atomic because any thread may allocate, and constant-initialised, so it is ready for allocations
// made while other globals are being constructed.
std::atomic<long> gAllocations{0};

// Returns null on failure and leaves it to the caller to throw or pass the null on. A zero size
// asks for one byte, since malloc(0) may return null, which would look like a failure.
void *counted(std::size_t size) noexcept {
    ++gAllocations;
    return std::malloc(size == 0 ? 1 : size);
}
} // namespace

// The replacements pair malloc with free; g++ sees only the operator names and would object.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size) {
    if (void *p = counted(size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return counted(size); }
// Releases leave the counter alone: memory taken and freed within one run still counts as an
// allocation.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using namespace sftest;
using LumoSensorFusion::AoaMeasurement;
using LumoSensorFusion::RangeMeasurement;

// The callable is converted to std::function before the body starts, so any memory that conversion
// takes falls outside the count.
long allocationsOf(const std::function<void()> &run) {
    const long before = gAllocations.load();
    run();
    return gAllocations.load() - before;
}

// Without this control, a counter that was never reached would let all the zero expectations below
// pass.
TEST(AllocationCounter, Counts) {
    EXPECT_EQ(allocationsOf([] { (void)std::make_unique<int>(1); }), 1);
}

using Allocation = FilterTest;

TEST_F(Allocation, PropagationPredictionAndUpdatesAllocateNothing) {
    platform::log::setThreshold(platform::log::Level::Default);
    // Gives 101 samples, with index k at 0.02 k seconds: 95 is at 1.90 and 96 at 1.92.
    const IMUHistory history = turningHistory(0, 2, {0.1, -0.2, 0.3}, 0.01, {0.05, 0, 0});
    const IMUData &newest = history.imuDataBuffer.back();
    LumoSensorFusionEKF filter;
    filter.propAndMeasUpdateMain(measurement(1.0, 2, 0.1, 0.2), history);
    ASSERT_TRUE(filter.isInitialized);
    // The measurement was at 1.0, so this confirms that the filter was carried on to the newest
    // sample. The copies made below start from here.
    ASSERT_EQ(filter.time, 2.0);

    qvmatrix::QVMatrix<1, 1> range, rangeNoise;
    range(0) = 2.05;
    rangeNoise(0) = 0.0025;
    qvmatrix::QVMatrix<2, 1> angles;
    angles(0) = 0.12, angles(1) = 0.18;
    qvmatrix::QVMatrix<2, 2> angleNoise;
    angleNoise(0, 0) = angleNoise(1, 1) = 0.0004, angleNoise(0, 1) = angleNoise(1, 0) = 0;
    StateVector nu;
    Matrix3 S;
    // Shared by the operations and advanced by both the warm and the counted run, so times keep
    // rising: propagateForMeasurement sees 2.01 and then 2.02, and propAndMeasUpdateRange 2.03 and
    // then 2.04.
    double t = 2.0;
    const struct {
        const char *name;
        std::function<void(LumoSensorFusionEKF &)> run;
    } operations[] = {
        {"propagateToIMU",
         [&](auto &f) {
             // Puts the filter between samples 95 and 96, so the step covers only the rest of that
             // interval.
             f.time = 1.91;
             f.propagateToIMU(history.imuDataBuffer[95], history.imuDataBuffer[96]);
         }},
        {"propagateToTime",
         [&](auto &f) {
             f.time = 1.91;
             f.propagateToTime(history.imuDataBuffer[95], history.imuDataBuffer[96], 1.915);
         }},
        {"dynamicPropMain",
         [&](auto &f) {
             f.time = 1.5;
             f.dynamicPropMain(history);
         }},
        {"propagateForMeasurement", [&](auto &f) { f.propagateForMeasurement(newest, t += 0.01); }},
        {"measUpdateRange", [&](auto &f) { f.measUpdateRange(range, rangeNoise); }},
        {"measUpdateAoA", [&](auto &f) { f.measUpdateAoA(angles, angleNoise); }},
        {"propAndMeasUpdateRange",
         [&](auto &f) {
             f.propAndMeasUpdateRange(RangeMeasurement{t += 0.01, 2.05, 0.05}, newest);
         }},
        {"predictMeasurement ahead",
         [&](auto &f) {
             LumoSensorFusionEKF::predictMeasurement(f, nu, S, history, measurement(f.time + 0.01, 2, 0, 0));
         }},
        {"predictMeasurement delayed",
         [&](auto &f) { LumoSensorFusionEKF::predictMeasurement(f, nu, S, history, measurement(1.505, 2, 0, 0)); }},
    };
    for (const auto &op : operations) {
        // Once to reach every first-use object, then counted.
        LumoSensorFusionEKF warm = filter;
        op.run(warm);
        // A fresh copy keeps the warm run's changes out of the counted one, and making it here
        // keeps the copy itself out of the count.
        LumoSensorFusionEKF f = filter;
        EXPECT_EQ(allocationsOf([&] { op.run(f); }), 0) << op.name;
        // An operation that gave up early would also allocate nothing, so the two failure states
        // are ruled out.
        EXPECT_NE(f.status, SensorFusionStatus::FailRejectedMotionMeas) << op.name;
        EXPECT_NE(f.status, SensorFusionStatus::FailInvalidLumoInput) << op.name;
    }
}

// A full history takes new samples, dropping the oldest, with no heap use: its slots are kept.
TEST(HistoryAllocation, AFullMotionHistoryTakesSamplesWithoutAllocating) {
    IMUHistory history;
    IMUData sample({0.1, 0.2, 0.3}, {0.01, 0.02, 0.03}, {0, 0, 0, 1}, 0);
    double t = 0;
    // Reuses one sample object, so the step builds none of its own. The history briefly holds 501
    // samples before the oldest is dropped.
    const auto step = [&] {
        sample.setTime(t += 0.02);
        history.add(sample);
        if (history.size() > 500) {
            history.popOldest();
        }
    };
    // Passes 500 so that growth is over before counting starts. It also exceeds the 512 slots that
    // a SampleQueue reaches by doubling from 16, so each slot has held a sample by then.
    for (int k = 0; k < 600; ++k) {
        step();
    }
    EXPECT_EQ(allocationsOf([&] {
                  for (int k = 0; k < 1000; ++k) {
                      step();
                  }
              }),
              0);
    ASSERT_EQ(history.size(), 500u);
    // After 1,600 steps the last 500 remain, so the oldest is number 1,101, at 22.02 s. The
    // tolerance covers the rounding of repeated additions.
    EXPECT_NEAR(history.timeBuffer.front(), 0.02 * 1101, 1e-9);
    EXPECT_EQ(history.imuDataBuffer.back().time, history.timeBuffer.back());
}

} // namespace

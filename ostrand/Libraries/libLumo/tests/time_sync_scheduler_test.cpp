/*
 * Drives TimeSyncScheduler with a fake chip and checks when its thread samples, what reaches the
 * callback and what is logged. setInterval starts, retunes or stops the thread, and the tests wait
 * on the fake's call count instead of sleeping. Samples arrive on the scheduler's thread, so the
 * fixture guards them with a mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "TimeSyncScheduler.h"
#include "fake_command_interface.h"
#include "platform/log.h"

using Lumo::TimeSync;
using Lumo::TimeSyncScheduler;
using Lumo::TimeSyncTicks;
using Lumo::testing::FakeCommandInterface;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

class TimeSyncSchedulerTest : public ::testing::Test {
protected:
    TimeSyncSchedulerTest()
        : scheduler(
              &chip,
              [this](const TimeSync &sync) {
                  std::lock_guard<std::mutex> lock(mutex);
                  samples.push_back(sync);
              },
              5) {
        // 1 s of chip ticks against 2 s of host ticks (nanoseconds on Linux).
        chip.fallback = TimeSyncTicks{2000000000, 38400000};
    }

    // Returns a copy made under the lock, so a test can inspect it while the thread keeps adding
    // samples.
    std::vector<TimeSync> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }

    CaptureSink sink;
    FakeCommandInterface chip;
    std::mutex mutex;
    std::vector<TimeSync> samples;
    // Declared last so that it is destroyed first: its thread uses the chip, the mutex and the
    // samples above.
    TimeSyncScheduler scheduler;
};

TEST_F(TimeSyncSchedulerTest, IntervalsBelowOneWhileIdleDoNothing) {
    scheduler.setInterval(0);
    scheduler.setInterval(-1);
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(chip.calls(), 0);
}

TEST_F(TimeSyncSchedulerTest, StartsChangesStopsAndRestarts) {
    scheduler.setInterval(20);
    EXPECT_TRUE(sink.contains(Level::Default, "starting TimeSyncScheduler with interval 20 ms"));
    // By the time of the second call the first sample has been through the callback, so received()
    // has an element to check.
    ASSERT_TRUE(chip.waitForCalls(2));
    ASSERT_GE(received().size(), 1u);
    EXPECT_DOUBLE_EQ(received()[0].lumoTimeSec, 1.0);
    EXPECT_DOUBLE_EQ(received()[0].hostContinuousTimeSec, 2.0);
    EXPECT_TRUE(sink.contains(Level::Default, "Got time sync: lumoTimeSec 1.000000000 hostContinuousTimeSec "
                                              "2.000000000 offset -1.000000000"));

    scheduler.setInterval(10);
    EXPECT_TRUE(sink.contains(Level::Default, "updating TimeSyncScheduler with interval 10 ms"));
    // Counted after the update, so the two further calls show that sampling goes on at the new
    // interval.
    const int before = chip.calls();
    ASSERT_TRUE(chip.waitForCalls(before + 2));

    scheduler.setInterval(-1);
    EXPECT_TRUE(sink.contains(Level::Default, "stopping TimeSyncScheduler"));
    const int stopped = chip.calls();
    scheduler.setInterval(0);
    EXPECT_EQ(sink.count("stopping TimeSyncScheduler"), 1u) << "a second stop while idle does nothing";
    EXPECT_EQ(chip.calls(), stopped) << "the thread has ended";

    scheduler.setInterval(15);
    EXPECT_EQ(sink.count("starting TimeSyncScheduler with interval"), 2u);
    ASSERT_TRUE(chip.waitForCalls(stopped + 1));
}

TEST_F(TimeSyncSchedulerTest, FailedSamplesAreSkipped) {
    chip.script({std::nullopt, TimeSyncTicks{1000000000, 76800000}, std::nullopt});
    scheduler.setInterval(5);
    ASSERT_TRUE(chip.waitForCalls(4));
    // Stops the thread before reading, so that the samples, the calls and the log lines no longer
    // change while they are compared.
    scheduler.setInterval(0);
    const auto got = received();
    // The two empty script entries count as calls but deliver nothing. The first sample is
    // therefore the second entry: 76800000 / 38400000 gives 2 s of chip time.
    ASSERT_EQ(got.size(), static_cast<size_t>(chip.calls() - 2));
    EXPECT_DOUBLE_EQ(got[0].lumoTimeSec, 2.0);
    EXPECT_DOUBLE_EQ(got[0].hostContinuousTimeSec, 1.0);
    EXPECT_EQ(sink.count("Got time sync:"), got.size());
}

// A thread left running would end the process or touch the destroyed scheduler (sanitizers).
TEST(TimeSyncScheduler, DestroyingARunningSchedulerJoinsItsThread) {
    FakeCommandInterface chip;
    chip.fallback = TimeSyncTicks{1, 1};
    {
        // Built without a callback, so this also covers sampling with nowhere to deliver.
        TimeSyncScheduler scheduler(&chip, nullptr, 0);
        scheduler.setInterval(10);
        ASSERT_TRUE(chip.waitForCalls(1));
    }
    EXPECT_GE(chip.calls(), 1);
}

} // namespace

#include "platform/signal_source.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/fresh_process.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

} // namespace

// Signals go to the whole process, so each check runs in a process of its own with the signal
// blocked before any thread starts.
TEST(SignalSource, TheHandlerRunsOnItsQueueForEachSignal) {
    platform::testing::expectInFreshProcess([] {
        ASSERT_TRUE(blockSignals({SIGUSR1}));
        auto queue = DispatchQueue::create("signals");
        auto source = DispatchSignalSource::create(SIGUSR1, queue);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->signal(), SIGUSR1);
        std::atomic<int> count{0};
        std::atomic<bool> onQueue{true};
        source->setHandler([&] {
            onQueue = onQueue && queue->isCurrent();
            ++count;
        });
        // Created suspended: a signal now waits for resume, and comes once.
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count, 0);
        source->resume();
        EXPECT_TRUE(waitUntil([&] { return count == 1; }));
        ::kill(::getpid(), SIGUSR1);
        EXPECT_TRUE(waitUntil([&] { return count == 2; }));
        EXPECT_TRUE(onQueue);
        // Cancelled: the handler never runs again.
        source->cancel();
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count, 2);
    });
}

TEST(SignalSource, AnExecutorCanRunTheHandler) {
    platform::testing::expectInFreshProcess([] {
        ASSERT_TRUE(blockSignals({SIGUSR2}));
        auto source = DispatchSignalSource::create(SIGUSR2, ConcurrentExecutor::create("signals", 1));
        ASSERT_TRUE(source);
        std::atomic<bool> ran{false};
        source->setHandler([&] { ran = true; });
        source->resume();
        ::kill(::getpid(), SIGUSR2);
        EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    });
}

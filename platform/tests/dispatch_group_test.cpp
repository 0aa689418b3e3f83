/*
 * Checks that a group wait ends when enters and leaves balance or the timeout passes, and that a
 * delayed block runs on its executor no earlier than asked.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch_group.h"

using namespace std::chrono_literals;
using platform::DispatchGroup;

TEST(DispatchGroup, AWaitEndsWhenTheLastLeavesOrAtItsTimeout) {
    DispatchGroup group;
    EXPECT_TRUE(group.waitFor(0ms)); // nothing inside
    group.enter();
    // Two enters need two leaves: after the first leave one is still inside, so even a zero wait
    // fails.
    group.enter();
    EXPECT_FALSE(group.waitFor(20ms));
    group.leave();
    EXPECT_FALSE(group.waitFor(0ms));
    std::thread last([&] {
        std::this_thread::sleep_for(20ms);
        group.leave();
    });
    EXPECT_TRUE(group.waitFor(5s));
    group.wait(); // still empty
    last.join();
}

TEST(DispatchGroup, ALeaveWithoutEnterAborts) {
    // Runs the death test in a freshly started process instead of a bare fork, which matters once
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DispatchGroup group;
            group.leave();
        },
        "assertion failure");
}

TEST(DispatchAfter, RunsOnTheExecutorOnceTheDelayPassed) {
    auto executor = platform::ConcurrentExecutor::create("after-test", 1);
    std::atomic<bool> onExecutor{false};
    platform::Semaphore done;
    const auto start = std::chrono::steady_clock::now();
    // Needs no atomic: it is written before the signal and read after the wait, and the semaphore
    // orders the two.
    std::chrono::steady_clock::duration ranAfter{};
    std::thread::id caller = std::this_thread::get_id();
    platform::dispatchAfter(50ms, executor, [&] {
        ranAfter = std::chrono::steady_clock::now() - start;
        onExecutor = std::this_thread::get_id() != caller;
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(5s));
    EXPECT_GE(ranAfter, 50ms);
    EXPECT_TRUE(onExecutor);
}

/*
 * Exercises serial queues, timers, semaphores, the concurrent executor and the main loop with real
 * threads. Blocks report back through semaphores or a closing sync, which on a serial queue
 * returns only after the blocks queued before it have run. State captured by reference must
 * outlive the thread that uses it. Short sleeps give wrong behaviour time to show, while long
 * timeouts only bound a hang.
 */
#include "platform/dispatch.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::DispatchTimer;
using platform::Semaphore;

namespace {

// Generous: only a hung queue should ever reach it.
constexpr auto kLong = 10s;

TEST(DispatchQueue, RunsBlocksInOrderAndSyncFromAnotherThread) {
    auto queue = DispatchQueue::create("test.fifo");
    EXPECT_EQ(queue->label(), "test.fifo");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        queue->async([&order, i] { order.push_back(i); });
    }
    bool wasCurrent = false;
    // The sync block runs behind the hundred async ones, so once it returns the vector is complete
    // and can be read here without a lock.
    queue->sync([&] { wasCurrent = queue->isCurrent(); });
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(queue->isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(DispatchQueue, ExceptionInBlockIsLoggedAndQueueGoesOn) {
    platform::log::CaptureSink capture;
    auto queue = DispatchQueue::create("test.throw");
    queue->async([] { throw std::runtime_error("boom"); });
    bool ran = false;
    // Runs behind the throwing block, so reaching it shows that the queue's thread survived.
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(capture.contains(platform::log::Level::Fault, "boom"));
}

// The running block ends only once the queue has stopped, so nothing queued behind it can run.
TEST(DispatchQueue, DestroyedQueueDropsPendingWork) {
    platform::log::CaptureSink capture;
    std::atomic<int> ran{0};
    std::atomic<bool> sawStop{false};
    // Declared outside the inner scope because the blocks use it until the queue is gone.
    Semaphore started;
    {
        auto queue = DispatchQueue::create("test.drop");
        queue->async([&] {
            started.signal();
            // Holds the queue's thread until the stop is logged. Shutdown must therefore log
            // before it waits for the running block, or this wait would run to its limit and
            // return false.
            sawStop = capture.waitFor("queue test.drop: stopped", kLong);
        });
        queue->async([&] { ++ran; });
        queue->after(1ms, [&] { ++ran; });
        // Without this wait the reset could come before the first block started, and that block
        // would be dropped too.
        ASSERT_TRUE(started.waitFor(kLong));
        // Drops the last reference. It has to return only after the running block has ended, since
        // that block still uses capture and sawStop.
        queue.reset();
    }
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(ran.load(), 0);
}

TEST(DispatchQueue, ReleasedFromItsOwnThreadDetaches) {
    Semaphore done;
    auto queue = DispatchQueue::create("test.self");
    // Taken before the lambda moves the owning pointer away, so that the queue can still be
    // called.
    auto *raw = queue.get();
    raw->async([q = std::move(queue), &done]() mutable {
        // The queue goes away on its own thread. A thread cannot join itself, so the thread has to
        // be let go and the rest of this block must still run.
        q.reset();
        done.signal();
    });
    EXPECT_TRUE(done.waitFor(kLong));
}

TEST(DispatchQueue, AfterRunsOnTheQueue) {
    auto queue = DispatchQueue::create("test.after");
    Semaphore fired;
    bool onQueue = false;
    queue->after(5ms, [&] {
        onQueue = queue->isCurrent();
        fired.signal();
    });
    ASSERT_TRUE(fired.waitFor(kLong));
    EXPECT_TRUE(onQueue);
}

TEST(DispatchQueueDeathTest, SyncOntoOwnQueueAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = DispatchQueue::create("test.deadlock");
            queue->sync([&] { queue->sync([] {}); });
        },
        "sync onto the current queue test.deadlock");
}

TEST(DispatchTimer, RepeatsOnItsQueueUntilCancelled) {
    auto queue = DispatchQueue::create("test.timer");
    auto timer = DispatchTimer::create(queue);
    std::atomic<int> fires{0};
    std::atomic<bool> offQueue{false};
    Semaphore third;
    timer->setHandler([&] {
        if (!queue->isCurrent()) {
            offQueue = true;
        }
        if (++fires == 3) {
            third.signal();
        }
    });
    timer->schedule(0ns, 1ms, 0ns);
    timer->resume();
    // The timer keeps going after the third fire, so the count may already be above 3 here.
    ASSERT_TRUE(third.waitFor(kLong));
    // Cancelling from the queue itself means no handler is running at that moment, so the count
    // read next is final.
    queue->sync([&] { timer->cancel(); });
    int atCancel = fires.load();
    std::this_thread::sleep_for(20ms);
    // Lets a handler that was already queued run before the count is compared.
    queue->sync([] {});
    EXPECT_EQ(fires.load(), atCancel);
    EXPECT_FALSE(offQueue.load());
    EXPECT_TRUE(timer->isCancelled());
}

TEST(DispatchTimer, CancelledOrNeverResumedTimerNeverFires) {
    auto queue = DispatchQueue::create("test.cancel");
    std::atomic<int> fires{0};
    auto cancelled = DispatchTimer::create(queue);
    cancelled->setHandler([&] { ++fires; });
    // The delay leaves time to cancel before the timer is due.
    cancelled->schedule(10ms, DispatchTimer::kNoRepeat, 0ns);
    cancelled->resume();
    cancelled->cancel();
    // Cancelling is final: neither a resume nor a new schedule brings the timer back.
    cancelled->resume();
    cancelled->schedule(0ns, DispatchTimer::kNoRepeat, 0ns);

    auto suspended = DispatchTimer::create(queue);
    suspended->setHandler([&] { ++fires; });
    // Due at once, but a new timer starts suspended and this one is never resumed.
    suspended->schedule(0ns, DispatchTimer::kNoRepeat, 0ns);

    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
    EXPECT_EQ(fires.load(), 0);
}

TEST(DispatchTimer, FireWhileSuspendedIsDeliveredOnResume) {
    auto queue = DispatchQueue::create("test.suspend");
    auto timer = DispatchTimer::create(queue);
    Semaphore fired;
    std::atomic<int> fires{0};
    timer->setHandler([&] {
        ++fires;
        fired.signal();
    });
    timer->schedule(0ns, DispatchTimer::kNoRepeat, 0ns);
    timer->resume();
    ASSERT_TRUE(fired.waitFor(kLong));
    // Reschedule while suspended: the due fire waits for the resume.
    timer->suspend();
    timer->schedule(0ns, DispatchTimer::kNoRepeat, 0ns);
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    // Still 1, from the first schedule; the second fire is due but held back until the resume.
    EXPECT_EQ(fires.load(), 1);
    timer->resume();
    ASSERT_TRUE(fired.waitFor(kLong));
    EXPECT_EQ(fires.load(), 2);
}

TEST(Semaphore, CountsAndTimedWaitTimesOut) {
    // A negative starting count gives no semaphore.
    EXPECT_EQ(Semaphore::create(-1), nullptr);
    auto sem = Semaphore::create(1);
    ASSERT_NE(sem, nullptr);
    // Takes the single count, so the next wait finds zero and times out.
    EXPECT_TRUE(sem->waitFor(0ns));
    EXPECT_FALSE(sem->waitFor(5ms));
    std::thread signaller([&] { sem->signal(); });
    EXPECT_TRUE(sem->waitFor(kLong));
    signaller.join();
    // "Forever" must not overflow the clock.
    std::thread late([&] { sem->signal(); });
    EXPECT_TRUE(sem->waitFor(platform::Nanoseconds::max()));
    late.join();
}

TEST(DispatchTimer, ForeverDelaysNeverFire) {
    auto queue = DispatchQueue::create("test.forever");
    std::atomic<int> fires{0};
    // Adding the longest delay to the current time would overflow and could look like a moment
    // already past, which would fire at once.
    queue->after(platform::Nanoseconds::max(), [&] { ++fires; });
    auto timer = DispatchTimer::create(queue);
    timer->setHandler([&] { ++fires; });
    timer->schedule(platform::Nanoseconds::max(), platform::Nanoseconds::max(), 0ns);
    timer->resume();
    queue->sync([] {});
    EXPECT_EQ(fires.load(), 0);
}

TEST(ConcurrentExecutor, RunsBlocksAndSurvivesExceptions) {
    auto executor = platform::ConcurrentExecutor::create("test.pool", 4);
    Semaphore done;
    std::atomic<int> count{0};
    // Occupies one pool thread with an exception; the eight blocks after it must still run.
    executor->async([] { throw std::runtime_error("pool boom"); });
    for (int i = 0; i < 8; ++i) {
        executor->async([&] {
            ++count;
            done.signal();
        });
    }
    // One wait for each signal. Each block counts before it signals, so the total is complete
    // after the eighth wait.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(done.waitFor(kLong));
    }
    EXPECT_EQ(count.load(), 8);
}

TEST(ConcurrentExecutor, ReleasedFromItsOwnBlockFreesThePoolLater) {
    Semaphore done;
    auto executor = platform::ConcurrentExecutor::create("test.pool.self", 2);
    auto *raw = executor.get();
    // The block holds the last reference, so the pool is released from one of its own threads
    // while that thread is still inside the block.
    raw->async([e = std::move(executor), &done]() mutable {
        e.reset();
        done.signal();
    });
    ASSERT_TRUE(done.waitFor(kLong));
    // The block returns into the pool after the release; the sanitizers see any use of it.
    std::this_thread::sleep_for(100ms);
}

TEST(MainLoop, RunsMainQueueOnCallingThreadUntilStopped) {
    auto mainQueue = DispatchQueue::main();
    auto other = DispatchQueue::create("test.other");
    bool onMain = false;
    other->async([&] {
        // Waits until the main loop runs, even if this block starts before runMainLoop is called.
        mainQueue->sync([&] { onMain = mainQueue->isCurrent(); });
        // The stop is queued as a block, so the loop itself runs it after the sync block.
        mainQueue->async([] { platform::stopMainLoop(); });
    });
    platform::runMainLoop();
    EXPECT_TRUE(onMain);
    // Once the loop has returned, this thread no longer counts as being on the main queue.
    EXPECT_FALSE(mainQueue->isCurrent());
}

} // namespace

TEST(DispatchQueue, APriorityIsTheNiceValueOfTheQueuesThread) {
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, 0);
    const auto niceOn = [](platform::QueuePriority priority) {
        auto queue = platform::DispatchQueue::create("priority", priority);
        int nice = 0;
        // On Linux the nice value belongs to a thread, so the query uses the thread id from inside
        // a block on the queue.
        queue->sync([&] { nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        return nice;
    };
    EXPECT_EQ(niceOn(platform::QueuePriority::Default), processNice);
    // Lowering a nice value normally needs privileges, while raising it does not. A process at 5
    // could not count on reaching 0 or 2, so both checks are skipped there.
    if (processNice <= 0) {
        EXPECT_EQ(niceOn(platform::QueuePriority::UserInteractive), 0);
    }
    if (processNice <= 2) {
        EXPECT_EQ(niceOn(platform::QueuePriority::UserInitiated), 2);
    }
}

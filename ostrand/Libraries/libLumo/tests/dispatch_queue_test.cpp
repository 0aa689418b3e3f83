#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DispatchQueue.h"
#include "platform/log.h"

namespace {

TEST(LumoDispatchQueue, RunsTasksInPostingOrderOnItsOwnThread) {
    Lumo::DispatchQueue queue;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    queue.post([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_NE(threads[i], std::this_thread::get_id());
        EXPECT_EQ(threads[i], threads[0]);
    }
}

// The queued tasks go as soon as the queue stops, while the running one still runs: the last of
// them opens the gate that task waits at, so it ends only after the queue stopped.
TEST(LumoDispatchQueue, TasksNotYetTakenAreDestroyedWithoutRunning) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> started;
    std::atomic<int> ran{0};
    std::atomic<bool> openedWhileRunning{false};
    auto token = std::shared_ptr<int>(new int(0), [&gate](int *p) {
        delete p;
        gate.set_value();
    });
    {
        Lumo::DispatchQueue queue;
        queue.post([&started, &openedWhileRunning, opened] {
            started.set_value();
            // Bounded, so that a queue that keeps its tasks fails the test instead of hanging it.
            openedWhileRunning = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
        started.get_future().wait();
        for (int i = 0; i < 5; ++i) {
            queue.post([&ran, token] { ++ran; });
        }
        token.reset();
    }
    EXPECT_TRUE(openedWhileRunning) << "the queued tasks were destroyed when the queue stopped";
    EXPECT_EQ(ran.load(), 0);
}

// A task that drops the last owner of its own queue: the worker cannot join itself, so it lets
// that task finish and ends without taking the tasks still queued.
TEST(LumoDispatchQueue, DestroyedByItsOwnTaskLetsThatTaskFinish) {
    auto queue = std::make_shared<Lumo::DispatchQueue>();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> finished;
    std::atomic<int> ranAfter{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue->post([opened] { opened.wait(); });
    queue->post([&finished, owner = queue]() mutable {
        owner.reset();
        finished.set_value();
    });
    queue->post([&ranAfter, token] { ++ranAfter; });
    token.reset();
    queue.reset();
    gate.set_value();
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ranAfter.load(), 0);
    EXPECT_TRUE(watch.expired()) << "the task still queued was destroyed";
}

} // namespace

namespace {

TEST(LumoDispatchQueue, AThrowingTaskIsLoggedAndTheQueueGoesOn) {
    platform::log::CaptureSink sink;
    Lumo::DispatchQueue queue;
    std::promise<void> done;
    queue.post([] { throw std::range_error("Invalid error code"); });
    queue.post([&] { done.set_value(); });
    done.get_future().wait();
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "Invalid error code"));
}

} // namespace

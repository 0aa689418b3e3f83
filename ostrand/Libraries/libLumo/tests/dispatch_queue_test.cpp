#include <gtest/gtest.h>

#include <atomic>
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

TEST(LumoDispatchQueue, TasksNotYetTakenAreDestroyedWithoutRunning) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::thread releaser;
    {
        Lumo::DispatchQueue queue;
        queue.post([&, released] {
            started.set_value();
            released.wait();
        });
        started.get_future().wait();
        for (int i = 0; i < 5; ++i) {
            queue.post([&ran, token] { ++ran; });
        }
        token.reset();
        // The blocking task ends only once shutdown has begun; the worker then sees running cleared.
        // Generous, so that a loaded machine still starts the destructor first.
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            release.set_value();
        });
    }
    releaser.join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(watch.expired()) << "the queued tasks were destroyed";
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

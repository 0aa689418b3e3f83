/*
 * Checks that a motion history's two parallel queues, the samples and their times, stay in step,
 * and that SampleQueue behaves as a plain first-in, first-out queue. The history is changed
 * through its methods while both queues are read directly. One test breaks the pairing by hand and
 * expects the listed methods to throw and change nothing. The last runs SampleQueue beside a
 * std::deque and compares the two after each push and pop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <utility>

#include "IMUHistory.h"
#include "SampleQueue.h"

using LumoSensorFusion::IMUData;

namespace {

TEST(IMUHistory, KeepsSamplesAndTimesInStep) {
    IMUHistory history;
    EXPECT_EQ(history.size(), 0u);
    EXPECT_TRUE(history.empty());
    // Dropping from or clearing an empty history is allowed and does nothing.
    history.popOldest();
    history.clear();
    EXPECT_TRUE(history.empty());

    // Each time is also written into the sample's first acceleration, so a time paired with the
    // wrong sample shows up below.
    for (double t : {1.0, 1.5, 2.0}) {
        history.add(IMUData({t, 0, 0}, {0, 0, t}, {0, 0, 0, 1}, t));
    }
    ASSERT_EQ(history.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(history.timeBuffer[i], history.imuDataBuffer[i].time);
        EXPECT_EQ(history.imuDataBuffer[i].acceleration[0], history.timeBuffer[i]);
    }
    history.popOldest();
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history.timeBuffer.front(), 1.5);
    EXPECT_EQ(history.imuDataBuffer.front().time, 1.5);
    history.clear();
    EXPECT_TRUE(history.empty());
}

TEST(IMUHistory, QueuesThatCameApartThrowOnNextUse) {
    // Pushing into timeBuffer directly bypasses add() and leaves one sample against two times.
    const auto apart = [] {
        IMUHistory h;
        h.add(IMUData({0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}, 1.0));
        h.timeBuffer.push_back(2.0);
        return h;
    };
    const std::function<void(IMUHistory &)> uses[] = {
        [](IMUHistory &h) { (void)h.size(); },
        [](IMUHistory &h) { (void)h.empty(); },
        [](IMUHistory &h) { h.popOldest(); },
        [](IMUHistory &h) { h.clear(); },
    };
    for (const auto &use : uses) {
        IMUHistory h = apart();
        try {
            use(h);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "IMU data buffer and time buffer have different sizes.");
        }
        // The sizes are compared before anything is removed: a throwing popOldest() or clear()
        // leaves both queues as they were.
        EXPECT_EQ(h.imuDataBuffer.size(), 1u);
        EXPECT_EQ(h.timeBuffer.size(), 2u);
    }
}

} // namespace

// The slot-keeping queue against std::deque over pushes and pops that wrap around its slots and
// make it grow while wrapped: the same elements in the same positions, front to back.
TEST(IMUHistory, TheQueueKeepsOrderThroughWrapsAndGrowth) {
    SampleQueue<int> queue;
    std::deque<int> model;
    int next = 0;
    const auto same = [&] {
        ASSERT_EQ(queue.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(queue[i], model[i]) << i;
        }
        if (!model.empty()) {
            EXPECT_EQ(queue.front(), model.front());
            EXPECT_EQ(queue.back(), model.back());
            EXPECT_EQ(*(queue.end() - 1), model.back());
            EXPECT_EQ(queue.end() - queue.begin(), static_cast<std::ptrdiff_t>(model.size()));
        }
    };
    // Fill, drain part way, refill past the slots so growth happens with the head inside.
    const std::pair<int, int> rounds[] = {{10, 7}, {20, 5}, {40, 30}, {3, 0}, {0, 31}, {5, 5}};
    // The sizes left after the rounds are 3, 18, 28, 31, 0 and 0, with a peak of 58 in the third;
    // the last round reuses a queue that was drained to empty.
    for (const auto &[pushes, pops] : rounds) {
        for (int k = 0; k < pushes; ++k) {
            queue.push_back(next);
            model.push_back(next++);
            same();
        }
        for (int k = 0; k < pops; ++k) {
            queue.pop_front();
            model.pop_front();
            same();
        }
    }
    queue.clear();
    model.clear();
    same();
    queue.push_back(1);
    model.push_back(1);
    same();
    // Random access through the iterators, as the binary searches over times use them.
    SampleQueue<double> times;
    for (int k = 0; k < 40; ++k) {
        times.push_back(0.5 * k);
        if (k % 3 == 0) {
            times.pop_front();
        }
    }
    // Of the 40 times 14 are popped, so the queue runs from 7.0 to 19.5 and both searches give
    // position 7, the place of 10.5. Multiples of 0.5 are exact in binary, so finding by equality
    // works.
    EXPECT_EQ(std::upper_bound(times.begin(), times.end(), 10.0) - times.begin(),
              std::find(times.begin(), times.end(), 10.5) - times.begin());
}

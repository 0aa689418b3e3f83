#include <gtest/gtest.h>

#include <stdexcept>

#include "IMUHistory.h"

using LumoSensorFusion::IMUData;

namespace {

TEST(IMUHistory, KeepsSamplesAndTimesInStep) {
    IMUHistory history;
    EXPECT_EQ(history.size(), 0u);
    EXPECT_TRUE(history.empty());
    history.popOldest();
    history.clear();
    EXPECT_TRUE(history.empty());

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
        EXPECT_EQ(h.imuDataBuffer.size(), 1u);
        EXPECT_EQ(h.timeBuffer.size(), 2u);
    }
}

} // namespace

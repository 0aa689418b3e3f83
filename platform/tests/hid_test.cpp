#include "platform/hid.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;

namespace {

Dictionary usage(int page, int usage) { return {{hid::kPrimaryUsagePageKey, page}, {hid::kPrimaryUsageKey, usage}}; }

struct Monitor {
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("hid-test");
    std::shared_ptr<hid::EventSystemClient> client =
        hid::EventSystemClient::create(hid::EventSystemClient::Type::Monitor);
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint64_t> times;
    std::atomic<int> cancels{0};

    Monitor() {
        client->setDispatchQueue(queue);
        client->setMatching(usage(0xFF00, 0x1B));
        client->setEventHandler([this](hid::ServiceClient *, hid::Event *event) {
            received.push_back(event->data);
            times.push_back(event->timestamp);
        });
        client->setCancelHandler([this] { ++cancels; });
    }
    void drain() {
        queue->sync([] {});
    }
};

} // namespace

TEST(HID, DeliversOnlyTheMatchedServicesEvents) {
    Monitor monitor;
    auto supervisor = hid::Service::create(usage(0xFF00, 0x1B));
    auto keyboard = hid::Service::create(usage(1, 6));
    monitor.client->activate();

    supervisor->dispatch({42, {1, 2, 3}});
    keyboard->dispatch({43, {9}});
    monitor.drain();
    ASSERT_EQ(monitor.received.size(), 1u);
    EXPECT_EQ(monitor.received[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(monitor.times[0], 42u);
    EXPECT_EQ(supervisor->matchedClientCount(), 1u);
    EXPECT_EQ(keyboard->matchedClientCount(), 0u);
}

TEST(HID, CancelStopsDeliveryAndActivateRestartsIt) {
    Monitor monitor;
    auto supervisor = hid::Service::create(usage(0xFF00, 0x1B));
    supervisor->dispatch({1, {1}}); // not active yet
    monitor.client->activate();
    monitor.client->cancel();
    supervisor->dispatch({2, {2}});
    monitor.drain();
    EXPECT_TRUE(monitor.received.empty());
    EXPECT_EQ(monitor.cancels.load(), 1);

    monitor.client->activate();
    supervisor->dispatch({3, {3}});
    monitor.drain();
    ASSERT_EQ(monitor.received.size(), 1u);
    EXPECT_EQ(monitor.times[0], 3u);
}

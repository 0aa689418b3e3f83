/*
 * Tests that an accessory registry tells its observers about attaching and detaching, in order,
 * and that removing an observer waits for a call in progress. Observers are added per notification
 * name, and notifications start once registerForLocalNotifications has been called. The first test
 * records what is heard; the second holds an observer inside its call with a gate.
 */
#include "platform/accessories.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/gate.h"

namespace {

using platform::AccessoryNotification;
using platform::AccessoryRegistry;

struct Heard {
    std::string name;
    std::optional<std::string> model;
    uint32_t id;
    bool operator==(const Heard &) const = default;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Heard> heard;
    platform::AccessoryManager::Observer observer() {
        // The closure keeps a pointer to the recorder, which must live as long as notifications
        // can reach it.
        return [this](const AccessoryNotification &n) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back({n.name, n.accessory->modelNumber, n.accessory->connectionID});
        };
    }
};

constexpr const char *kConnect = platform::kAccessoryDidConnectNotification;
constexpr const char *kDisconnect = platform::kAccessoryDidDisconnectNotification;

TEST(Accessories, AttachAndDetachAreNotifiedOnceRegistered) {
    AccessoryRegistry registry;
    Recorder recorder;
    registry.addObserver(kConnect, recorder.observer());
    registry.addObserver(kDisconnect, recorder.observer());

    const uint32_t early = registry.attach("BC-W301"); // before registering: not heard
    registry.registerForLocalNotifications();
    const uint32_t other = registry.attach("XK-1");
    const uint32_t plain = registry.attach(std::nullopt);
    const uint32_t again = registry.attach("BC-W301");
    // Two BC-W301 are attached now; the later one goes, so the early one is still in the list at
    // the end.
    EXPECT_TRUE(registry.detachModel("BC-W301")); // the one attached last
    EXPECT_TRUE(registry.detach(plain));
    // The ID was used up by the first detach, so nothing is found and no further notification is
    // heard.
    EXPECT_FALSE(registry.detach(plain));
    EXPECT_FALSE(registry.detachModel("none"));

    EXPECT_EQ(recorder.heard, (std::vector<Heard>{{kConnect, "XK-1", other},
                                                  {kConnect, std::nullopt, plain},
                                                  {kConnect, "BC-W301", again},
                                                  {kDisconnect, "BC-W301", again},
                                                  {kDisconnect, std::nullopt, plain}}));
    const auto connected = registry.connectedAccessories();
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0].connectionID, early);
    EXPECT_EQ(connected[1].connectionID, other);
    EXPECT_NE(early, other);
}

TEST(Accessories, ARemovedObserverIsNotCalledOnceRemovalReturns) {
    AccessoryRegistry registry;
    registry.registerForLocalNotifications();
    platform::testing::Gate gate;
    int calls = 0;
    const uint64_t token = registry.addObserver(kConnect, [&](const AccessoryNotification &) {
        ++calls;
        gate.enterAndWait();
    });
    std::thread attacher([&] { registry.attach("XK-1"); });
    ASSERT_TRUE(gate.waitEntered());
    // The attaching thread is still inside the observer, so removal has to wait for it; returning
    // sooner would let a removed observer go on running.
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] { registry.removeObserver(token); }));
    attacher.join();
    registry.attach("XK-2");
    // A plain int will do: the other thread has been joined, and the second attach runs on this
    // one.
    EXPECT_EQ(calls, 1);
}

} // namespace

/*
 * Checks both ways a notification travels. An in-process post calls the observers of one centre,
 * directly or on the queue they gave. A system-wide post goes through a file named after the
 * notification, which every centre under the same state root watches, so it arrives later on
 * another thread and the tests have to wait for it. Each test makes its own temporary root first,
 * which keeps these files apart from other tests.
 */
#include "platform/notifications.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace std::chrono_literals;
using platform::NotificationCenter;

// What the observers heard, in order, with a wait for a count.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> names;
    NotificationCenter::Handler handler(const std::string &tag) {
        // The tag is copied into the handler and put before the name, so one shared list shows who
        // heard what and in which order.
        return [this, tag](const std::string &name) {
            std::lock_guard<std::mutex> lock(mutex);
            names.push_back(tag + ":" + name);
        };
    }
    // Polls every 2 ms until at least count names are in. The lock is held only for the check,
    // never during the sleep, so that handlers can add names in between.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (names.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

TEST(Notifications, InProcessPostsReachTheObserversOfTheName) {
    platform::testing::TempStateRoot root;
    auto center = NotificationCenter::create();
    Heard heard;
    const uint64_t a = center->addObserver("locale", nullptr, heard.handler("a"));
    const uint64_t b = center->addObserver("locale", nullptr, heard.handler("b"));
    center->addObserver("other", nullptr, heard.handler("c"));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    center->post("locale");
    // With no queue given, handlers run inside post in the order they were added, so no wait is
    // needed.
    EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"a:locale", "b:locale"}));
    center->removeObserver(a);
    center->post("locale");
    EXPECT_EQ(heard.snapshot().back(), "b:locale");
    // Two names from the first post and one from the second, as only b was left.
    EXPECT_EQ(heard.snapshot().size(), 3u);
    // Nothing can be heard without a handler or a name.
    EXPECT_EQ(center->addObserver("x", nullptr, nullptr), 0u);
    EXPECT_EQ(center->addObserver("", nullptr, heard.handler("d")), 0u);
}

TEST(Notifications, AnObserverWithAQueueHearsOnIt) {
    platform::testing::TempStateRoot root;
    auto center = NotificationCenter::create();
    auto queue = platform::DispatchQueue::create("observer");
    std::atomic<bool> onQueue{false};
    Heard heard;
    center->addObserver("n", queue, [&](const std::string &name) {
        // Stored before the name is recorded, so once waitFor sees the name this result is ready
        // too.
        onQueue = queue->isCurrent();
        heard.handler("q")(name);
    });
    center->post("n");
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_TRUE(onQueue);
}

TEST(Notifications, SystemWidePostsReachEveryCentreThroughTheirFile) {
    platform::testing::TempStateRoot root;
    auto first = NotificationCenter::create();
    auto second = NotificationCenter::create();
    Heard heard;
    first->addObserver("com.quenta.compass.PrefsChanged", nullptr, heard.handler("first"));
    second->addObserver("com.quenta.compass.PrefsChanged", nullptr, heard.handler("second"));
    // The posting centre hears its own post as well, so two names are expected. Their order is not
    // fixed, and only the count is checked.
    ASSERT_TRUE(second->postSystemWide("com.quenta.compass.PrefsChanged"));
    ASSERT_TRUE(heard.waitFor(2));
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::resolvePath(platform::kNotificationsFolder) +
                                                 "/com.quenta.compass.PrefsChanged"));
    // An in-process post stays in its centre.
    first->post("com.quenta.compass.PrefsChanged");
    ASSERT_TRUE(heard.waitFor(3));
    // Time for a stray delivery to the second centre to show up; without it the count of 3 could
    // pass too early.
    std::this_thread::sleep_for(50ms);
    auto names = heard.snapshot();
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.back(), "first:com.quenta.compass.PrefsChanged");
}

TEST(Notifications, NamesThatCannotBeFilesAreNotPostedSystemWide) {
    platform::testing::TempStateRoot root;
    auto center = NotificationCenter::create();
    // The name becomes a file name in the notifications folder, so empty and dot names and those
    // with a slash are refused.
    for (const char *name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(center->postSystemWide(name)) << name;
    }
    // Where "../escape" would have landed had it been joined to the folder unchecked.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/run/escape"));
    // In process such a name still works.
    Heard heard;
    center->addObserver("a/b", nullptr, heard.handler("x"));
    center->post("a/b");
    EXPECT_EQ(heard.snapshot().size(), 1u);
}

TEST(Notifications, ACentreReleasedFromItsOwnDeliveryEndsCleanly) {
    platform::testing::TempStateRoot root;
    auto center = NotificationCenter::create();
    std::atomic<bool> called{false};
    // The handler shares this holder, and the holder owns the centre, so the centre stays alive
    // through its own observer after the test drops its pointer.
    auto holder = std::make_shared<std::shared_ptr<NotificationCenter>>(center);
    center->addObserver("bye", nullptr, [holder, &called](const std::string &) {
        holder->reset(); // may drop the last reference on the watching thread
        called = true;
    });
    center.reset();
    // The first centre can no longer be reached from here, so a second one posts through the
    // shared file.
    auto poster = NotificationCenter::create();
    ASSERT_TRUE(poster->postSystemWide("bye"));
    // Waits up to about one second, 500 steps of 2 ms, so a delivery that never comes fails the
    // check below instead of hanging.
    for (int i = 0; i < 500 && !called; ++i) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(called);
}

} // namespace

/*
 * Exercises a keyed settings store and the observer that turns its writes into callbacks. The
 * tests write through setObject, then check which callbacks ran, how often and on which queue. An
 * observer created with a queue delivers there, and one created with nullptr calls directly.
 * Counters are read straight after a write with no extra waiting, which works because setObject
 * returns after the callbacks have finished. The last test replaces the store with a recording
 * observable, so the registrations that the observer makes become visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "GVGlobalDebugSettings.h"
#include "GVSettingsObserver.h"
#include "platform/client/GVClientKeys.h"
#include "platform/log.h"

namespace {

using platform::DispatchQueue;
using platform::Value;

TEST(GVGlobalDebugSettings, TypedReadsNeverFail) {
    GVGlobalDebugSettings settings;
    settings.setObject(Value("310"), GVDebugConfigArgMcc);
    settings.setObject(Value(2.7), GVDebugConfigArgDebugLevel);
    settings.setObject(Value(true), kGVProtobufLoggingEnabledKey);
    settings.setObject(Value(int64_t{-4}), GVDebugConfigArgAccessoryState);
    struct Case {
        const char *key;
        bool asBool;
        int64_t asInteger;
    };
    const Case cases[] = {
        {GVDebugConfigArgMcc, false, 0},            // a string is not a number
        {GVDebugConfigArgDebugLevel, true, 2},      // 2.7 reads as 2
        {kGVProtobufLoggingEnabledKey, true, 1},    // a boolean number
        {GVDebugConfigArgAccessoryState, true, -4}, // any non-zero number is true
        {GVDebugConfigArgIsoCountry, false, 0},     // absent
    };
    for (const Case &c : cases) {
        EXPECT_EQ(settings.boolForKey(c.key), c.asBool) << c.key;
        EXPECT_EQ(settings.integerForKey(c.key), c.asInteger) << c.key;
    }
    // objectForKey filters by kind and does not convert: the entry 2.7 comes back empty when asked
    // for as a String, although integerForKey turned the same entry into 2.
    EXPECT_EQ(settings.objectForKey(GVDebugConfigArgMcc, Value::Kind::String), Value("310"));
    EXPECT_FALSE(settings.objectForKey(GVDebugConfigArgDebugLevel, Value::Kind::String));
    EXPECT_EQ(settings.objectForKey(GVDebugConfigArgDebugLevel, Value::Kind::Double), Value(2.7));
    EXPECT_FALSE(settings.objectForKey(GVDebugConfigArgIsoCountry, Value::Kind::String));
    // Repeated calls must give equal results, so callers share one store. The cases above ran on a
    // local instance instead.
    EXPECT_EQ(GVGlobalDebugSettings::sharedSettings(), GVGlobalDebugSettings::sharedSettings());
}

// Counts the callbacks of a key and whether each ran on the subscriber's queue.
struct Subscriber {
    explicit Subscriber(const std::shared_ptr<GVGlobalDebugSettings> &settings, bool withQueue = true)
        : queue(withQueue ? DispatchQueue::create("test.subscriber") : nullptr),
          observer(GVSettingsObserver::create(settings, queue)) {}
    // The returned callback captures this, so the Subscriber must stay alive and in place for as
    // long as its observer can call back. The expected key is copied into the callback.
    GVSettingsObserving::Callback counting(const std::string &expectedKey) {
        return [this, expectedKey](const std::string &key) {
            EXPECT_EQ(key, expectedKey);
            // Without a queue there is nothing to compare with, so the flag is simply true. It is
            // stored before calls is raised, so a reader that sees the new count also sees the
            // flag for that call.
            onQueue = !queue || queue->isCurrent();
            ++calls;
        };
    }
    // Declared before observer because members are initialised in declaration order and the
    // constructor passes queue to the observer. Swapping the two would hand over a pointer that is
    // not yet constructed.
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<GVSettingsObserver> observer;
    // Atomic because callbacks raise it on the subscriber's queue while the test thread reads it.
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
};

TEST(GVSettingsObserver, AWriteRunsEachSubscribersCallbackOnceOnItsQueueBeforeReturning) {
    auto settings = std::make_shared<GVGlobalDebugSettings>();
    Subscriber chip(settings), regulatory(settings), other(settings);
    chip.observer->startObserving(GVDebugConfigArgDebugLevel, false, chip.counting(GVDebugConfigArgDebugLevel));
    regulatory.observer->startObserving(GVDebugConfigArgDebugLevel, false,
                                        regulatory.counting(GVDebugConfigArgDebugLevel));
    other.observer->startObserving(GVDebugConfigArgMcc, false, other.counting(GVDebugConfigArgMcc));

    // Starts at a value that is never stored here, so the 2 expected below can only come from a
    // read made inside the callback.
    int64_t readInCallback = -1;
    auto reader = GVSettingsObserver::create(settings, nullptr);
    reader->startObserving(GVDebugConfigArgDebugLevel, false,
                           [&](const std::string &key) { readInCallback = settings->integerForKey(key); });

    settings->setObject(Value(2), GVDebugConfigArgDebugLevel);
    EXPECT_EQ(chip.calls, 1);
    EXPECT_EQ(regulatory.calls, 1);
    EXPECT_TRUE(chip.onQueue);
    EXPECT_TRUE(regulatory.onQueue);
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(readInCallback, 2); // the store's lock is not held while callbacks run

    settings->setObject(Value(2), GVDebugConfigArgDebugLevel); // the same value notifies again
    EXPECT_EQ(chip.calls, 2);
    settings->removeObjectForKey(GVDebugConfigArgDebugLevel); // removing notifies nobody
    EXPECT_EQ(chip.calls, 2);
    // The last stored value was 2, so reading 0 shows that the removal took effect even though no
    // callback ran.
    EXPECT_EQ(settings->integerForKey(GVDebugConfigArgDebugLevel), 0);
}

TEST(GVSettingsObserver, TheImmediateCallIsPostedToTheQueueOrMadeAtOnceWithoutOne) {
    auto settings = std::make_shared<GVGlobalDebugSettings>();
    Subscriber queued(settings);
    platform::Semaphore gate(0);
    // Parks the queue on the semaphore, so the immediate call posted behind this block cannot run
    // before the signal. Without the gate the queue might finish that call before the check for 0.
    queued.queue->async([&] { gate.wait(); });
    queued.observer->startObserving(GVDebugConfigArgMcc, true, queued.counting(GVDebugConfigArgMcc));
    EXPECT_EQ(queued.calls, 0); // returned while the queue was held: the call is asynchronous
    gate.signal();
    // An empty block works as a barrier: it is queued behind the immediate call, so sync returns
    // only once that call is over.
    queued.queue->sync([] {});
    EXPECT_EQ(queued.calls, 1);
    EXPECT_TRUE(queued.onQueue);

    Subscriber direct(settings, false);
    // The key has not been written in this test, so the immediate call does not depend on a stored
    // value.
    direct.observer->startObserving(GVDebugConfigArgMcc, true, direct.counting(GVDebugConfigArgMcc));
    EXPECT_EQ(direct.calls, 1);
}

TEST(GVSettingsObserver, SubscriptionsPerKeyAreReplacedStoppedOrRefused) {
    auto settings = std::make_shared<GVGlobalDebugSettings>();
    auto observer = GVSettingsObserver::create(settings, nullptr);
    std::vector<std::string> seen;
    // The callback outlives this call, so name is copied into it, while seen is held by reference
    // so that every callback appends to the same list.
    auto tag = [&](std::string name) {
        return [&seen, name](const std::string &key) { seen.push_back(name + ":" + key); };
    };

    platform::log::CaptureSink capture;
    observer->startObserving(GVDebugConfigArgMcc, false, nullptr);
    observer->startObserving("", false, tag("empty"));
    // Both refused calls, one without a callback and one with an empty key, log the same message,
    // hence two.
    EXPECT_EQ(capture.count("Failed to observe default. defaultName or callback is nil"), 2u);
    settings->setObject(Value("1"), GVDebugConfigArgMcc);
    EXPECT_TRUE(seen.empty());

    observer->startObserving(GVDebugConfigArgMcc, false, tag("first"));
    observer->startObserving(GVDebugConfigArgMcc, false, tag("second")); // replaces, observed once
    observer->startObserving(GVDebugConfigArgAccessoryState, false, tag("accessory"));
    settings->setObject(Value("2"), GVDebugConfigArgMcc);
    settings->setObject(Value(1), GVDebugConfigArgAccessoryState);
    // Had the replaced subscription stayed registered, the single write to the first key would
    // have left more than one entry for it.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"second:GVDebugConfigArgMcc", "accessory:GVDebugConfigArgAccessoryState"}));

    observer->stopObserving(GVDebugConfigArgMcc);
    observer->stopObserving(GVDebugConfigArgIsoCountry); // never observed: left alone
    settings->setObject(Value("3"), GVDebugConfigArgMcc);
    EXPECT_EQ(seen.size(), 2u);

    // A released observer is simply not notified.
    observer.reset();
    // The accessory subscription was still active when the observer was released, so the unchanged
    // count of 2 is due to the release and not to stopObserving.
    settings->setObject(Value(0), GVDebugConfigArgAccessoryState);
    EXPECT_EQ(seen.size(), 2u);
}

// Any observable object will do; this one records registrations.
class RecordingObservable : public platform::ObservableObject {
public:
    void addObserver(const std::shared_ptr<platform::PropertyObserver> &observer, const std::string &key) override {
        // Recorded before forwarding, so the list shows each request, including a removal for a
        // key that was not added.
        events.push_back("add " + key);
        fObservers.add(observer, key);
    }
    void removeObserver(const platform::PropertyObserver *observer, const std::string &key) override {
        events.push_back("remove " + key);
        fObservers.remove(observer, key);
    }
    // Notifies without storing anything, so a test can trigger a change for a key that has no
    // value behind it.
    void change(const std::string &key) { fObservers.notify(key, *this); }
    std::vector<std::string> events;

private:
    platform::PropertyObservers fObservers;
};

TEST(GVSettingsObserver, ANotificationWithoutASubscriptionIsLoggedAndEndsThatObservation) {
    auto peripheral = std::make_shared<RecordingObservable>();
    auto observer = GVSettingsObserver::create(peripheral, nullptr);
    int calls = 0;
    observer->startObserving("advertisingAddress", false, [&](const std::string &) { ++calls; });
    peripheral->change("advertisingAddress");
    EXPECT_EQ(calls, 1);

    platform::log::CaptureSink capture;
    // Calling the handler directly imitates a notification for a key without a callback. The
    // observer answers by asking for removal of that key alone, so the advertisingAddress
    // registration is still there to be stopped afterwards.
    observer->observeValueForKeyPath("unsubscribed", *peripheral);
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "No subscription for user default change: unsubscribed"));
    EXPECT_EQ(peripheral->events, (std::vector<std::string>{"add advertisingAddress", "remove unsubscribed"}));
    observer->stopObserving("advertisingAddress");
    EXPECT_EQ(peripheral->events.back(), "remove advertisingAddress");
    EXPECT_EQ(observer->settings(), peripheral);
}

} // namespace

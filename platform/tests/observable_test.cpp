/*
 * Exercises PropertyObservers through a Subject that forwards registration, removal and changes to
 * it, and a Watcher that records the keys it hears. The tests register watchers, change a key and
 * compare the recorded keys. A Watcher can also run a callback from inside the notification, which
 * lets a test alter the registrations while notify is still running.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/observable.h"

namespace {

using namespace platform;

class Subject : public ObservableObject {
public:
    void addObserver(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) override {
        observers.add(observer, key);
    }
    void removeObserver(const PropertyObserver *observer, const std::string &key) override {
        observers.remove(observer, key);
    }
    void change(const std::string &key) { observers.notify(key, *this); }
    PropertyObservers observers;
};

class Watcher : public PropertyObserver {
public:
    void observeValueForKeyPath(const std::string &key, const ObservableObject &object) override {
        seen.push_back(key);
        if (onNotify) {
            onNotify(object);
        }
    }
    std::vector<std::string> seen;
    std::function<void(const ObservableObject &)> onNotify;
};

TEST(PropertyObservers, EachRegistrationOfTheKeyHearsEachChange) {
    Subject subject;
    auto a = std::make_shared<Watcher>();
    auto b = std::make_shared<Watcher>();
    subject.addObserver(a, "x");
    subject.addObserver(a, "x");
    subject.addObserver(b, "y");
    subject.change("x");
    subject.change("y");
    subject.change("z");
    EXPECT_EQ(a->seen, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(b->seen, std::vector<std::string>{"y"});

    subject.removeObserver(a.get(), "x");
    subject.change("x");
    // Two calls came from the first change and one from the registration that is left: removing
    // takes away one registration at a time.
    EXPECT_EQ(a->seen.size(), 3u);
    subject.removeObserver(a.get(), "x");
    subject.removeObserver(a.get(), "x"); // nothing left: left alone
    subject.change("x");
    EXPECT_EQ(a->seen.size(), 3u);
}

TEST(PropertyObservers, GoneObserversAreSkippedAndObserversMayUnregisterWhileNotified) {
    Subject subject;
    auto gone = std::make_shared<Watcher>();
    subject.addObserver(gone, "x");
    // Drops the test's reference without unregistering, so notify meets an entry whose watcher has
    // ended.
    gone.reset();
    auto self = std::make_shared<Watcher>();
    self->onNotify = [&](const ObservableObject &) { subject.removeObserver(self.get(), "x"); };
    subject.addObserver(self, "x");
    subject.change("x");
    subject.change("x");
    // The second change finds no registration left.
    EXPECT_EQ(self->seen.size(), 1u);
}

} // namespace

/*
 * Stands in for the peripheral manager and the ranging client, letting a test change the
 * advertising address, script answers to enable requests and announce state changes. Ranging
 * replies and delegate calls go through the queue given at construction, not straight back to the
 * caller. The mutexes are released before observers are notified or blocks are queued, so those
 * can call back into the fakes.
 */
#include "platform/testing/fake_bluetooth.h"

#include <algorithm>
#include <utility>

namespace platform::testing {

std::optional<Data> FakePeripheralManager::advertisingAddress() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fAddress;
}

void FakePeripheralManager::addObserver(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Keys are kept beside the real observer list purely for counting, one entry per
        // registration, whoever the observer is.
        fKeys.push_back(key);
    }
    fObservers.add(observer, key);
}

void FakePeripheralManager::removeObserver(const PropertyObserver *observer, const std::string &key) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = std::find(fKeys.begin(), fKeys.end(), key);
        if (it != fKeys.end()) {
            // Erases a single entry: after two registrations under one key, one removal leaves a
            // count of 1.
            fKeys.erase(it);
        }
    }
    fObservers.remove(observer, key);
}

size_t FakePeripheralManager::observerCount(const std::string &key) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return static_cast<size_t>(std::count(fKeys.begin(), fKeys.end(), key));
}

void FakePeripheralManager::setAddress(std::optional<Data> address) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAddress = std::move(address);
}

void FakePeripheralManager::rollAddress(std::optional<Data> address) {
    // The address must be stored before the notification, so that an observer reading
    // advertisingAddress() gets the new one.
    setAddress(std::move(address));
    fObservers.notify(bluetooth::kAdvertisingAddressKey, *this);
}

FakeRanging::FakeRanging(std::weak_ptr<bluetooth::KSRangingDelegate> delegate, std::shared_ptr<DispatchQueue> queue)
    : fDelegate(std::move(delegate)), fQueue(std::move(queue)) {}

void FakeRanging::enableRanging(bool enable, Completion completion) {
    std::optional<ErrorValue> answer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.push_back(enable);
        if (!fAnswers.empty()) {
            // Scripted answers are used up in order, one per request. An empty optional in the
            // script means success, as does an exhausted script. With an error and then an empty
            // answer scripted, the first enable(true) leaves ranging off and the second turns it
            // on.
            answer = std::move(fAnswers.front());
            fAnswers.pop_front();
        }
        if (!answer) {
            fEnabled = enable;
        }
    }
    fQueue->async([completion = std::move(completion), answer] {
        if (completion) {
            completion(answer);
        }
    });
}

void FakeRanging::isRangingEnabled(EnabledReply reply) {
    const bool enabled = isEnabled();
    fQueue->async([reply = std::move(reply), enabled] {
        if (reply) {
            reply(enabled, std::nullopt);
        }
    });
}

void FakeRanging::changeState(int state) {
    fState = state;
    // Both pointers are weak, so a queued update neither extends a lifetime nor reaches a delegate
    // that is gone. weak_from_this() needs the object to be owned by a shared_ptr, as factory()
    // arranges.
    fQueue->async([weak = weak_from_this(), delegate = fDelegate] {
        auto self = weak.lock();
        auto d = delegate.lock();
        if (self && d) {
            d->rangingDidUpdateState(*self);
        }
    });
}

void FakeRanging::scriptEnable(std::optional<ErrorValue> answer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAnswers.push_back(std::move(answer));
}

std::vector<bool> FakeRanging::enableRequests() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fRequests;
}

bool FakeRanging::isEnabled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnabled;
}

bluetooth::RangingFactory FakeRangingFactory::factory() {
    // The returned function captures this, so the factory object must outlive it. Each call
    // replaces the client that last() returns.
    return [this](std::weak_ptr<bluetooth::KSRangingDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
        auto made = std::make_shared<FakeRanging>(std::move(delegate), std::move(queue));
        std::lock_guard<std::mutex> lock(mutex);
        client = made;
        return made;
    };
}

std::shared_ptr<FakeRanging> FakeRangingFactory::last() const {
    std::lock_guard<std::mutex> lock(mutex);
    return client;
}

} // namespace platform::testing

/*
 * Simulates the first unlock after boot and calls the registered observers on a separate thread.
 * One mutex guards the data and a second, recursive one spans a whole delivery; where both are
 * needed, the delivery lock is taken first.
 */
#include "platform/testing/fake_keybag.h"

#include <thread>
#include <vector>

namespace platform::testing {

bool FakeKeyBag::unlockedSinceBoot() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fUnlocked;
}

uint64_t FakeKeyBag::addFirstUnlockObserver(Callback callback) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fRefuses) {
        // Zero stands for refusal, so it is not a usable token.
        return 0;
    }
    const uint64_t token = fNextToken++;
    fObservers.emplace(token, std::move(callback));
    return token;
}

void FakeKeyBag::removeObserver(uint64_t token) {
    // Waits for a running delivery, so no callback is in progress once a removal from another
    // thread returns. Recursion lets a callback remove itself.
    std::lock_guard<std::recursive_mutex> delivery(fDelivery);
    std::lock_guard<std::mutex> lock(fMutex);
    fObservers.erase(token);
}

void FakeKeyBag::setRefusesObservation(bool refuses) {
    std::lock_guard<std::mutex> lock(fMutex);
    fRefuses = refuses;
}

void FakeKeyBag::unlock() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fUnlocked = true;
    }
    // Joining means the callbacks have finished when unlock() returns. Calling unlock() from a
    // callback would deadlock, since the new thread needs the delivery lock.
    std::thread([this] {
        std::lock_guard<std::recursive_mutex> delivery(fDelivery);
        std::vector<Callback> callbacks;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            for (const auto &[token, callback] : fObservers) {
                callbacks.push_back(callback);
            }
        }
        for (const Callback &callback : callbacks) {
            callback();
        }
    }).join();
}

size_t FakeKeyBag::observerCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fObservers.size();
}

} // namespace platform::testing

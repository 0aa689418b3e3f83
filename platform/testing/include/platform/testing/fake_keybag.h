// A key bag that starts locked (or unlocked) and that a test unlocks, which notifies its
// observers from a thread of its own, as the platform does. It can refuse observation.
#pragma once

#include <map>
#include <mutex>

#include "platform/keybag.h"

namespace platform::testing {

class FakeKeyBag : public platform::KeyBag {
public:
    explicit FakeKeyBag(bool unlocked = false) : fUnlocked(unlocked) {}

    bool unlockedSinceBoot() override;
    uint64_t addFirstUnlockObserver(Callback callback) override;
    void removeObserver(uint64_t token) override;

    void setRefusesObservation(bool refuses);
    // Marks the device unlocked and calls every observer on another thread; returns once they ran.
    void unlock();
    size_t observerCount() const;

private:
    mutable std::mutex fMutex;
    // Held while observers run, so that removeObserver waits for a call under way.
    std::recursive_mutex fDelivery;
    bool fUnlocked;
    bool fRefuses = false;
    std::map<uint64_t, Callback> fObservers;
    uint64_t fNextToken = 1;
};

} // namespace platform::testing

// The device's key bag: whether the user has unlocked the device since it booted, and the system
// notification of that first unlock, which arrives on a platform thread. Linux has no such lock:
// its key bag counts as unlocked since boot and never notifies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

inline constexpr const char *kFirstUnlockNotification = "com.quenta.mobile.varda.first_unlock";

class KeyBag {
public:
    using Callback = std::function<void()>;

    virtual ~KeyBag() = default;

    // The process's key bag.
    static std::shared_ptr<KeyBag> system();

    virtual bool unlockedSinceBoot() = 0;
    // Observes kFirstUnlockNotification; the callback runs on a platform thread, also while the
    // process is busy elsewhere. A token for removeObserver, 0 when refused.
    virtual uint64_t addFirstUnlockObserver(Callback callback) = 0;
    // Once it returns, the callback is not called again.
    virtual void removeObserver(uint64_t token) = 0;
};

} // namespace platform

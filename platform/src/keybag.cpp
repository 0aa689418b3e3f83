#include "platform/keybag.h"

#include <atomic>

namespace platform {
namespace {

class UnlockedKeyBag final : public KeyBag {
public:
    bool unlockedSinceBoot() override { return true; }
    // Registered, and never called: the device is never locked.
    uint64_t addFirstUnlockObserver(Callback) override { return fNextToken++; }
    void removeObserver(uint64_t) override {}

private:
    std::atomic<uint64_t> fNextToken{1};
};

} // namespace

std::shared_ptr<KeyBag> KeyBag::system() {
    // Never destroyed: a thread still running at exit may ask.
    static const auto *keyBag = new std::shared_ptr<KeyBag>(std::make_shared<UnlockedKeyBag>());
    return *keyBag;
}

} // namespace platform

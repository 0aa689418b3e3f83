// Bluetooth for tests: a peripheral manager whose state and address the test sets (a roll
// notifies the address's observers on the test's thread), and a ranging client whose state
// changes and enable answers the test scripts. Replies and delegate calls run on the client's
// queue, as the platform's do.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth.h"

namespace platform::testing {

class FakePeripheralManager : public bluetooth::PeripheralManager {
public:
    int state() const override { return fState; }
    std::optional<Data> advertisingAddress() const override;
    void addObserver(const std::shared_ptr<PropertyObserver> &observer, const std::string &key) override;
    void removeObserver(const PropertyObserver *observer, const std::string &key) override;

    void setState(int state) { fState = state; }
    void setAddress(std::optional<Data> address);
    // Sets the address and notifies its observers on the calling thread.
    void rollAddress(std::optional<Data> address);
    // Registrations for the key still held.
    size_t observerCount(const std::string &key) const;

private:
    std::atomic<int> fState{bluetooth::kManagerStatePoweredOn};
    mutable std::mutex fMutex;
    std::optional<Data> fAddress;
    std::vector<std::string> fKeys; // one entry per registration
    PropertyObservers fObservers;
};

class FakeRanging : public bluetooth::KSRanging, public std::enable_shared_from_this<FakeRanging> {
public:
    FakeRanging(std::weak_ptr<bluetooth::KSRangingDelegate> delegate, std::shared_ptr<DispatchQueue> queue);

    int state() const override { return fState; }
    void enableRanging(bool enable, Completion completion) override;
    void isRangingEnabled(EnabledReply reply) override;

    // Sets the state and tells the delegate on the queue.
    void changeState(int state);
    // The answer to each coming enable request, in order; without one an enable succeeds.
    void scriptEnable(std::optional<ErrorValue> answer);
    // The flags of the enable requests so far.
    std::vector<bool> enableRequests() const;
    bool isEnabled() const;

private:
    const std::weak_ptr<bluetooth::KSRangingDelegate> fDelegate;
    const std::shared_ptr<DispatchQueue> fQueue;
    std::atomic<int> fState{bluetooth::kRangingStateUnknown};
    mutable std::mutex fMutex;
    std::deque<std::optional<ErrorValue>> fAnswers;
    std::vector<bool> fRequests;
    bool fEnabled = false;
};

// A factory that makes FakeRanging clients and keeps the last one for the test.
struct FakeRangingFactory {
    bluetooth::RangingFactory factory();
    std::shared_ptr<FakeRanging> last() const;

    mutable std::mutex mutex;
    std::shared_ptr<FakeRanging> client;
};

} // namespace platform::testing

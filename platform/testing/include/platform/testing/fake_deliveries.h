// What the fakes of asynchronous platform services share: how a call's completion is delivered
// (now, after a delay, never, or held until the test lets it go), a count of the completions
// that ran, and a wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

namespace platform::testing {

enum class Delivery {
    Answer, // on the queue, after the delay
    Silent, // never
    Held,   // when the test calls deliverHeld()
};

class FakeDeliveries {
public:
    static constexpr std::chrono::seconds kBound{5};

    // Runs `completion` as `delivery` says, on the queue; counts it once it has run.
    void deliver(Delivery delivery, Nanoseconds delay, const std::shared_ptr<ConcurrentExecutor> &queue,
                 std::function<void()> completion);
    // Sends every held completion to its queue; how many there were.
    size_t deliverHeld();
    size_t completed() const;
    // False when fewer than `n` completions ran within the bound.
    bool waitCompleted(size_t n) const;

private:
    struct Held {
        std::shared_ptr<ConcurrentExecutor> queue;
        std::function<void()> completion;
    };
    std::function<void()> counted(std::function<void()> completion);

    struct Counter {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        size_t completed = 0;
    };
    std::shared_ptr<Counter> fCounter = std::make_shared<Counter>();
    std::mutex fMutex;
    std::vector<Held> fHeld;
};

} // namespace platform::testing

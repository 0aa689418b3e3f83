/*
 * Decides whether and when a completion runs: after a delay, not at all, or once the test releases
 * it. Completions that run are counted in shared state, on which a test can wait. Two separate
 * mutexes guard the held list and the counter.
 */
#include "platform/testing/fake_deliveries.h"

#include "platform/dispatch_group.h"

namespace platform::testing {

std::function<void()> FakeDeliveries::counted(std::function<void()> completion) {
    // The counter outlives the fake: a completion may run after the test released it.
    return [counter = fCounter, completion = std::move(completion)] {
        // Runs before the count rises and outside the lock, so a waiter that sees the new count
        // knows this completion has returned.
        completion();
        std::lock_guard<std::mutex> lock(counter->mutex);
        ++counter->completed;
        counter->changed.notify_all();
    };
}

void FakeDeliveries::deliver(Delivery delivery, Nanoseconds delay, const std::shared_ptr<ConcurrentExecutor> &queue,
                             std::function<void()> completion) {
    switch (delivery) {
    case Delivery::Answer:
        dispatchAfter(delay, queue, counted(std::move(completion)));
        break;
    case Delivery::Silent:
        break;
    // The delay is ignored here; release depends on deliverHeld() alone.
    case Delivery::Held: {
        std::lock_guard<std::mutex> lock(fMutex);
        fHeld.push_back({queue, counted(std::move(completion))});
        break;
    }
    }
}

size_t FakeDeliveries::deliverHeld() {
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Swapping empties the list under the lock, so a completion held during the release waits
        // for the next call.
        held.swap(fHeld);
    }
    for (Held &h : held) {
        h.queue->async(std::move(h.completion));
    }
    return held.size();
}

size_t FakeDeliveries::completed() const {
    std::lock_guard<std::mutex> lock(fCounter->mutex);
    return fCounter->completed;
}

bool FakeDeliveries::waitCompleted(size_t n) const {
    std::unique_lock<std::mutex> lock(fCounter->mutex);
    // The count is a running total, not one from the start of this call; false means kBound passed
    // first.
    return fCounter->changed.wait_for(lock, kBound, [&] { return fCounter->completed >= n; });
}

} // namespace platform::testing

/*
 * Counts the users inside a group and lets threads wait until none is left; a separate function
 * runs a block on an executor after a delay. enter and leave change the count under the mutex, and
 * the leave that brings it to zero wakes all waiters. Each enter needs one later leave.
 */
#include "platform/dispatch_group.h"

#include "platform/assert.h"
#include "platform/log.h"

namespace platform {

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fInside;
}

void DispatchGroup::leave() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fInside == 0) {
        log::platformChannel().fault("DispatchGroup: leave without enter");
        OSTRAND_ASSERT(fInside > 0);
    }
    if (--fInside == 0) {
        fEmpty.notify_all();
    }
}

void DispatchGroup::wait() {
    std::unique_lock<std::mutex> lock(fMutex);
    fEmpty.wait(lock, [this] { return fInside == 0; });
}

bool DispatchGroup::waitFor(Nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    std::unique_lock<std::mutex> lock(fMutex);
    // Adding a huge timeout to now would overflow the clock, so such a wait has no deadline.
    if (timeout >= Clock::time_point::max() - now) {
        fEmpty.wait(lock, [this] { return fInside == 0; });
        return true;
    }
    // A negative timeout counts as zero and just tests the count.
    const auto deadline = now + std::chrono::duration_cast<Clock::duration>(std::max(timeout, Nanoseconds::zero()));
    return fEmpty.wait_until(lock, deadline, [this] { return fInside == 0; });
}

void dispatchAfter(Nanoseconds delay, const std::shared_ptr<ConcurrentExecutor> &executor, Block block) {
    if (delay <= Nanoseconds::zero()) {
        executor->async(std::move(block));
        return;
    }
    // Never destroyed: a delivery may still be pending at exit.
    static auto *timing =
        new std::shared_ptr<DispatchQueue>(DispatchQueue::create("com.quenta.ostrand.platform.after"));
    (*timing)->after(delay, [executor, block = std::move(block)]() mutable { executor->async(std::move(block)); });
}

} // namespace platform

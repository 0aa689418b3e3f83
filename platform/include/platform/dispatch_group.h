// A wait group: each piece of work enters before it is submitted and leaves when it is done; a
// waiter blocks until nothing is inside, or until its timeout.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dispatch.h"

namespace platform {

class DispatchGroup {
public:
    void enter();
    // A leave without its enter is a programming error: logged at fault level, and it aborts.
    void leave();
    void wait();
    // False when work was still inside once the timeout passed.
    bool waitFor(Nanoseconds timeout);

private:
    std::mutex fMutex;
    std::condition_variable fEmpty;
    long fInside = 0;
};

// Runs the block on the executor once the delay has passed. The delay is timed on one
// process-wide queue, so no thread of the executor sleeps through it.
void dispatchAfter(Nanoseconds delay, const std::shared_ptr<ConcurrentExecutor> &executor, Block block);

} // namespace platform

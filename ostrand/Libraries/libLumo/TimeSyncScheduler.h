// Samples the chip clock against the host's continuous clock on a thread of its own, at an
// interval; idle until an interval of 1 ms or more is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "LumoCommandInterface.h"
#include "TimeSync.h"

namespace Lumo {

class TimeSyncScheduler {
public:
    using Callback = std::function<void(const TimeSync &)>;

    // The command interface is not owned and must outlive the scheduler.
    TimeSyncScheduler(LumoCommandInterface *commandInterface, Callback callback, int logLevel);
    // Stops the thread, waiting for its current sleep to end.
    ~TimeSyncScheduler();
    TimeSyncScheduler(const TimeSyncScheduler &) = delete;
    TimeSyncScheduler &operator=(const TimeSyncScheduler &) = delete;

    // Below 1 stops sampling (blocking for up to one interval); 1 or more starts or retimes it.
    // Throws std::system_error when the thread cannot be created.
    void setInterval(int64_t milliseconds);

private:
    void run();

    std::atomic<int64_t> fInterval{0};
    LumoCommandInterface *fCommandInterface;
    Callback fCallback;
    [[maybe_unused]] int fLogLevel; // kept for the owner; sampling does not consult it
    std::thread fThread;
    std::atomic<bool> fRunning{false};
};

} // namespace Lumo

// Timers made through a factory, so that code that arms timeouts can be driven by a test's manual
// clock. The process's factory makes dispatch timers; a test installs its own.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace platform {

// A timer on a queue, as DispatchTimer: created suspended and without a schedule, its handler
// runs on the queue, and once cancelled it never fires again.
class Timer {
public:
    // A start that never comes.
    static constexpr Nanoseconds kForever = Nanoseconds::max();

    virtual ~Timer() = default;
    virtual void setHandler(Block handler) = 0;
    // First fire `start` from now, then every `interval` (zero: once). Replaces an earlier schedule.
    virtual void schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) = 0;
    virtual void resume() = 0;
    virtual void suspend() = 0;
    virtual void cancel() = 0;
};

class TimerFactory {
public:
    virtual ~TimerFactory() = default;
    // Null when no timer can be made.
    virtual std::shared_ptr<Timer> createTimer(const std::shared_ptr<DispatchQueue> &queue) = 0;
};

// The process's factory: dispatch timers, unless a test installed another.
std::shared_ptr<TimerFactory> timerFactory();
// Null restores the dispatch timers.
void setTimerFactory(std::shared_ptr<TimerFactory> factory);

} // namespace platform

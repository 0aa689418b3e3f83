// The timer sources the chip controller runs on its queue. By default they are the platform's
// dispatch timers; tests hand the controller timers they fire themselves.
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch.h"

class GVLumoTimer {
public:
    virtual ~GVLumoTimer() = default;
    // The handler runs on the timer's queue.
    virtual void setHandler(platform::Block handler) = 0;
    // First fire `start` from now, then every `interval` (platform::DispatchTimer::kNoRepeat:
    // once), at most `leeway` late.
    virtual void schedule(platform::Nanoseconds start, platform::Nanoseconds interval,
                          platform::Nanoseconds leeway) = 0;
    virtual void resume() = 0;
    // Once cancelled it never fires again.
    virtual void cancel() = 0;
};

// Makes a suspended timer on the queue; null when none can be made.
using GVLumoTimerSource = std::function<std::shared_ptr<GVLumoTimer>(const std::shared_ptr<platform::DispatchQueue> &)>;

// Timers of platform::DispatchTimer.
GVLumoTimerSource platformTimerSource();

/*
 * Timers for tests that run by a fake clock: handlers wait until the test calls advance, which
 * moves the clock from one due deadline to the next and runs each due handler before going on.
 * createTimer hands out a ManualTimer and keeps a weak entry to the same State; the timer's calls
 * write that State, while advance and pending read it, under the factory's one mutex.
 * ScopedManualTime installs a clock and a factory built on it for the length of a scope.
 */
#include "platform/testing/manual_timers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::testing {

struct ManualTimers::State {
    std::weak_ptr<platform::DispatchQueue> queue;
    platform::Block handler;
    bool armed = false;
    bool cancelled = false;
    int suspendCount = 1;  // created suspended, as a dispatch timer
    uint64_t deadline = 0; // continuous ticks
    // Zero makes the timer fire once.
    uint64_t interval = 0;
    // Order of arming, taken from fArmSerial; it settles which of two equal deadlines goes first.
    uint64_t serial = 0;
};

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // The test comes before the sum because the sum would wrap: with a five below the maximum and
    // b = 10, 10 > 5 gives the maximum.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Zero and negative spans become 0, so such a start is due at once and such an interval means one
// shot; casting a negative count would give a huge one.
uint64_t ticksOf(platform::Nanoseconds n) { return n.count() <= 0 ? 0 : static_cast<uint64_t>(n.count()); }

} // namespace

class ManualTimer final : public platform::Timer {
public:
    ManualTimer(std::shared_ptr<ManualTimers> owner, std::shared_ptr<ManualTimers::State> state)
        : fOwner(std::move(owner)), fState(std::move(state)) {}
    ~ManualTimer() override { cancel(); }

    void setHandler(platform::Block handler) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        fState->handler = std::move(handler);
    }
    void schedule(platform::Nanoseconds start, platform::Nanoseconds interval, platform::Nanoseconds) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        if (fState->cancelled) {
            return;
        }
        fState->interval = ticksOf(interval);
        if (start == kForever) {
            fState->armed = false;
            return;
        }
        fState->armed = true;
        // The deadline is absolute and runs on while the timer is suspended, so one that comes due
        // meanwhile fires in the first advance after resume.
        fState->deadline = saturatingAdd(fOwner->fClock->continuousTicks(), ticksOf(start));
        fState->serial = ++fOwner->fArmSerial;
    }
    void resume() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        // Surplus resumes stop at zero, so they can't offset a later suspend.
        if (fState->suspendCount > 0) {
            --fState->suspendCount;
        }
    }
    void suspend() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        ++fState->suspendCount;
    }
    void cancel() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        fState->cancelled = true;
        fState->armed = false;
        fState->handler = nullptr;
    }

private:
    std::shared_ptr<ManualTimers> fOwner;
    std::shared_ptr<ManualTimers::State> fState;
};

ManualTimers::ManualTimers(std::shared_ptr<FakeClockSource> clock) : fClock(std::move(clock)) {}

std::shared_ptr<ManualTimers> ManualTimers::install(std::shared_ptr<FakeClockSource> clock) {
    auto timers = std::make_shared<ManualTimers>(std::move(clock));
    platform::setTimerFactory(timers);
    return timers;
}

std::shared_ptr<platform::Timer> ManualTimers::createTimer(const std::shared_ptr<platform::DispatchQueue> &queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fCreateFails || !queue) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->queue = queue;
    fTimers.push_back(state);
    // The timer owns the state and the factory, and the factory's list holds the state weakly, so
    // there is no ownership cycle. shared_from_this needs a factory that is itself held by a
    // shared_ptr.
    return std::make_shared<ManualTimer>(shared_from_this(), state);
}

void ManualTimers::advance(double seconds) {
    // The end is fixed before any handler runs; 1.5 seconds is 1,500,000,000 ticks from now.
    const uint64_t target =
        saturatingAdd(fClock->continuousTicks(), static_cast<uint64_t>(std::llround(seconds * 1e9)));
    for (;;) {
        platform::Block handler;
        std::shared_ptr<platform::DispatchQueue> queue;
        {
            // The lock covers choosing and re-arming only. Handlers run without it because they
            // may call schedule or cancel, which take the same mutex.
            std::lock_guard<std::mutex> lock(fMutex);
            std::shared_ptr<State> due;
            for (const auto &weak : fTimers) {
                auto s = weak.lock();
                if (!s || !s->armed || s->cancelled || s->suspendCount > 0 || s->deadline > target) {
                    continue;
                }
                // Earliest deadline first, then earliest armed. With periods of 2 s (A) and 3 s
                // (B), advance(6) runs A, B, A, then at 6 s B before A, since B was re-armed at 3
                // s and A at 4 s.
                if (!due || s->deadline < due->deadline || (s->deadline == due->deadline && s->serial < due->serial)) {
                    due = s;
                }
            }
            if (!due) {
                break;
            }
            const uint64_t now = fClock->continuousTicks();
            if (due->deadline > now) {
                fClock->advance(due->deadline - now);
            }
            // Re-arming comes before the handler runs, so a schedule or cancel made inside the
            // handler has the last word.
            if (due->interval > 0) {
                due->deadline = saturatingAdd(due->deadline, due->interval);
                due->serial = ++fArmSerial;
            } else {
                due->armed = false;
            }
            handler = due->handler;
            queue = due->queue.lock();
        }
        if (!handler || !queue) {
            continue;
        }
        // A caller already on the timer's queue runs the handler in place instead of waiting on
        // its own queue.
        if (queue->isCurrent()) {
            handler();
        } else {
            queue->sync(handler);
        }
    }
    const uint64_t now = fClock->continuousTicks();
    // A handler may have moved the clock itself, so the remainder is worked out afresh and never
    // goes backwards.
    if (target > now) {
        fClock->advance(target - now);
    }
}

std::vector<double> ManualTimers::pending() const {
    std::lock_guard<std::mutex> lock(fMutex);
    const uint64_t now = fClock->continuousTicks();
    std::vector<double> out;
    for (const auto &weak : fTimers) {
        auto s = weak.lock();
        if (s && s->armed && !s->cancelled && s->suspendCount == 0) {
            // Overdue timers count as 0 seconds rather than wrapping below zero.
            out.push_back(s->deadline > now ? static_cast<double>(s->deadline - now) / 1e9 : 0.0);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

size_t ManualTimers::createdCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTimers.size();
}

void ManualTimers::setCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCreateFails = fails;
}

// The clock is set before it is installed; 10^12 ticks make now() start at 1000.0.
ScopedManualTime::ScopedManualTime()
    : fClock(std::make_shared<FakeClockSource>()), fTimers(std::make_shared<ManualTimers>(fClock)) {
    // Away from zero, so that "time 0" never passes for a moment.
    fClock->setTicks(1'000'000'000'000, 1'000'000'000'000);
    // Files the test writes get the host's times; wall time stays put unless the test moves it.
    fClock->setWallTime(platform::clock::HostClockSource().wallTime());
    platform::clock::setSource(fClock);
    platform::setTimerFactory(fTimers);
}

ScopedManualTime::~ScopedManualTime() {
    platform::setTimerFactory(nullptr);
    platform::clock::setSource(nullptr);
}

double ScopedManualTime::now() const { return static_cast<double>(fClock->continuousTicks()) / 1e9; }

} // namespace platform::testing

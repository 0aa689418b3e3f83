// Timers that fire only when a test moves time on. Deadlines are on the fake clock's continuous
// ticks; `advance` steps the clock to each due deadline in turn, earliest first (ties in the order
// they were armed), and runs that timer's handler on its queue, waiting for it, so a handler that
// arms another timer within the step sees it fire in the same call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/testing/fake_clock.h"
#include "platform/timers.h"

namespace platform::testing {

class ManualTimers : public platform::TimerFactory, public std::enable_shared_from_this<ManualTimers> {
public:
    explicit ManualTimers(std::shared_ptr<FakeClockSource> clock);
    // Installs itself as the process's timer factory; the destructor of the returned guard
    // restores the dispatch timers.
    static std::shared_ptr<ManualTimers> install(std::shared_ptr<FakeClockSource> clock);

    std::shared_ptr<platform::Timer> createTimer(const std::shared_ptr<platform::DispatchQueue> &queue) override;

    // Moves the clock on by `seconds`, firing what falls due on the way.
    void advance(double seconds);
    // Seconds from now to each armed, resumed timer's next fire, soonest first.
    std::vector<double> pending() const;
    size_t createdCount() const;
    // While set, createTimer answers null.
    void setCreateFails(bool fails);

    struct State;

private:
    std::shared_ptr<FakeClockSource> fClock;
    mutable std::mutex fMutex;
    std::vector<std::weak_ptr<State>> fTimers;
    uint64_t fArmSerial = 0;
    bool fCreateFails = false;
    friend class ManualTimer;
};

// Sets up a fake clock and manual timers for one test, restoring the host's clock and the
// dispatch timers at destruction.
class ScopedManualTime {
public:
    ScopedManualTime();
    ~ScopedManualTime();
    ScopedManualTime(const ScopedManualTime &) = delete;
    ScopedManualTime &operator=(const ScopedManualTime &) = delete;

    FakeClockSource &clock() const { return *fClock; }
    ManualTimers &timers() const { return *fTimers; }
    void advance(double seconds) const { fTimers->advance(seconds); }
    // The fake continuous clock in seconds.
    double now() const;

private:
    std::shared_ptr<FakeClockSource> fClock;
    std::shared_ptr<ManualTimers> fTimers;
};

} // namespace platform::testing

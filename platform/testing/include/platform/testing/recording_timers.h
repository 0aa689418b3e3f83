// Timers that fire only when a test fires them: each records every schedule it was given (start,
// interval and leeway in nanoseconds), its resumptions and suspensions, and runs its handler on
// its queue when fired while resumed. Made suspended, as dispatch timers are.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/timers.h"

namespace platform::testing {

class RecordingTimer : public platform::Timer {
public:
    struct Schedule {
        Nanoseconds start;
        Nanoseconds interval;
        Nanoseconds leeway;
        bool operator==(const Schedule &) const = default;
    };

    explicit RecordingTimer(std::shared_ptr<DispatchQueue> queue) : fQueue(std::move(queue)) {}

    void setHandler(Block handler) override;
    void schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) override;
    void resume() override;
    void suspend() override;
    void cancel() override;

    std::vector<Schedule> schedules() const;
    int resumes() const;
    int suspensions() const;
    // Resumed as often as suspended, counting the suspension it was made with.
    bool running() const;
    bool cancelled() const;
    // Posts the handler to the queue when running, scheduled and not cancelled; false otherwise.
    bool fire();

private:
    std::shared_ptr<DispatchQueue> fQueue;
    mutable std::mutex fMutex;
    Block fHandler;
    std::vector<Schedule> fSchedules;
    int fResumes = 0;
    int fSuspensions = 1;
    bool fCancelled = false;
};

class RecordingTimers : public platform::TimerFactory {
public:
    std::shared_ptr<platform::Timer> createTimer(const std::shared_ptr<DispatchQueue> &queue) override;
    std::vector<std::shared_ptr<RecordingTimer>> timers() const;

private:
    mutable std::mutex fMutex;
    std::vector<std::shared_ptr<RecordingTimer>> fTimers;
};

} // namespace platform::testing

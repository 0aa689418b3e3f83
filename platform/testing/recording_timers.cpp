/*
 * Timers that never fire by themselves: they write down each call so that a test can compare
 * schedules and counts, and run their handler when the test calls fire. RecordingTimers keeps a
 * strong reference to each timer it makes, so a test can still inspect one that its user has
 * dropped. Each timer guards its record with its own mutex and returns copies.
 */
#include "platform/testing/recording_timers.h"

namespace platform::testing {

void RecordingTimer::setHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHandler = std::move(handler);
}

void RecordingTimer::schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway) {
    std::lock_guard<std::mutex> lock(fMutex);
    fSchedules.push_back({start, interval, leeway});
}

void RecordingTimer::resume() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fResumes;
}

void RecordingTimer::suspend() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fSuspensions;
}

void RecordingTimer::cancel() {
    std::lock_guard<std::mutex> lock(fMutex);
    fCancelled = true;
    fHandler = nullptr;
}

std::vector<RecordingTimer::Schedule> RecordingTimer::schedules() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSchedules;
}

int RecordingTimer::resumes() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fResumes;
}

int RecordingTimer::suspensions() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSuspensions;
}

bool RecordingTimer::running() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fResumes == fSuspensions && !fCancelled;
}

bool RecordingTimer::cancelled() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCancelled;
}

bool RecordingTimer::fire() {
    Block handler;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // The scheduled times don't matter, but there must be at least one schedule. With two
        // resumes and two suspensions the counts match; one more suspend makes this return false.
        if (fCancelled || fResumes != fSuspensions || fSchedules.empty() || !fHandler) {
            return false;
        }
        handler = fHandler;
    }
    // Queued after the lock is released, on a copy, so the timer keeps its handler and can be
    // fired again. True means queued, not finished.
    fQueue->async(std::move(handler));
    return true;
}

std::shared_ptr<platform::Timer> RecordingTimers::createTimer(const std::shared_ptr<DispatchQueue> &queue) {
    if (!queue) {
        return nullptr;
    }
    auto timer = std::make_shared<RecordingTimer>(queue);
    std::lock_guard<std::mutex> lock(fMutex);
    fTimers.push_back(timer);
    return timer;
}

std::vector<std::shared_ptr<RecordingTimer>> RecordingTimers::timers() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fTimers;
}

} // namespace platform::testing

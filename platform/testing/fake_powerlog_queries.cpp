/*
 * Plays the part of a blocking log query service whose answers are set by name and may be delayed
 * or held back. A query records its call, waits or sleeps as its answer demands, then raises
 * fReturned. Tests free held queries with releaseSilent() and follow progress with waitReturned(),
 * both using the condition variable fChanged.
 */
#include "platform/testing/fake_powerlog_queries.h"

#include <thread>

namespace platform::testing {

void FakePowerLogQueries::set(const std::string &name, Answer answer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAnswers[name] = std::move(answer);
}

std::optional<Dictionary> FakePowerLogQueries::registeredQuery(int32_t client, const std::string &name,
                                                               const Dictionary &) {
    Answer answer;
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fCalls.push_back({client, name});
        if (auto it = fAnswers.find(name); it != fAnswers.end()) {
            answer = it->second;
        }
        if (answer.silent) {
            // Blocks without a timeout until releaseSilent(). The wait gives up fMutex meanwhile,
            // so other calls can proceed. The release flag is not reset, so later silent queries
            // pass straight through.
            fChanged.wait(lock, [this] { return fReleased; });
            // A silent query returns nothing even if an answer was configured with it.
            answer.answer.reset();
        }
    }
    if (answer.delay > Nanoseconds::zero()) {
        // Sleeps without the lock so that a slow query does not hold up the others.
        std::this_thread::sleep_for(answer.delay);
    }
    std::lock_guard<std::mutex> lock(fMutex);
    ++fReturned;
    fChanged.notify_all();
    return answer.answer;
}

void FakePowerLogQueries::releaseSilent() {
    std::lock_guard<std::mutex> lock(fMutex);
    fReleased = true;
    fChanged.notify_all();
}

std::vector<FakePowerLogQueries::Call> FakePowerLogQueries::calls() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls;
}

size_t FakePowerLogQueries::returned() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fReturned;
}

bool FakePowerLogQueries::waitReturned(size_t n, Nanoseconds timeout) const {
    std::unique_lock<std::mutex> lock(fMutex);
    // Returns whether the count was reached, so a timeout gives false unless the nth query has
    // returned by then.
    return fChanged.wait_for(lock, timeout, [&] { return fReturned >= n; });
}

} // namespace platform::testing

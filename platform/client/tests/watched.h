// Shared state of a test that threads change, and a bounded wait for a condition over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::client::bustest {

// Waits, within a bound, until a condition over shared state holds.
class Watched {
public:
    template <class F> void change(F mutate) {
        std::lock_guard lock(fMutex);
        mutate();
        fChanged.notify_all();
    }
    template <class F> bool waitUntil(F condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(fMutex);
        return fChanged.wait_for(lock, bound, condition);
    }
    template <class F> auto read(F get) {
        std::lock_guard lock(fMutex);
        return get();
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
};

} // namespace platform::client::bustest

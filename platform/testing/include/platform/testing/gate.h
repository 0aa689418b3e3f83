// Holds a thread inside a callback until the test lets it go, so that a test can act while a
// callback is known to be in flight. Every wait gives up after a generous bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::testing {

class Gate {
public:
    static constexpr std::chrono::seconds kBound{5};

    // Called by the held thread: says it is inside, then waits to be let go.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(fMutex);
        fEntered = true;
        fChanged.notify_all();
        fChanged.wait_for(lock, kBound, [this] { return fReleased; });
    }
    // False when no thread entered within the bound.
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, kBound, [this] { return fEntered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(fMutex);
        fReleased = true;
        fChanged.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fEntered = false;
    bool fReleased = false;
};

} // namespace platform::testing

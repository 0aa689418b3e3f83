// Holds a thread inside a callback until the test lets it go, so that a test can act while a
// callback is known to be in flight. Every wait gives up after a generous bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace platform::testing {

class Gate {
public:
    static constexpr std::chrono::seconds kBound{5};
    // How long an action that should wait for the held thread is given to end anyway.
    static constexpr std::chrono::milliseconds kGrace{100};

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

    // Runs the action on a thread of its own while a thread is held, lets the held thread go,
    // and returns once the action ended: true when the action waited for the held thread (it
    // had not ended within the grace time).
    bool actionWaitsForHeldThread(const std::function<void()> &action) {
        std::promise<void> finished;
        std::thread thread([&] {
            action();
            finished.set_value();
        });
        auto done = finished.get_future();
        const bool waited = done.wait_for(kGrace) == std::future_status::timeout;
        release();
        done.wait();
        thread.join();
        return waited;
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fEntered = false;
    bool fReleased = false;
};

} // namespace platform::testing

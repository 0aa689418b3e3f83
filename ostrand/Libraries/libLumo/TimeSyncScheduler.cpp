/*
 * Runs a sampling loop on its own thread, steered by two atomics: fRunning keeps the loop alive
 * and fInterval sets the pause between samples. setInterval starts, retimes or stops the loop, and
 * each successful sample is converted to seconds and given to the callback on that thread.
 */
#include "TimeSyncScheduler.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "LumoLogging.h"
#include "LumoTimeBase.h"

namespace Lumo {
namespace {

// The largest interval whose nanoseconds still fit a signed 64-bit count.
constexpr int64_t kLargestSleepMilliseconds = std::chrono::nanoseconds::max().count() / 1000000;

} // namespace

TimeSyncScheduler::TimeSyncScheduler(LumoCommandInterface *commandInterface, Callback callback, int logLevel)
    : fCommandInterface(commandInterface), fCallback(std::move(callback)), fLogLevel(logLevel) {}

// Joining is required: destroying a std::thread that is still joinable ends the program, and the
// loop uses this object's members.
TimeSyncScheduler::~TimeSyncScheduler() {
    fRunning = false;
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TimeSyncScheduler::setInterval(int64_t milliseconds) {
    // Stored before a thread is started, so its first pause already uses the new value. A running
    // loop picks it up after the sleep in progress.
    fInterval = milliseconds;
    if (milliseconds < 1) {
        if (fRunning) {
            logDefault("stopping TimeSyncScheduler");
            fRunning = false;
            if (fThread.joinable()) {
                // The join waits for the loop, so a stop must not be requested from the callback,
                // which runs on that same thread. It also leaves fThread free to be assigned on a
                // later start.
                fThread.join();
            }
        }
        return;
    }
    if (fRunning) {
        logDefault("updating TimeSyncScheduler with interval %lld ms", milliseconds);
        return;
    }
    logDefault("starting TimeSyncScheduler with interval %lld ms", milliseconds);
    // Set before the thread exists, because run would otherwise find it false and return at once.
    // If creation fails it is cleared again, so a later call can retry.
    fRunning = true;
    try {
        fThread = std::thread(&TimeSyncScheduler::run, this);
    } catch (const std::system_error &) {
        fRunning = false;
        throw;
    }
}

void TimeSyncScheduler::run() {
    while (fRunning) {
        if (fCommandInterface) {
            if (const auto ticks = fCommandInterface->performTimeSync()) {
                const TimeSync sync{ticksToSeconds(static_cast<uint64_t>(ticks->lumoTime)),
                                    hostTicksToSeconds(static_cast<uint64_t>(ticks->continuousTime))};
                if (fCallback) {
                    fCallback(sync);
                }
                logDefault("Got time sync: lumoTimeSec %.9f hostContinuousTimeSec %.9f offset %.9f", sync.lumoTimeSec,
                           sync.hostContinuousTimeSec, sync.lumoTimeSec - sync.hostContinuousTimeSec);
            }
        }
        const int64_t interval = fInterval;
        // A value below 1 can be seen here after setInterval has stored it and before it clears
        // fRunning. There is then no sleep, and the loop goes back to testing the flag.
        if (interval >= 1) {
            // Converting more than 9223372036854 ms to nanoseconds would overflow a signed 64-bit
            // count, so longer intervals sleep for the largest duration instead.
            if (interval > kLargestSleepMilliseconds) {
                std::this_thread::sleep_for(std::chrono::nanoseconds::max());
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            }
        }
    }
}

} // namespace Lumo

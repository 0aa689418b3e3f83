// A command interface whose time syncs come from a script; every other command fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "LumoCommandInterface.h"

namespace Lumo::testing {

// Usable from a test thread and a syncing thread at once, as the script and the call count share
// one mutex.
class FakeCommandInterface : public LumoCommandInterface {
public:
    bool sendHelloCommand(const std::string &) override { return false; }
    bool sendRangeConfigCommand(const RangingConfigCommand &) override { return false; }
    bool sendRangingEnableCommand(const RangingEnableCommand &) override { return false; }
    bool sendRangingDisableCommand(const RangingDisableCommand &) override { return false; }
    bool getConfig(const std::vector<ConfigParamId> &) override { return false; }
    bool setLumoConfigParameters(const std::vector<ConfigItem> &) override { return false; }
    bool setTxPowerTable(const std::vector<std::vector<uint8_t>> &, bool) override { return false; }
    bool sendLogRequest(uint8_t) override { return false; }
    bool sendLogConfig(uint16_t) override { return false; }

    // Scripted samples are used in order; once they run out every sync gives `fallback`.
    std::optional<TimeSyncTicks> performTimeSync() override {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fCalls;
        // The lock is still held, so a waiter wakes only after this call has taken its sample.
        fChanged.notify_all();
        // An empty optional in the script is a sample too: it makes that one sync fail and is used
        // up like the others.
        if (!fScript.empty()) {
            auto next = fScript.front();
            fScript.pop_front();
            return next;
        }
        return fallback;
    }

    void script(std::deque<std::optional<TimeSyncTicks>> samples) {
        std::lock_guard<std::mutex> lock(fMutex);
        // Replaces what is left of an earlier script; the call count goes on.
        fScript = std::move(samples);
    }

    int calls() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fCalls;
    }

    // Generous bound: only a broken scheduler ever reaches it.
    bool waitForCalls(int count, std::chrono::seconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(fMutex);
        // Counts from construction, not from the previous wait, and returns false when the bound
        // passes first.
        return fChanged.wait_for(lock, bound, [&] { return fCalls >= count; });
    }

    // Empty by default, so unscripted syncs fail. Set it before another thread starts syncing,
    // since the assignment does not take the lock.
    std::optional<TimeSyncTicks> fallback;

private:
    // Mutable so that the const calls() can lock it.
    mutable std::mutex fMutex;
    std::condition_variable fChanged;
    std::deque<std::optional<TimeSyncTicks>> fScript;
    int fCalls = 0;
};

} // namespace Lumo::testing

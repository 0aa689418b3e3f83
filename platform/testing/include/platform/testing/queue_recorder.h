// Records what callbacks that should run on one queue hand over, and whether each ran there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch.h"

namespace platform::testing {

template <class T> class QueueRecorder {
public:
    static constexpr std::chrono::seconds kBound{5};

    explicit QueueRecorder(std::shared_ptr<platform::DispatchQueue> queue) : fQueue(std::move(queue)) {}

    void record(T value) {
        std::lock_guard<std::mutex> lock(fMutex);
        fValues.push_back(std::move(value));
        fOffQueue += fQueue->isCurrent() ? 0 : 1;
        fChanged.notify_all();
    }
    // Value `n` (from 1) once it has come; none when it did not within the bound.
    std::optional<T> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(fMutex);
        if (!fChanged.wait_for(lock, kBound, [&] { return fValues.size() >= n; })) {
            return std::nullopt;
        }
        return fValues[n - 1];
    }
    // Everything recorded once the queue has run what it had been given.
    std::vector<T> afterQueue() {
        fQueue->sync([] {});
        return values();
    }
    std::vector<T> values() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fValues;
    }
    // How many were recorded off the queue.
    int offQueue() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fOffQueue;
    }

private:
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<T> fValues;
    int fOffQueue = 0;
};

} // namespace platform::testing

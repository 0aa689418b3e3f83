// What a handler's listener was called with, as lines, for listeners called on the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lumotest {

class RecordedCalls {
public:
    void note(std::string call) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fCalls.push_back(std::move(call));
        }
        fCondition.notify_all();
    }
    // The calls once there are at least `count` of them, or as many as came within a few seconds.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait_for(lock, std::chrono::seconds(5), [&] { return fCalls.size() >= count; });
        return fCalls;
    }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    std::vector<std::string> fCalls;
};

} // namespace lumotest

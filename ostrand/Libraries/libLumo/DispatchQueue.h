// The chip library's worker: one thread running posted tasks one at a time, in posting order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>

namespace Lumo {

class DispatchQueue {
public:
    // Throws std::system_error when the thread cannot be created.
    DispatchQueue();
    // Stops the thread: tasks not yet taken are destroyed at once, without running, and the
    // running one is waited for. From a task of its own, the running task finishes and the
    // thread then ends instead of being joined.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    // A task must not wait for another task of the same queue. An exception escaping a task is
    // logged and the worker goes on.
    void post(std::function<void()> task);

private:
    void run();

    std::thread fThread;
    std::atomic<bool> fRunning{false};
    std::condition_variable fCondition;
    std::queue<std::function<void()>> fTasks;
    std::mutex fMutex;
};

} // namespace Lumo

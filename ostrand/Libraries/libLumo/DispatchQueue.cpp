#include "DispatchQueue.h"

#include <exception>
#include <utility>

#include "LumoLogging.h"

namespace Lumo {
namespace {

// Raised when a queue is destroyed from its own worker; only that worker's loop reads it.
thread_local bool tlsQueueDestroyed = false;

} // namespace

DispatchQueue::DispatchQueue() {
    fRunning = true;
    fThread = std::thread(&DispatchQueue::run, this);
}

DispatchQueue::~DispatchQueue() {
    std::queue<std::function<void()>> notTaken;
    {
        // Under the mutex so that the worker cannot miss the wake-up between its test and its wait.
        std::lock_guard<std::mutex> lock(fMutex);
        fRunning = false;
        std::swap(notTaken, fTasks);
    }
    fCondition.notify_all();
    // Destroyed at once, not once the running task has ended: they will never run.
    notTaken = {};
    if (!fThread.joinable()) {
        return;
    }
    if (fThread.get_id() == std::this_thread::get_id()) {
        // A task released the queue's last owner: the worker cannot join itself. It lets that
        // task finish and then ends without touching the queue again.
        tlsQueueDestroyed = true;
        fThread.detach();
        return;
    }
    fThread.join();
}

void DispatchQueue::post(std::function<void()> task) {
    if (!task) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fTasks.push(std::move(task));
    }
    fCondition.notify_all();
}

void DispatchQueue::run() {
    tlsQueueDestroyed = false;
    while (!tlsQueueDestroyed) {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait(lock, [this] { return !fRunning || !fTasks.empty(); });
        if (!fRunning) {
            return;
        }
        std::function<void()> task = std::move(fTasks.front());
        fTasks.pop();
        lock.unlock();
        // An exception must not end the worker, nor the process, from outside its task.
        try {
            task();
        } catch (const std::exception &e) {
            logError("DispatchQueue: task ended with exception: %s", e.what());
        } catch (...) {
            logError("DispatchQueue: task ended with an unknown exception");
        }
        // The task is destroyed here, before the test of the flag: it may own the queue too.
    }
}

} // namespace Lumo

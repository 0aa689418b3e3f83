// Dispatch: serial queues, timers on a queue, counting semaphores, a concurrent executor and
// the process main loop. A serial queue runs its blocks one at a time, in order, on a thread of
// its own. An exception escaping a block is logged at fault level and the queue goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

using Block = std::function<void()>;
using Nanoseconds = std::chrono::nanoseconds;

void runMainLoop();
void stopMainLoop();

namespace detail {
struct QueueCore;
struct TimerState;
} // namespace detail

// How urgent a queue's work is. A queue of a named priority runs its thread at a fixed nice value:
// user-interactive 0, user-initiated 2; the default keeps the process's.
enum class QueuePriority { Default, UserInteractive, UserInitiated };

class DispatchQueue {
public:
    // A serial queue with its own thread.
    static std::shared_ptr<DispatchQueue> create(std::string label);
    static std::shared_ptr<DispatchQueue> create(std::string label, QueuePriority priority);
    // The queue the main loop runs on the main thread.
    static std::shared_ptr<DispatchQueue> main();

    // Cancels pending blocks and joins the thread; from the queue's own thread it detaches,
    // letting the running block finish.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    const std::string &label() const;

    void async(Block block);
    // Runs the block on the queue and waits for it. Onto the current queue it would deadlock:
    // that is logged at fault level and aborts.
    void sync(const Block &block);
    void after(Nanoseconds delay, Block block);
    // True while the calling thread runs one of this queue's blocks.
    bool isCurrent() const;

private:
    friend class DispatchTimer;
    friend void runMainLoop();
    friend void stopMainLoop();
    explicit DispatchQueue(std::shared_ptr<detail::QueueCore> core);
    std::shared_ptr<detail::QueueCore> fCore;
};

// A timer source on a queue. It is created suspended and without a schedule; its handler runs
// on the queue. Once cancelled it never fires again.
class DispatchTimer {
public:
    static constexpr Nanoseconds kNoRepeat = Nanoseconds::zero();

    static std::shared_ptr<DispatchTimer> create(const std::shared_ptr<DispatchQueue> &queue);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer &) = delete;
    DispatchTimer &operator=(const DispatchTimer &) = delete;

    void setHandler(Block handler);
    // First fire `start` from now, then every `interval` (kNoRepeat: once). The leeway is how
    // late a fire may be; the timer never fires early. Replaces an earlier schedule.
    void schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds leeway);
    // Suspensions count; a fire that falls due while suspended is delivered on resume.
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

private:
    explicit DispatchTimer(std::shared_ptr<detail::TimerState> state);
    std::shared_ptr<detail::TimerState> fState;
};

// A counting semaphore.
class Semaphore {
public:
    // Null for a negative value.
    static std::shared_ptr<Semaphore> create(long value);
    explicit Semaphore(long value = 0);

    void signal();
    void wait();
    // False when the timeout passed before a signal.
    bool waitFor(Nanoseconds timeout);

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    long fValue;
};

// Runs blocks concurrently on a pool of threads.
class ConcurrentExecutor {
public:
    static std::shared_ptr<ConcurrentExecutor> create(std::string label, std::size_t threads);
    // The process-wide executor.
    static std::shared_ptr<ConcurrentExecutor> global();

    // Waits for the running blocks; pending ones are dropped. From one of its own blocks it
    // does not wait: the pool is freed once its threads have ended.
    ~ConcurrentExecutor();
    ConcurrentExecutor(const ConcurrentExecutor &) = delete;
    ConcurrentExecutor &operator=(const ConcurrentExecutor &) = delete;

    const std::string &label() const;
    void async(Block block);

private:
    struct Impl;
    explicit ConcurrentExecutor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> fImpl;
};

// Runs the main queue on the calling (main) thread and never returns.
[[noreturn]] void dispatchMain();
// Runs the main queue on the calling thread until stopMainLoop (tests).
void runMainLoop();
void stopMainLoop();

} // namespace platform

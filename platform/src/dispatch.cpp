/*
 * Runs blocks on labelled queues, timers and a thread pool built on Boost.Asio, and adds a
 * counting semaphore. A created queue is an io_context run by its own thread, while the main queue
 * runs on whichever thread calls runMainLoop(). Timer calls change shared state under a mutex,
 * then post the work on the Asio timer to the queue's thread. A generation number lets that posted
 * work notice that it has been overtaken by a newer schedule. User blocks and timer handlers run
 * through runGuarded(), which logs their exceptions.
 */
#include "platform/dispatch.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/assert.h"
#include "platform/log.h"

namespace platform {
namespace detail {

using Clock = std::chrono::steady_clock;
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// The work guard keeps run() from returning while the queue is idle. It is declared after the
// io_context it refers to, so it is destroyed first.
struct QueueCore {
    explicit QueueCore(std::string l) : label(std::move(l)), work(boost::asio::make_work_guard(io)) {}

    std::string label;
    boost::asio::io_context io;
    std::optional<WorkGuard> work;
    std::thread thread;
};

namespace {

// The core whose loop this thread is running, or null. It is only compared by address, to answer
// isCurrent().
thread_local const QueueCore *tlsCurrent = nullptr;

// now + delay, saturating: a "forever" delay must not overflow the clock.
Clock::time_point deadlineAfter(Nanoseconds delay) {
    const Clock::time_point now = Clock::now();
    // A zero or negative delay is due at once.
    if (delay <= Nanoseconds::zero()) {
        return now;
    }
    if (delay >= Clock::time_point::max() - now) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(delay);
}

// Blocks never let an exception out: it would end the queue's thread.
void runGuarded(const std::string &label, const Block &block) noexcept {
    try {
        // An empty block is skipped. fire() passes one when the timer is suspended or has no
        // handler.
        if (block) {
            block();
        }
    } catch (const std::exception &e) {
        log::platformChannel().fault("queue %s: a block threw: %s", label, e.what());
    } catch (...) {
        log::platformChannel().fault("queue %s: a block threw a non-standard exception", label);
    }
}

} // namespace

// Shared between the DispatchTimer handle and work on the queue. The mutex guards the fields from
// handler to interval, since any thread may change them; the Asio timer is left to the queue's
// thread and needs no lock.
struct TimerState : std::enable_shared_from_this<TimerState> {
    explicit TimerState(std::shared_ptr<QueueCore> c) : core(std::move(c)), timer(core->io) {}

    // Declared before the timer: the io_context must outlive it.
    std::shared_ptr<QueueCore> core;
    boost::asio::steady_timer timer;

    std::mutex mutex;
    Block handler;
    // Raised by each schedule(). Waits and posted operations carry the value they were made with
    // and do nothing if it no longer matches.
    uint64_t generation = 0;
    // Starts suspended, so a new timer needs one resume() before its handler can run.
    int suspendCount = 1;
    bool cancelled = false;
    // Set when a fire comes due during suspension. Being a flag and not a count, it turns several
    // held fires into one delivery.
    bool pending = false;
    Clock::time_point deadline;
    Nanoseconds interval{0};

    // The members below run on the queue's thread only.
    void arm(uint64_t gen) {
        Clock::time_point when;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation || cancelled) {
                return;
            }
            when = deadline;
        }
        // Setting the expiry cancels a wait still outstanding, whose callback then sees an error
        // and returns. A callback already queued as successful is caught by the generation check
        // in fire().
        timer.expires_at(when);
        // Held weakly so that a repeating wait does not keep the state alive after its
        // DispatchTimer is gone.
        std::weak_ptr<TimerState> weak = weak_from_this();
        timer.async_wait([weak, gen](const boost::system::error_code &ec) {
            if (ec) {
                return;
            }
            if (auto self = weak.lock()) {
                self->fire(gen);
            }
        });
    }

    void fire(uint64_t gen) {
        Block toRun;
        bool repeat = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation || cancelled) {
                return;
            }
            repeat = interval > Nanoseconds::zero();
            if (repeat) {
                // Missed fires coalesce into one, as while suspended.
                deadline = interval >= Clock::time_point::max() - deadline
                               ? Clock::time_point::max()
                               : deadline + std::chrono::duration_cast<Clock::duration>(interval);
                // Keeps the next deadline from lying in the past. With a deadline of 10 s and an
                // interval of 5 s, a fire that runs at 27 s computes 15 s and moves it to 27 s:
                // one catch-up fire follows at once, and the one after is due at 32 s.
                deadline = std::max(deadline, Clock::now());
            }
            // Suspension holds back only the handler; a repeating timer is still re-armed below.
            if (suspendCount > 0) {
                pending = true;
            } else {
                // Copied under the lock but run outside it, so the handler can call setHandler(),
                // schedule() or cancel() on its own timer without deadlock, and replacing it does
                // not destroy the running copy.
                toRun = handler;
            }
        }
        // Armed before the handler runs, so a handler that calls schedule() or cancel() overrides
        // this wait rather than being overridden by it.
        if (repeat) {
            arm(gen);
        }
        runGuarded(core->label, toRun);
    }

    // Hands over a fire held during suspension. The state is checked again because suspend(),
    // schedule() or cancel() may have come between resume() and this call. Nothing is armed here,
    // as fire() has already done so for a repeating timer.
    void deliver(uint64_t gen) {
        Block toRun;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (gen != generation || cancelled) {
                return;
            }
            if (suspendCount > 0) {
                pending = true;
                return;
            }
            toRun = handler;
        }
        runGuarded(core->label, toRun);
    }

    void postToQueue(std::function<void(TimerState &)> op) {
        std::weak_ptr<TimerState> weak = weak_from_this();
        boost::asio::post(core->io, [weak, op = std::move(op)] {
            if (auto self = weak.lock()) {
                op(*self);
            }
        });
    }
};

} // namespace detail

using detail::QueueCore;
using detail::TimerState;

// ---- DispatchQueue

DispatchQueue::DispatchQueue(std::shared_ptr<QueueCore> core) : fCore(std::move(core)) {}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label) {
    return create(std::move(label), QueuePriority::Default);
}

std::shared_ptr<DispatchQueue> DispatchQueue::create(std::string label, QueuePriority priority) {
    auto core = std::make_shared<QueueCore>(std::move(label));
    // The thread keeps the core alive, so a queue released from its own thread can detach.
    core->thread = std::thread([core, priority] {
        // Default leaves the thread's nice value as inherited. UserInteractive asks for 0 and the
        // remaining priorities for 2.
        if (priority != QueuePriority::Default) {
            const int nice = priority == QueuePriority::UserInteractive ? 0 : 2;
            // Linux takes a thread id for PRIO_PROCESS. Raising it above the process's needs a
            // privilege the process may lack: the queue then runs at the process's.
            if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) {
                log::platformChannel().debug("queue %s: cannot run at nice %d: %s", core->label, nice,
                                             std::strerror(errno));
            }
        }
        // Set before the loop starts, so isCurrent() holds in every block the thread runs.
        detail::tlsCurrent = core.get();
        core->io.run();
        detail::tlsCurrent = nullptr;
    });
    return std::shared_ptr<DispatchQueue>(new DispatchQueue(core));
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    // Never destroyed: other queues may still post to it at exit.
    static const auto *queue =
        new std::shared_ptr<DispatchQueue>(new DispatchQueue(std::make_shared<QueueCore>("main")));
    return *queue;
}

// A block in progress finishes first, since stop() only keeps further ones from starting. Timers
// made on this queue may keep the core alive, but they no longer fire once nothing runs its
// io_context.
DispatchQueue::~DispatchQueue() {
    fCore->work.reset();
    fCore->io.stop();
    log::platformChannel().debug("queue %s: stopped, blocks not yet run are dropped", fCore->label);
    if (fCore->thread.joinable()) {
        // A thread cannot join itself, which would be needed when a block drops the last reference
        // to its queue.
        if (fCore->thread.get_id() == std::this_thread::get_id()) {
            fCore->thread.detach();
        } else {
            fCore->thread.join();
        }
    }
}

const std::string &DispatchQueue::label() const { return fCore->label; }

// The raw core pointer is enough because the io_context holding the block is part of that core; a
// shared pointer would form a cycle.
void DispatchQueue::async(Block block) {
    boost::asio::post(fCore->io,
                      [core = fCore.get(), block = std::move(block)] { detail::runGuarded(core->label, block); });
}

void DispatchQueue::sync(const Block &block) {
    // The caller would be waiting for a block that only its own thread can run. On the main queue,
    // a call from elsewhere waits until some thread runs the main loop.
    if (isCurrent()) {
        abortWithReason(format("sync onto the current queue %s would deadlock", fCore->label));
    }
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    // Capturing locals by reference works because the caller stays in this function until done is
    // set. runGuarded() swallows exceptions, so a throwing block still reaches that point.
    boost::asio::post(fCore->io, [&] {
        detail::runGuarded(fCore->label, block);
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        // Notified while the lock is held: the waiter cannot return and destroy the mutex and
        // condition on its stack until this block has finished with them.
        condition.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return done; });
}

void DispatchQueue::after(Nanoseconds delay, Block block) {
    // The callback holds the timer, which nothing else owns; without that it would be destroyed on
    // return and its wait cancelled. Even a zero delay goes through the queue and never runs the
    // block inline.
    auto timer = std::make_shared<boost::asio::steady_timer>(fCore->io, detail::deadlineAfter(delay));
    timer->async_wait([timer, core = fCore.get(), block = std::move(block)](const boost::system::error_code &ec) {
        if (!ec) {
            detail::runGuarded(core->label, block);
        }
    });
}

bool DispatchQueue::isCurrent() const { return detail::tlsCurrent == fCore.get(); }

// ---- DispatchTimer

DispatchTimer::DispatchTimer(std::shared_ptr<TimerState> state) : fState(std::move(state)) {}

std::shared_ptr<DispatchTimer> DispatchTimer::create(const std::shared_ptr<DispatchQueue> &queue) {
    OSTRAND_ASSERT(queue != nullptr);
    return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::make_shared<TimerState>(queue->fCore)));
}

DispatchTimer::~DispatchTimer() { cancel(); }

// Takes effect from the next fire; a handler already running continues with its copy. After
// cancel() the new handler is ignored.
void DispatchTimer::setHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (!fState->cancelled) {
        fState->handler = std::move(handler);
    }
}

void DispatchTimer::schedule(Nanoseconds start, Nanoseconds interval, Nanoseconds /*leeway*/) {
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (fState->cancelled) {
            return;
        }
        gen = ++fState->generation;
        // Measured from this call, not from when the queue gets round to arming, so a busy queue
        // does not lengthen the delay.
        fState->deadline = detail::deadlineAfter(start);
        fState->interval = interval;
        // A fire held from the previous schedule must not be delivered under the new one.
        fState->pending = false;
    }
    fState->postToQueue([gen](TimerState &s) { s.arm(gen); });
}

void DispatchTimer::resume() {
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        // Extra calls stop at zero and are not saved up against a later suspend().
        if (fState->suspendCount > 0) {
            --fState->suspendCount;
        }
        // Only the call that brings the count to zero delivers a held fire. After two suspensions
        // of a running timer, the first resume() goes from 2 to 1 and returns here.
        if (fState->suspendCount > 0 || !fState->pending || fState->cancelled) {
            return;
        }
        fState->pending = false;
        gen = fState->generation;
    }
    fState->postToQueue([gen](TimerState &s) { s.deliver(gen); });
}

// Does not interrupt a handler already running. Calls nest, each needing its own resume().
void DispatchTimer::suspend() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    ++fState->suspendCount;
}

void DispatchTimer::cancel() {
    Block released;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (fState->cancelled) {
            return;
        }
        fState->cancelled = true;
        // Dropped outside the lock: the handler may own objects whose destructors use this timer.
        released = std::move(fState->handler);
        // A moved-from function is left in an unspecified state, so it is emptied explicitly.
        fState->handler = nullptr;
    }
    // Posted because the Asio timer belongs to the queue's thread. If the state is gone by then,
    // the operation is skipped.
    fState->postToQueue([](TimerState &s) { s.timer.cancel(); });
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->cancelled;
}

// ---- Semaphore

std::shared_ptr<Semaphore> Semaphore::create(long value) {
    // Gives the caller a null result instead of reaching the constructor's assertion.
    if (value < 0) {
        return nullptr;
    }
    return std::make_shared<Semaphore>(value);
}

Semaphore::Semaphore(long value) : fValue(value) { OSTRAND_ASSERT(value >= 0); }

void Semaphore::signal() {
    std::lock_guard<std::mutex> lock(fMutex);
    ++fValue;
    fCondition.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(fMutex);
    // The predicate covers spurious wake-ups and the case where another thread takes the count
    // first.
    fCondition.wait(lock, [this] { return fValue > 0; });
    --fValue;
}

// Returns false without taking a count when time runs out. A zero timeout still succeeds if a
// count is available, because the predicate is checked before waiting.
bool Semaphore::waitFor(Nanoseconds timeout) {
    const auto deadline = detail::deadlineAfter(timeout);
    std::unique_lock<std::mutex> lock(fMutex);
    // A saturated deadline means forever, so the wait is made without a time limit.
    if (deadline == detail::Clock::time_point::max()) {
        fCondition.wait(lock, [this] { return fValue > 0; });
    } else if (!fCondition.wait_until(lock, deadline, [this] { return fValue > 0; })) {
        return false;
    }
    --fValue;
    return true;
}

// ---- ConcurrentExecutor

struct ConcurrentExecutor::Impl {
    // At least one thread is kept, as blocks posted to a pool with none would not run.
    Impl(std::string l, std::size_t threads) : label(std::move(l)), pool(std::max<std::size_t>(threads, 1)) {}
    std::string label;
    boost::asio::thread_pool pool;
};

ConcurrentExecutor::ConcurrentExecutor(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

std::shared_ptr<ConcurrentExecutor> ConcurrentExecutor::create(std::string label, std::size_t threads) {
    return std::shared_ptr<ConcurrentExecutor>(
        new ConcurrentExecutor(std::make_unique<Impl>(std::move(label), threads)));
}

// hardware_concurrency() may return 0 when the count is unknown; the floor turns 0 or 1 into 2
// threads and leaves 8 as 8.
std::shared_ptr<ConcurrentExecutor> ConcurrentExecutor::global() {
    // Never destroyed: its threads may still run work at exit.
    static const auto *executor =
        new std::shared_ptr<ConcurrentExecutor>(create("global", std::max(2u, std::thread::hardware_concurrency())));
    return *executor;
}

ConcurrentExecutor::~ConcurrentExecutor() {
    // Blocks not yet started are abandoned; those already running finish before the pool is freed.
    fImpl->pool.stop();
    if (fImpl->pool.get_executor().running_in_this_thread()) {
        // Released from one of its own blocks: a pool thread cannot join itself, and the pool
        // must outlive the block's return into it. A helper thread waits for every pool thread,
        // this one included, and then frees the pool.
        std::thread([impl = std::move(fImpl)] { impl->pool.join(); }).detach();
        // fImpl has been moved into the helper, so the join below would go through a null pointer.
        return;
    }
    fImpl->pool.join();
}

const std::string &ConcurrentExecutor::label() const { return fImpl->label; }

// Blocks may overlap and finish in any order when the pool has several threads. The raw pointer
// holds because the destructor frees Impl only after the pool's threads have ended.
void ConcurrentExecutor::async(Block block) {
    boost::asio::post(fImpl->pool,
                      [impl = fImpl.get(), block = std::move(block)] { detail::runGuarded(impl->label, block); });
}

// ---- Main loop

void runMainLoop() {
    auto queue = DispatchQueue::main();
    QueueCore &core = *queue->fCore;
    // Saved so that a loop started inside another queue's block gives that queue its identity back
    // afterwards.
    const QueueCore *previous = detail::tlsCurrent;
    detail::tlsCurrent = &core;
    core.io.run();
    // Clears the stopped state left by stopMainLoop(); without it the next run() would return at
    // once.
    core.io.restart();
    detail::tlsCurrent = previous;
}

// Blocks still waiting are kept and run in the next runMainLoop().
void stopMainLoop() { DispatchQueue::main()->fCore->io.stop(); }

// Never returns: stopMainLoop() ends only the current pass, and the loop starts again.
void dispatchMain() {
    for (;;) {
        runMainLoop();
    }
}

} // namespace platform

/*
 * Turns a POSIX signal into a handler run on a dispatch queue or executor. Creating a source
 * blocks the signal, opens a signalfd for it and starts a reader thread that polls it; each signal
 * read is then submitted as a block, or remembered while the source is suspended. A source starts
 * suspended, so the usual order is create, setHandler, resume. The mutex guards the handler and
 * the flags, and stop ends the reader through an eventfd.
 */
#include "platform/signal_source.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "platform/log.h"

namespace platform {

struct DispatchSignalSource::State : std::enable_shared_from_this<State> {
    int signal = 0;
    int signalFd = -1;
    int stopFd = -1;
    std::function<void(Block)> submit;
    std::thread reader;

    std::mutex mutex;
    Block handler;
    bool suspended = true;
    // A flag, not a count: three signals read while suspended lead to a single handler run on
    // resume.
    bool pending = false;
    bool cancelled = false;

    ~State() {
        if (signalFd >= 0) {
            ::close(signalFd);
        }
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    // Queues the handler once; runs on the reader thread or the caller of resume.
    void deliverLocked() {
        // Called with the mutex held, so submit has to queue the block and not run it inline: the
        // block locks the same mutex.
        pending = false;
        std::weak_ptr<State> weak = weak_from_this();
        submit([weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            Block toRun;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (self->cancelled) {
                    return;
                }
                // Running a copy after the lock is released lets the handler call suspend,
                // setHandler or cancel on its own source, and keeps the callable alive if cancel
                // clears the original meanwhile.
                toRun = self->handler;
            }
            if (toRun) {
                toRun();
            }
        });
    }

    void read() {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::platformChannel().error("signal source %d: poll failed: %d", signal, errno);
                return;
            }
            // Stop is checked before the signal, so a source being stopped delivers nothing more
            // even when both descriptors are ready.
            if (fds[1].revents) {
                return;
            }
            signalfd_siginfo info{};
            // The descriptor is non-blocking, so if another reader has already taken the signal
            // this read fails and the loop returns to poll instead of hanging.
            if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled) {
                return;
            }
            if (suspended) {
                pending = true;
            } else {
                deliverLocked();
            }
        }
    }

    void stop() {
        {
            // Released before the join, since the reader may be waiting for this mutex.
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
            handler = nullptr;
        }
        // Nothing reads the eventfd back, so it stays readable and the reader sees the stop even
        // if it was not yet in poll.
        const uint64_t one = 1;
        (void)::write(stopFd, &one, sizeof one);
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();
            } else {
                reader.join();
            }
        }
    }
};

namespace {

std::shared_ptr<DispatchSignalSource::State> makeState(int signal, std::function<void(Block)> submit) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, signal);
    // A signalfd only receives signals that are blocked from normal delivery. The mask covers the
    // calling thread and threads it starts later, including the reader, but not threads already
    // running.
    if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) {
        return nullptr;
    }
    auto state = std::make_shared<DispatchSignalSource::State>();
    state->signal = signal;
    state->submit = std::move(submit);
    state->signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On failure the state's destructor closes whichever descriptor did open; the signal stays
    // blocked in the calling thread.
    if (state->signalFd < 0 || state->stopFd < 0) {
        log::platformChannel().error("signal source %d: cannot make its descriptors: %d", signal, errno);
        return nullptr;
    }
    // The reader holds the state only through this raw pointer: the source joins it before the
    // state can go.
    auto *raw = state.get();
    state->reader = std::thread([raw] { raw->read(); });
    return state;
}

} // namespace

// Call this before starting other threads: they inherit the mask, whereas a thread already running
// could still take the signal with its default action.
bool blockSignals(std::initializer_list<int> signals) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : signals) {
        sigaddset(&mask, s);
    }
    return pthread_sigmask(SIG_BLOCK, &mask, nullptr) == 0;
}

DispatchSignalSource::DispatchSignalSource(std::shared_ptr<State> state) : fState(std::move(state)) {}

std::shared_ptr<DispatchSignalSource> DispatchSignalSource::create(int signal, std::shared_ptr<DispatchQueue> queue) {
    if (!queue) {
        return nullptr;
    }
    auto state = makeState(signal, [queue](Block block) { queue->async(std::move(block)); });
    return state ? std::shared_ptr<DispatchSignalSource>(new DispatchSignalSource(std::move(state))) : nullptr;
}

std::shared_ptr<DispatchSignalSource> DispatchSignalSource::create(int signal,
                                                                   std::shared_ptr<ConcurrentExecutor> executor) {
    if (!executor) {
        return nullptr;
    }
    auto state = makeState(signal, [executor](Block block) { executor->async(std::move(block)); });
    return state ? std::shared_ptr<DispatchSignalSource>(new DispatchSignalSource(std::move(state))) : nullptr;
}

DispatchSignalSource::~DispatchSignalSource() { fState->stop(); }

int DispatchSignalSource::signal() const { return fState->signal; }

void DispatchSignalSource::setHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (!fState->cancelled) {
        fState->handler = std::move(handler);
    }
}

void DispatchSignalSource::resume() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->suspended = false;
    // Makes up for signals that arrived during suspension; deliverLocked clears the flag, so a
    // second resume does not repeat the run.
    if (fState->pending && !fState->cancelled) {
        fState->deliverLocked();
    }
}

void DispatchSignalSource::suspend() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Holds back later signals only; a block already submitted still runs.
    fState->suspended = true;
}

void DispatchSignalSource::cancel() { fState->stop(); }

} // namespace platform

/*
 * Runs a handler on an executor each time a descriptor becomes readable, until cancelled. The
 * source and a detached watcher thread, started by resume, share one State whose handlers and
 * flags are guarded by its mutex. cancel sets a flag and writes to an eventfd, which wakes the
 * watcher's poll; the watcher then leaves its loop and queues the cancel handler. Set the event
 * handler before resume, because a watcher that finds data and no handler stops watching the
 * descriptor.
 */
#include "platform/read_source.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/log.h"
#include "platform/unix_socket.h"

namespace platform {

struct DispatchReadSource::State : std::enable_shared_from_this<State> {
    // Borrowed: nothing here closes it, so the owner must keep it open until the watcher has
    // finished, which the cancel handler signals.
    int fd = -1;
    UniqueFd stopFd;
    std::shared_ptr<ConcurrentExecutor> executor;

    std::mutex mutex;
    Block eventHandler;
    Block cancelHandler;
    bool started = false;
    bool cancelled = false;

    // Watches the descriptor on a thread of its own; hands each readiness to the executor and
    // waits for the handler before watching again.
    void watch() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::platformChannel().error("read source %d: poll failed: %d", fd, errno);
                break;
            }
            // Checked before the data descriptor, so a cancel wins when both are ready.
            if (fds[1].revents) {
                break;
            }
            Block handler;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (cancelled) {
                    break;
                }
                // Copied so that it runs without the lock and may itself call cancel. A cancel
                // arriving after this point does not stop this run, but the cancel handler is
                // queued only once it has ended.
                handler = eventHandler;
            }
            if (!handler) {
                // Nothing to run: wait for the cancel rather than spin on a readable descriptor.
                pollfd stop{stopFd.get(), POLLIN, 0};
                (void)::poll(&stop, 1, -1);
                break;
            }
            // poll reports unread data again and again, so without this wait one arrival would
            // queue the handler many times. The semaphore is shared because the block may still be
            // inside signal when the watcher moves on.
            auto done = std::make_shared<Semaphore>(0);
            executor->async([handler, done] {
                handler();
                done->signal();
            });
            done->wait();
        }
        // Reached after a cancel or a failed poll. Clearing the handlers frees what they captured,
        // and the cancel handler is queued after the lock is released.
        Block onCancel;
        {
            std::lock_guard<std::mutex> lock(mutex);
            onCancel = std::move(cancelHandler);
            eventHandler = nullptr;
            cancelHandler = nullptr;
        }
        if (onCancel) {
            executor->async(std::move(onCancel));
        }
    }
};

std::shared_ptr<DispatchReadSource> DispatchReadSource::create(int fd, std::shared_ptr<ConcurrentExecutor> executor) {
    if (fd < 0 || !executor) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->fd = fd;
    state->executor = std::move(executor);
    state->stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->stopFd) {
        return nullptr;
    }
    return std::shared_ptr<DispatchReadSource>(new DispatchReadSource(std::move(state)));
}

DispatchReadSource::DispatchReadSource(std::shared_ptr<State> state) : fState(std::move(state)) {}

// The watcher holds the state and ends after a cancel; an uncancelled source watches on.
DispatchReadSource::~DispatchReadSource() = default;

void DispatchReadSource::setEventHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->eventHandler = std::move(handler);
}

void DispatchReadSource::setCancelHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->cancelHandler = std::move(handler);
}

// Later calls do nothing. The thread holds its own reference to the state, so it can outlive the
// source object.
void DispatchReadSource::resume() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (fState->started) {
        return;
    }
    fState->started = true;
    std::thread([state = fState] { state->watch(); }).detach();
}

void DispatchReadSource::cancel() {
    Block onCancel;
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        if (fState->cancelled) {
            return;
        }
        fState->cancelled = true;
        if (!fState->started) {
            // No watcher: the cancel handler runs from here.
            onCancel = std::move(fState->cancelHandler);
            fState->eventHandler = nullptr;
            fState->cancelHandler = nullptr;
        }
    }
    // The eventfd is never read, so it stays readable after this write and also stops a watcher
    // that reaches poll later.
    const uint64_t one = 1;
    (void)::write(fState->stopFd.get(), &one, sizeof one);
    if (onCancel) {
        fState->executor->async(std::move(onCancel));
    }
}

} // namespace platform

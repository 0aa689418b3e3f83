/*
 * Exchanges dictionaries as frames over a socket, through one-shot helpers and through a
 * Connection that reads in the background. The reader thread started by activate decodes frames
 * and posts them to the dispatch queue, where the handler runs, while send writes on the caller's
 * thread. If reading ends without a cancel, the reader posts ConnectionInvalid as its last event.
 * Set the handler before activate, since an event that finds none is dropped.
 */
#include "platform/rqm_remote.h"

#include <mutex>
#include <sys/socket.h>
#include <thread>

#include "platform/frame.h"
#include "platform/log.h"
#include "platform/rqm.h"

namespace platform::rqm::remote {

const char *describe(Error error) {
    return error == Error::ConnectionInvalid ? "connection invalid" : "connection interrupted";
}

std::optional<Data> encodeFrame(const Dictionary &dictionary, uint32_t maxFrameBytes, std::string *error) {
    return encodeMessage(dictionary, error, maxFrameBytes);
}

std::optional<Dictionary> decodeFrame(std::span<const uint8_t> payload, std::string *error) {
    return decodeMessage(payload, error);
}

bool sendFrame(int fd, const Dictionary &dictionary, std::chrono::nanoseconds timeout, uint32_t maxFrameBytes,
               std::string *error) {
    const auto payload = encodeFrame(dictionary, maxFrameBytes, error);
    return payload && frame::write(fd, *payload, timeout, error, maxFrameBytes);
}

ReadStatus readFrame(int fd, Dictionary &dictionary, std::chrono::nanoseconds timeout, uint32_t maxFrameBytes,
                     std::string *error) {
    using Status = frame::ReadResult::Status;
    auto result = frame::read(fd, timeout, maxFrameBytes);
    if (result.status != Status::Ok) {
        if (error) {
            *error = result.error;
        }
        switch (result.status) {
        case Status::Closed:
            return ReadStatus::Ended;
        case Status::TimedOut:
            return ReadStatus::TimedOut;
        default:
            return ReadStatus::Bad;
        }
    }
    auto decoded = decodeFrame(result.payload, error);
    if (!decoded) {
        return ReadStatus::Bad;
    }
    // The caller's dictionary is replaced only here, so a failed read leaves it as it was.
    dictionary = std::move(*decoded);
    return ReadStatus::Ok;
}

Dictionary createReply(const Dictionary &) { return {}; }

struct Connection::State : std::enable_shared_from_this<State> {
    UniqueFd fd;
    std::shared_ptr<DispatchQueue> queue;
    Options options;
    std::mutex mutex;
    EventHandler handler;
    bool active = false;
    bool cancelled = false;
    std::thread reader;
    std::mutex sendMutex;

    void post(Event event) {
        std::weak_ptr<State> weak = weak_from_this();
        queue->async([weak, event = std::move(event)] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            EventHandler h;
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (self->cancelled) {
                    return;
                }
                // The handler is fetched when the event runs, not when it is posted, and is called
                // as a copy outside the lock, so it may call setEventHandler or cancel without
                // deadlocking on the mutex.
                h = self->handler;
            }
            if (h) {
                h(event);
            }
        });
    }

    void read() {
        for (;;) {
            Dictionary message;
            std::string why;
            const ReadStatus status = readFrame(fd.get(), message, options.idleTimeout, options.maxFrameBytes, &why);
            {
                // After a cancel, the read result may just reflect the shutdown done by stop, so
                // it is neither logged nor posted.
                std::lock_guard<std::mutex> lock(mutex);
                if (cancelled) {
                    return;
                }
            }
            if (status == ReadStatus::Ok) {
                post(std::move(message));
                continue;
            }
            // An idle timeout ends the connection just as a bad frame does; only Ended goes
            // unlogged.
            if (status != ReadStatus::Ended) {
                log::platformChannel().error("remote rqm: connection %d ended: %s", fd.get(), why);
            }
            ::shutdown(fd.get(), SHUT_RDWR);
            post(Error::ConnectionInvalid);
            return;
        }
    }

    void stop() {
        {
            // This lock must be released before the join below: the reader takes the same mutex
            // after each read and could otherwise never finish.
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
            handler = nullptr;
        }
        ::shutdown(fd.get(), SHUT_RDWR);
        // The shutdown above wakes a reader blocked on the socket. Once joined, the thread is no
        // longer joinable, so a cancel followed by the destructor skips this step the second time.
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();
            } else {
                reader.join();
            }
        }
    }
};

std::shared_ptr<Connection> Connection::create(UniqueFd fd, std::shared_ptr<DispatchQueue> queue, Options options) {
    if (!fd || !queue) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->fd = std::move(fd);
    state->queue = std::move(queue);
    state->options = options;
    return std::shared_ptr<Connection>(new Connection(std::move(state)));
}

Connection::Connection(std::shared_ptr<State> state) : fState(std::move(state)) {}

Connection::~Connection() { fState->stop(); }

int Connection::socket() const { return fState->fd.get(); }

void Connection::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->handler = std::move(handler);
}

// Starts the reader at most once; a repeated call, or one after cancel, does nothing.
void Connection::activate() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (fState->active || fState->cancelled) {
        return;
    }
    fState->active = true;
    auto *raw = fState.get(); // joined by stop before the state can go
    fState->reader = std::thread([raw] { raw->read(); });
}

bool Connection::send(const Dictionary &message) {
    // Frames go out one at a time, because two threads writing together could interleave their
    // bytes and break the framing.
    std::lock_guard<std::mutex> lock(fState->sendMutex);
    return sendFrame(fState->fd.get(), message, fState->options.sendTimeout, fState->options.maxFrameBytes);
}

void Connection::cancel() { fState->stop(); }

} // namespace platform::rqm::remote

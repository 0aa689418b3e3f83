/*
 * Exchanges dictionaries and file descriptors between processes over Unix sockets. A message is a
 * four-byte length followed by an archive, and its descriptors travel with the first bytes. A
 * Listener's thread accepts clients and hands each one to its handler as a PeerConnection, whose
 * own thread, once resumed, reads messages and delivers them as events. Events that find no
 * handler are dropped, so the handler must be set before resume(). Stopping either kind marks its
 * state as cancelled, wakes the thread and then joins it, without holding the mutex that the
 * thread needs.
 */
#include "platform/rqm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/archive.h"
#include "platform/frame.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace platform::rqm {
namespace {

using Clock = std::chrono::steady_clock;

// Always false, so that a caller can report and return in one statement. The error pointer may be
// null.
bool fail(std::string *error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
    return false;
}

std::string errnoText(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Waits until the socket is ready for `events`; false once the deadline passed.
bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        // The cast above rounds down, so with 0.4 ms left it gives 0; adding 1 makes poll sleep
        // instead of spinning. The cap keeps the value within an int, and a longer wait simply
        // goes round the loop again.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) {
            return true; // ready, or an error the next call reports
        }
    }
}

// A fixed point in time, so the timeout covers a whole message however many calls it takes.
Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Closes every descriptor a control message carried.
void takeDescriptors(msghdr &header, std::vector<UniqueFd> &into, bool &tooMany) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // cmsg_len includes the header, so that is taken off first: two descriptors leave 8 bytes,
        // or 2 ints of 4.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // Owned from this moment, so clearing the vector on a later error closes them.
            into.emplace_back(fd);
        }
    }
    // Counts everything gathered so far, as the descriptors of one message may come with several
    // reads.
    if (into.size() > kMaxDescriptors) {
        tooMany = true;
    }
}

ReadStatus bad(std::string *error, std::string text) {
    fail(error, std::move(text));
    return ReadStatus::Bad;
}

} // namespace

// The name must stay a single file name inside the service folder: a slash would lead out of it, a
// leading dot covers "." and "..", and a zero byte would cut the path short in system calls.
std::optional<std::string> servicePath(const std::string &name) {
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return resolvePath(std::string(kServiceFolder) + "/" + name + ".sock");
}

// Relies on the order of the alternatives in Event; reordering them means changing these cases.
EventType typeOf(const Event &event) {
    switch (event.index()) {
    case 0:
        return EventType::PeerConnection;
    case 1:
        return EventType::Dictionary;
    default:
        return EventType::Error;
    }
}

const char *typeName(EventType type) {
    switch (type) {
    case EventType::PeerConnection:
        return "connection";
    case EventType::Dictionary:
        return "dictionary";
    case EventType::Error:
        return "error";
    }
    return "unknown";
}

// The limit applies to the archive alone, without the four bytes of length that sendMessage puts
// in front.
std::optional<Data> encodeMessage(const Dictionary &dictionary, std::string *error, uint32_t maxBytes) {
    const Value root(dictionary);
    auto data = archive::encode(kMessageKey, root, error);
    if (data && data->size() > maxBytes) {
        fail(error, "the message is above " + std::to_string(maxBytes) + " bytes");
        return std::nullopt;
    }
    return data;
}

// Accepts exactly one top-level key, the one encodeMessage writes, with a dictionary under it.
// Anything else is refused with a reason.
std::optional<Dictionary> decodeMessage(std::span<const uint8_t> payload, std::string *error) {
    archive::Error refusal;
    auto top = archive::decode(payload, archive::kPlainClasses, &refusal);
    if (!top) {
        fail(error, refusal.message());
        return std::nullopt;
    }
    if (top->size() != 1 || top->begin()->first != kMessageKey) {
        fail(error, "the archive holds no message");
        return std::nullopt;
    }
    const auto *value = std::get_if<Value>(&top->begin()->second);
    if (!value || !value->dictionary()) {
        fail(error, "the message is not a dictionary");
        return std::nullopt;
    }
    return *value->dictionary();
}

// The descriptors are only lent: the kernel gives the peer duplicates and the caller still has to
// close its own. True means that the socket took all the bytes, not that the peer has read them.
bool sendMessage(int fd, const Dictionary &dictionary, std::span<const int> descriptors,
                 std::chrono::nanoseconds timeout, std::string *error) {
    if (descriptors.size() > kMaxDescriptors) {
        return fail(error, "more than " + std::to_string(kMaxDescriptors) + " descriptors");
    }
    auto payload = encodeMessage(dictionary, error);
    if (!payload) {
        return false;
    }
    Data bytes;
    const auto length = frame::encodeLength(static_cast<uint32_t>(payload->size()));
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), payload->begin(), payload->end());

    const auto deadline = deadlineAfter(timeout);
    size_t sent = 0;
    bool descriptorsSent = descriptors.empty();
    // Sized for the largest number of descriptors, which is why the count is checked at the top,
    // and aligned because it is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    while (sent < bytes.size()) {
        iovec part{bytes.data() + sent, bytes.size() - sent};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // Attached until a send succeeds and then left out, otherwise each further part of a long
        // message would deliver the descriptors again.
        if (!descriptorsSent) {
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
            cmsghdr *c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
            std::memcpy(CMSG_DATA(c), descriptors.data(), sizeof(int) * descriptors.size());
        }
        // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT leaves
        // the waiting to waitReady, so the deadline holds on a blocking socket too.
        const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            descriptorsSent = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(error, errnoText("sendmsg"));
        }
        if (!waitReady(fd, POLLOUT, deadline)) {
            return fail(error, "timed out sending a message");
        }
    }
    return true;
}

// Ended means that the peer closed between two messages. A close in the middle, a timeout or
// unreadable content is Bad, after which the position in the stream is no longer known.
ReadStatus readMessage(int fd, Message &message, std::chrono::nanoseconds timeout, std::string *error) {
    // Also closes descriptors left in the message from an earlier read.
    message = Message{};
    const auto deadline = deadlineAfter(timeout);
    uint8_t lengthBytes[4];
    size_t got = 0;
    bool tooMany = false;
    // Asks for no more than what is missing from the length, so nothing of the payload or the next
    // message is taken here.
    while (got < sizeof lengthBytes) {
        iovec part{lengthBytes + got, sizeof lengthBytes - got};
        // Has room for one descriptor more than allowed, so that an excess is noticed.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kMaxDescriptors + 1))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks received descriptors at once, leaving no moment in which another
        // thread's exec could inherit them.
        const ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            takeDescriptors(header, message.descriptors, tooMany);
            if ((header.msg_flags & MSG_CTRUNC) || tooMany) {
                message.descriptors.clear();
                return bad(error, "more than " + std::to_string(kMaxDescriptors) + " descriptors");
            }
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            if (got == 0) {
                fail(error, "the peer ended the connection");
                return ReadStatus::Ended;
            }
            return bad(error, "the peer ended the connection inside a message");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return bad(error, errnoText("recvmsg"));
        }
        if (!waitReady(fd, POLLIN, deadline)) {
            return bad(error, "timed out reading a message");
        }
    }
    const uint32_t length = frame::decodeLength(std::span<const uint8_t, 4>(lengthBytes, 4));
    // Checked before the buffer is made, as the four bytes could otherwise ask for up to 4 GiB.
    if (length > kMaxMessageBytes) {
        message.descriptors.clear();
        return bad(error, "a message of " + std::to_string(length) + " bytes is above the bound");
    }
    Data payload(length);
    size_t filled = 0;
    while (filled < length) {
        // A plain recv takes no descriptors. They belong to the first bytes of a message, which
        // the loop above has already read.
        const ssize_t n = ::recv(fd, payload.data() + filled, length - filled, MSG_DONTWAIT);
        if (n > 0) {
            filled += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The order matters: errno says nothing when n is 0, and waitReady is reached only if
        // there was simply no data yet.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !waitReady(fd, POLLIN, deadline)) {
            message.descriptors.clear();
            return bad(error, n == 0 ? "the peer ended the connection inside a message" : "a message did not arrive");
        }
    }
    auto dictionary = decodeMessage(payload, error);
    if (!dictionary) {
        message.descriptors.clear();
        return ReadStatus::Bad;
    }
    message.dictionary = std::move(*dictionary);
    return ReadStatus::Ok;
}

// The peer is checked after connecting, because the path alone does not show which user is
// listening. On refusal the descriptor is closed as it goes out of scope.
std::optional<UniqueFd> connectService(const std::string &name, std::chrono::nanoseconds timeout, std::string *error) {
    const auto path = servicePath(name);
    if (!path) {
        fail(error, "not a service name: " + name);
        return std::nullopt;
    }
    auto fd = unix_socket::connect(*path, timeout, error);
    if (fd && !unix_socket::isTrustedPeer(fd->get())) {
        fail(error, "the service runs as another user");
        return std::nullopt;
    }
    return fd;
}

// Peer connections.

struct PeerConnection::State : std::enable_shared_from_this<State> {
    // Only shut down by stop() and closed with the state, so the reader never polls a number that
    // has been given to another file.
    UniqueFd fd;
    std::chrono::nanoseconds messageTimeout{};
    // Guards handler, started and cancelled.
    std::mutex mutex;
    EventHandler handler;
    bool started = false;
    bool cancelled = false;
    // Atomic because Listener::State::reapLocked reads it under the listener's mutex, not this
    // one.
    std::atomic<bool> finished{false};
    std::thread reader;
    // Keeps concurrent messages from mixing on the socket. It is separate from the other mutex, so
    // a slow send does not hold up cancel() or the delivery of events.
    std::mutex sendMutex;

    // Returns a copy, so the handler runs without the lock and may itself call cancel() or
    // setEventHandler().
    EventHandler currentHandler() {
        std::lock_guard<std::mutex> lock(mutex);
        return cancelled ? EventHandler() : handler;
    }

    void deliver(const Event &event) {
        if (auto h = currentHandler()) {
            h(event);
        }
    }

    void read() {
        for (;;) {
            // Waits without limit, since an idle connection is no fault. The message timeout
            // starts in readMessage, once there is something to read.
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno == EINTR) {
                continue;
            }
            {
                // The shutdown in stop() wakes the poll too; this check ends the loop quietly in
                // that case.
                std::lock_guard<std::mutex> lock(mutex);
                if (cancelled) {
                    break;
                }
            }
            auto message = std::make_shared<Message>();
            std::string why;
            const ReadStatus status = readMessage(fd.get(), *message, messageTimeout, &why);
            if (status != ReadStatus::Ok) {
                if (status == ReadStatus::Bad) {
                    log::platformChannel().error("rqm: a peer sent what is not a message: %s", why);
                }
                ::shutdown(fd.get(), SHUT_RDWR);
                // Delivered for a normal end as well as for a bad message, and always as the last
                // event.
                deliver(Error::ConnectionInvalid);
                break;
            }
            deliver(message);
        }
        finished = true;
    }

    // The order counts: the flag first, so no further handler is fetched, then the shutdown to
    // wake the reader, then the join. A second call finds no thread left to join.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
            handler = nullptr;
        }
        ::shutdown(fd.get(), SHUT_RDWR);
        if (reader.joinable()) {
            // True when a handler cancels its own connection. Joining itself would deadlock, so
            // the thread is detached and ends by itself, with the state kept alive by the pointer
            // it captured.
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();
            } else {
                reader.join();
            }
        }
    }
};

PeerConnection::PeerConnection(std::shared_ptr<State> state) : fState(std::move(state)) {}

PeerConnection::~PeerConnection() { fState->stop(); }

// Takes effect from the next event; a call in progress goes on with the old handler.
void PeerConnection::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->handler = std::move(handler);
}

void PeerConnection::resume() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    // Besides making repeated calls harmless, this keeps a running thread from being assigned
    // over, which would terminate the process.
    if (fState->started || fState->cancelled) {
        return;
    }
    fState->started = true;
    // The reader keeps the state alive; the connection joins it before the state can go.
    fState->reader = std::thread([state = fState] { state->read(); });
}

void PeerConnection::cancel() { fState->stop(); }

// Works without resume(), which only concerns reading. It may block up to the message timeout if
// the peer does not read.
bool PeerConnection::send(const Dictionary &dictionary, std::span<const int> descriptors) {
    std::lock_guard<std::mutex> lock(fState->sendMutex);
    return sendMessage(fState->fd.get(), dictionary, descriptors, fState->messageTimeout);
}

// Listeners.

struct Listener::State {
    std::string path;
    ListenerOptions options;
    UniqueFd fd;
    // An eventfd that stop() writes to in order to wake the acceptor from its poll.
    UniqueFd stopFd;
    std::mutex mutex;
    EventHandler handler;
    bool started = false;
    bool cancelled = false;
    // Keeps each connection alive even if the handler does not store it. One that is never resumed
    // does not finish and stays here until stop().
    std::vector<std::shared_ptr<PeerConnection>> peers;
    std::thread acceptor;

    // The caller must hold the mutex. Letting the last reference go joins the reader, which is
    // brief, as finished is the last thing it sets.
    void reapLocked() {
        // A peer whose reader has finished is let go; its owner may still hold it.
        std::erase_if(peers, [](const std::shared_ptr<PeerConnection> &peer) { return peer->fState->finished.load(); });
    }

    void accept() {
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                log::platformChannel().error("rqm %s: poll failed: %s", path, std::strerror(errno));
                return;
            }
            // Looked at first, so waiting clients are no longer accepted once the listener stops.
            if (fds[1].revents) {
                return;
            }
            auto client = unix_socket::accept(fd.get());
            if (!client) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    log::platformChannel().error("rqm %s: accept failed: %s", path, std::strerror(errno));
                    // After such a failure the client may still be waiting, so poll would return
                    // at once; the pause keeps the loop from spinning and filling the log.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            if (!unix_socket::isTrustedPeer(client->get())) {
                const auto uid = unix_socket::peerUid(client->get());
                log::platformChannel().error("rqm %s: refused a peer running as uid %lld", path,
                                             uid ? static_cast<long long>(*uid) : -1LL);
                continue;
            }
            // Handed over before it is started: the event handler must call resume(), and what the
            // client sends until then waits in the socket.
            auto peerState = std::make_shared<PeerConnection::State>();
            peerState->fd = std::move(*client);
            peerState->messageTimeout = options.messageTimeout;
            std::shared_ptr<PeerConnection> peer(new PeerConnection(peerState));
            EventHandler current;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Checked under the same lock as the insertion: stop() has already taken the list
                // by then, and a peer added later would never be cancelled.
                if (cancelled) {
                    return;
                }
                reapLocked();
                peers.push_back(peer);
                current = handler;
            }
            // Called without the lock, so that the handler may use the listener.
            if (current) {
                current(peer);
            }
        }
    }

    void stop() {
        std::vector<std::shared_ptr<PeerConnection>> toCancel;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            handler = nullptr;
            // Taken out under the lock but cancelled after it is released, because cancel() can
            // wait for a reader whose handler is calling this listener.
            toCancel.swap(peers);
        }
        // An eventfd takes exactly eight bytes. Nobody reads it back, so it stays ready and the
        // acceptor cannot miss it.
        const uint64_t one = 1;
        (void)::write(stopFd.get(), &one, sizeof one);
        if (acceptor.joinable()) {
            if (acceptor.get_id() == std::this_thread::get_id()) {
                acceptor.detach();
            } else {
                acceptor.join();
            }
        }
        for (auto &peer : toCancel) {
            peer->cancel();
        }
        ::unlink(path.c_str());
    }
};

// Returns a listener that is already bound: clients can connect, but none is accepted before
// resume(). Each failure gives null with a reason.
std::shared_ptr<Listener> Listener::create(const std::string &name, std::string *error, ListenerOptions options) {
    const auto path = servicePath(name);
    if (!path) {
        fail(error, "not a service name: " + name);
        return nullptr;
    }
    // The folder is private to this user; made before the socket so it is never wider.
    const std::filesystem::path folder = std::filesystem::path(*path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even if it
    // leads to a directory.
    if (ec || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail(error, "cannot make the folder " + folder.string());
        return nullptr;
    }
    // Narrows a folder that was there before or was made with a wider umask, for example from 0755
    // to 0700.
    if (st.st_uid == ::getuid() && (st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        fail(error, errnoText("chmod"));
        return nullptr;
    }
    auto fd = unix_socket::listen(*path, error);
    if (!fd) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->path = *path;
    state->options = options;
    state->fd = std::move(*fd);
    state->stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The socket file exists by now, so this path has to remove it as well.
    if (!state->stopFd) {
        fail(error, errnoText("eventfd"));
        ::unlink(path->c_str());
        return nullptr;
    }
    return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::shared_ptr<State> state) : fState(std::move(state)) {}

Listener::~Listener() { fState->stop(); }

const std::string &Listener::path() const { return fState->path; }

void Listener::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->handler = std::move(handler);
}

// Starts the acceptor at most once, and not at all after cancel().
void Listener::resume() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (fState->started || fState->cancelled) {
        return;
    }
    fState->started = true;
    auto *raw = fState.get(); // joined by stop before the state can go
    fState->acceptor = std::thread([raw] { raw->accept(); });
}

void Listener::cancel() { fState->stop(); }

TransactionHandle beginTransaction(const std::string &name) { return transactions()->create(name); }

// A null handle is ignored, so callers need not check what they hold.
void endTransaction(const TransactionHandle &transaction) {
    if (transaction) {
        transactions()->release(transaction);
    }
}

} // namespace platform::rqm

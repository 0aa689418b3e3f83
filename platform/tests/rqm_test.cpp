/*
 * Sends messages with dictionaries and file descriptors over local sockets, and checks what the
 * receiving side accepts, refuses and closes. A listener hands out a peer for a client that
 * connects, and the peer then reports either a message or that its connection is invalid. The
 * later tests take a descriptor out of such a message to open a pairing connection, and run
 * handlers when a descriptor becomes readable. Names and socket files live under a temporary state
 * root.
 */
#include "platform/rqm.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/brantle.h"
#include "platform/frame.h"
#include "platform/read_source.h"
#include "platform/testing/temp_root.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Events of a listener and its peers, in arrival order.
struct Events {
    // Guards the fields below, since the handlers add to them while the test thread waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<rqm::PeerConnection>> peers;
    std::vector<std::shared_ptr<rqm::Message>> messages;
    int invalid = 0;

    // A listener event carries a new peer. The peer gets its handler before it is resumed, so its
    // first message has somewhere to go, and it is then kept in the list, which holds a reference
    // to it.
    void attach(rqm::Listener &listener) {
        listener.setEventHandler([this](const rqm::Event &event) {
            auto peer = std::get<std::shared_ptr<rqm::PeerConnection>>(event);
            peer->setEventHandler([this](const rqm::Event &message) {
                std::lock_guard<std::mutex> lock(mutex);
                if (rqm::isConnectionInvalid(message)) {
                    ++invalid;
                } else {
                    messages.push_back(std::get<std::shared_ptr<rqm::Message>>(message));
                }
                changed.notify_all();
            });
            peer->resume();
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(peer);
        });
        listener.resume();
    }

    // The condition runs with the mutex held, so callers can read the fields in it without
    // locking. Returns false after five seconds.
    bool waitFor(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, done);
    }
};

// Returns the read end first and the write end second, each closed by its owner.
std::pair<UniqueFd, UniqueFd> pipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(Rqm, MessagesCarryDictionariesAndDescriptors) {
    platform::testing::TempStateRoot root;
    auto listener = rqm::Listener::create("com.quenta.test");
    ASSERT_TRUE(listener);
    struct stat st {};
    ASSERT_EQ(::stat(listener->path().c_str(), &st), 0);
    // Only the owner may open the socket or enter its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(listener->path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Events events;
    events.attach(*listener);
    auto client = rqm::connectService("com.quenta.test", 1s);
    ASSERT_TRUE(client);
    auto [readEnd, writeEnd] = pipePair();
    // Only the number is lent to the send. The receiver gets a descriptor of its own for the same
    // pipe, and the byte written through it below comes out at this test's read end.
    const int passed[] = {writeEnd.get()};
    ASSERT_TRUE(rqm::sendMessage(client->get(), {{"hello", Value("world")}}, passed, 1s));
    ASSERT_TRUE(events.waitFor([&] { return !events.messages.empty(); }));
    {
        const auto &message = *events.messages.front();
        EXPECT_EQ(message.dictionary, (Dictionary{{"hello", Value("world")}}));
        ASSERT_EQ(message.descriptors.size(), 1u);
        ASSERT_EQ(::write(message.descriptors[0].get(), "x", 1), 1);
        char c = 0;
        EXPECT_EQ(::read(readEnd.get(), &c, 1), 1);
        // A received descriptor must not leak into programs started later, so it has to carry the
        // close-on-exec flag.
        EXPECT_EQ(::fcntl(message.descriptors[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }

    // Five descriptors, and a length above the bound, are not messages: the peer is invalid.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        auto bad = rqm::connectService("com.quenta.test", 1s);
        ASSERT_TRUE(bad);
        const int before = events.invalid;
        if (kind == 0) {
            int five[5];
            std::fill(std::begin(five), std::end(five), writeEnd.get());
            EXPECT_FALSE(rqm::sendMessage(bad->get(), {}, five, 1s)) << "the sender refuses too";
            // The sender refuses five descriptors, so the control message is built by hand to
            // reach the receiver. The buffer is aligned because the macros treat it as a cmsghdr.
            // CMSG_SPACE includes the trailing padding, while the length field takes CMSG_LEN,
            // which does not.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof five)] = {};
            // On Linux a stream socket needs at least one byte of ordinary data to carry
            // descriptors.
            uint8_t byte = 0;
            iovec part{&byte, 1};
            msghdr header{};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof five);
            std::memcpy(CMSG_DATA(c), five, sizeof five);
            ASSERT_EQ(::sendmsg(bad->get(), &header, MSG_NOSIGNAL), 1);
        } else {
            // Just the four length bytes are sent, one above the limit and with no body, so the
            // peer has to refuse on the length alone and not wait for the data.
            const auto length = frame::encodeLength(rqm::kMaxMessageBytes + 1);
            ASSERT_EQ(::send(bad->get(), length.data(), 4, MSG_NOSIGNAL), 4);
        }
        EXPECT_TRUE(events.waitFor([&] { return events.invalid == before + 1; }));
        char c;
        EXPECT_EQ(::recv(bad->get(), &c, 1, 0), 0) << "closed";
    }
    client.reset(); // the end of a peer is "connection invalid" too
    // The two bad connections and the ended client make three.
    EXPECT_TRUE(events.waitFor([&] { return events.invalid == 3; }));
    // Neither bad connection delivered a message, so only the first one is there.
    EXPECT_EQ(events.messages.size(), 1u);
}

TEST(Rqm, AServedNameIsRefusedAndAStaleSocketReplaced) {
    platform::testing::TempStateRoot root;
    auto first = rqm::Listener::create("com.quenta.test");
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(rqm::Listener::create("com.quenta.test", &error));
    EXPECT_NE(error.find("served by another process"), std::string::npos) << error;
    // Ends the first listener, so the name is free for the stale socket below.
    first.reset();

    // A socket whose server has ended.
    const std::string path = *rqm::servicePath("com.quenta.test");
    {
        // Binding creates the socket file, and closing the descriptor does not remove it. What
        // remains is a path with nobody behind it, which the next create() has to replace and not
        // take for a running server.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    EXPECT_TRUE(rqm::Listener::create("com.quenta.test"));
    // The name becomes part of a path, so an empty name, a slash or a leading dot is refused
    // before any socket is made.
    for (const char *name : {"", "../etc", ".hidden", "a/b"}) {
        EXPECT_FALSE(rqm::servicePath(name)) << name;
        EXPECT_FALSE(rqm::Listener::create(name)) << name;
    }
}

TEST(Brantle, CheckInInformationAndThePairingConnection) {
    auto [readEnd, writeEnd] = pipePair();
    struct Case {
        const char *name;
        bool withInfo;
        int descriptors;
    };
    // Check-in needs the information and exactly one descriptor. The first case has the right
    // number of descriptors and lacks only the information; the other two have the information
    // with 0 or 2 descriptors.
    for (const Case &c :
         {Case{"no information", false, 1}, Case{"no descriptor", true, 0}, Case{"two descriptors", true, 2}}) {
        SCOPED_TRACE(c.name);
        rqm::Message message;
        if (c.withInfo) {
            message.dictionary[brantle::kCheckInInfoKey] = Value(Dictionary{});
        }
        for (int i = 0; i < c.descriptors; ++i) {
            // The message closes the descriptors it holds, so it gets duplicates and the pipe's
            // read end stays open for later use.
            message.descriptors.emplace_back(::dup(readEnd.get()));
        }
        std::optional<brantle::CheckInInfo> info;
        EXPECT_EQ(brantle::copyCheckInInfo(message, info), -1);
    }
    std::shared_ptr<brantle::Connection> connection;
    // A pipe is a valid descriptor but not a socket, so check-in fails even under the right key.
    brantle::CheckInInfo aPipe{{}, std::make_shared<UniqueFd>(::dup(readEnd.get()))};
    EXPECT_LT(brantle::secureCheckIn({{brantle::kCheckInConnectionInfoKey, aPipe}}, 0, connection), 0);
    EXPECT_LT(brantle::secureCheckIn({{"other", aPipe}}, 0, connection), 0);

    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    UniqueFd host(ends[0]);
    // Takes over the second end of the pair, while the test plays the host on the first.
    brantle::CheckInInfo socket{{}, std::make_shared<UniqueFd>(ends[1])};
    ASSERT_EQ(brantle::secureCheckIn({{brantle::kCheckInConnectionInfoKey, socket}}, 0, connection), 0);
    uint8_t buffer[8];
    // Nothing waiting gives 0 without blocking. A closed stream gives -1, the reverse of the usual
    // reading of recv(), where 0 is the end.
    EXPECT_EQ(connection->receive(buffer, sizeof buffer), 0) << "nothing yet";
    ASSERT_EQ(::send(host.get(), "abc", 3, 0), 3);
    EXPECT_EQ(connection->receive(buffer, sizeof buffer), 3);
    EXPECT_EQ(connection->send(buffer, 3), 3);
    host.reset();
    EXPECT_EQ(connection->receive(buffer, sizeof buffer), -1) << "the end of the stream is not nothing yet";
    EXPECT_EQ(connection->send(buffer, 3), -1) << "no SIGPIPE either";
}

TEST(ReadSource, RunsOnReadabilityThenItsCancelHandlerOnce) {
    auto [readEnd, writeEnd] = pipePair();
    auto executor = ConcurrentExecutor::create("read-source-test", 2);
    auto source = DispatchReadSource::create(readEnd.get(), executor);
    ASSERT_TRUE(source);
    std::atomic<int> events{0}, cancels{0};
    Semaphore cancelled;
    // The source stores its handler, so capturing a shared pointer there would make the source
    // keep itself alive.
    std::weak_ptr<DispatchReadSource> weak = source;
    source->setEventHandler([&, weak] {
        ++events;
        if (auto s = weak.lock()) {
            // Cancels from inside the handler. The byte is not read, so the pipe stays readable,
            // and the final count of 1 shows that no further event follows the cancel.
            s->cancel();
        }
    });
    source->setCancelHandler([&] {
        // The executor has two threads, so this order has to come from the source and not from a
        // single worker.
        EXPECT_EQ(events.load(), 1) << "after the event handler";
        ++cancels;
        cancelled.signal();
    });
    source->resume();
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
    ASSERT_TRUE(cancelled.waitFor(5s));
    // A second cancel has no effect. The pause after it gives a stray event or cancel handler time
    // to show up in the counts.
    source->cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(cancels.load(), 1);
}

} // namespace

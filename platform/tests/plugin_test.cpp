/*
 * Tests the path of a plug-in message from the bottom up: framed bytes on a socket, the listening
 * socket, and then a client's request answered by a service. SocketPair gives two connected ends
 * within the process, so that a test can put chosen bytes on one and let the code under test read
 * the other. TestServer runs the service on a thread of its own and completes requests as its Mode
 * says. Tests that run a server create the TempStateRoot first: the socket lies under it, and
 * reverse destruction stops the server before the root goes.
 */
#include "platform/plugin.h"

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/frame.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "platform/unix_socket.h"

using namespace platform;
using namespace platform::plugin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct SocketPair {
    UniqueFd a, b;
    // gtest's ASSERT macros return from the function, which a constructor does not allow, so a
    // failure is recorded with EXPECT.
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Sends bytes as given, without the frame writer, so that broken or oversized frames can be
// produced. The payloads are small enough to go out in one send.
void sendRaw(int fd, const Data &bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

// Puts the length in front of the payload: {1, 2} becomes 2, 0, 0, 0, 1, 2. No limit is applied
// here, which lets a test send more than the reader accepts.
Data framed(const Data &payload) {
    const auto length = frame::encodeLength(static_cast<uint32_t>(payload.size()));
    Data out(length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A plug-in service for the tests: how it completes is set per test.
class TestServer : public HarrowPluginServer {
public:
    // Silent and Drop differ in what becomes of the completion. Silent keeps it alive and
    // uncalled, so the client has to wait out its timeout; Drop lets it be destroyed uncalled,
    // which must end the exchange early.
    enum class Mode { Echo, Silent, Fail, Twice, Drop, Throw };

    TestServer(std::string name, EndpointTable table, Mode mode)
        : HarrowPluginServer(std::move(name), Options{std::move(table), 2s, 4, false}), fMode(mode) {}

    // Stops and joins before the members and the base go, because the thread still uses them, and
    // destroying a joinable std::thread ends the program. The check is needed since finish may
    // have joined already.
    ~TestServer() override {
        stop();
        if (fThread.joinable()) {
            fThread.join();
        }
    }

    // resume occupies its thread until stop is called. Waiting for the listening state means that
    // a client created after start finds the socket in place.
    void start() {
        fThread = std::thread([this] { fResumed = resume(); });
        ASSERT_TRUE(waitUntilListening(5s));
    }
    // Ends the service and returns what resume returned. The result is read after the join, when
    // the thread can no longer write it. To be called once and after start, as a thread that is
    // not joinable cannot be joined.
    bool finish() {
        stop();
        fThread.join();
        return fResumed;
    }

    // The echo carries the request's name and dictionary and the fixed number 7, so a test can
    // tell a full round trip from an empty or default response.
    void handleMessage(const WLMessageRequest &request, Completion completion) override {
        WLMessageResponse echo(request.messageStr(), 7, request.requestDict());
        switch (fMode) {
        case Mode::Echo:
            completion(true, echo);
            return;
        case Mode::Silent: {
            std::lock_guard<std::mutex> lock(fMutex);
            // Stored in a member so that it outlives this call and is released no earlier than the
            // server.
            fHeld.push_back(std::move(completion));
            return;
        }
        case Mode::Fail:
            completion(false, echo);
            return;
        case Mode::Twice:
            completion(true, echo);
            // Differs from the first answer in name and number, so the test can see which one
            // reached the client.
            completion(true, WLMessageResponse("second", 8, {}));
            return;
        case Mode::Drop:
            return;
        case Mode::Throw:
            throw std::runtime_error("handler failure");
        }
    }

private:
    Mode fMode;
    std::thread fThread;
    // Written by the service thread without a lock; finish joins that thread before reading it.
    bool fResumed = false;
    std::mutex fMutex;
    std::vector<Completion> fHeld;
};

const EndpointTable kTable{{"test.Plugin", "/var/run/ostrand/rqm/plugins/test.Plugin.sock"}};

} // namespace

TEST(Frame, ReadsWhatWasWrittenAndBoundsTheLength) {
    SocketPair pair;
    const Data payload{1, 2, 3, 4, 5};
    std::string error;
    ASSERT_TRUE(frame::write(pair.a.get(), payload, 1s, &error)) << error;
    // The writer's end stays open, so the read has to stop by the length and not by the end of the
    // stream.
    auto got = frame::read(pair.b.get(), 1s);
    EXPECT_EQ(got.status, frame::ReadResult::Status::Ok);
    EXPECT_EQ(got.payload, payload);

    // The length is little-endian and bounded before anything more is read.
    const auto prefix = frame::encodeLength(0x01020304);
    EXPECT_EQ(Data(prefix.begin(), prefix.end()), (Data{4, 3, 2, 1}));
    EXPECT_FALSE(frame::write(pair.a.get(), Data(11), 1s, &error, 10));
    EXPECT_EQ(error, "a payload of 11 bytes, more than 10");
    // The frame writer has just refused this payload, so it is sent raw to reach the reader's own
    // limit.
    sendRaw(pair.a.get(), framed(Data(11)));
    got = frame::read(pair.b.get(), 1s, 10);
    EXPECT_EQ(got.status, frame::ReadResult::Status::TooLong);
    // The announced length is still reported, although the payload was not accepted.
    EXPECT_EQ(got.length, 11u);
}

TEST(Frame, ShortStreamsAndSilencesAreTold) {
    const struct {
        const char *name;
        Data sent;
        // Decides what the reader meets after the bytes sent: the end of the stream if the peer
        // closes, silence until the timeout if it does not.
        bool close;
        // Closed is kept for an end before the first byte of a frame. Once part of the length or
        // payload has arrived, the same end counts as Failed.
        frame::ReadResult::Status status;
        const char *error;
    } cases[] = {
        {"closed before the frame", {}, true, frame::ReadResult::Status::Closed, "the peer closed the connection"},
        {"closed inside the length",
         {5, 0},
         true,
         frame::ReadResult::Status::Failed,
         "the stream ended inside the length"},
        {"closed inside the payload",
         {5, 0, 0, 0, 1, 2},
         true,
         frame::ReadResult::Status::Failed,
         "the stream ended after 2 of 5 payload bytes"},
        {"silent inside the payload",
         {5, 0, 0, 0, 1},
         false,
         frame::ReadResult::Status::TimedOut,
         "the payload was not complete in time"},
        {"silent", {}, false, frame::ReadResult::Status::TimedOut, "no complete length in time"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        if (!c.sent.empty()) {
            sendRaw(pair.a.get(), c.sent);
        }
        if (c.close) {
            // What was sent before the close can still be read, so the reader gets those bytes
            // first and then the end of the stream.
            pair.a.reset();
        }
        const auto got = frame::read(pair.b.get(), 100ms);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.error, c.error);
        // A partial payload is not handed out, not even the 2 of 5 bytes that did arrive.
        EXPECT_TRUE(got.payload.empty());
    }
}

TEST(UnixSocket, ListensPrivatelyAndReplacesOnlyAnEndedServersSocket) {
    platform::testing::TempStateRoot root;
    const std::string path = resolvePath("/var/run/test/a.sock");
    std::string error;
    {
        // Lives until the end of this block. Its socket file remains afterwards, which sets up the
        // takeover that follows.
        auto listener = unix_socket::listen(path, &error);
        ASSERT_TRUE(listener) << error;
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link to a socket would not pass.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Someone serves it: a second server is refused.
        EXPECT_FALSE(unix_socket::listen(path, &error));
        EXPECT_EQ(error, path + " is served by another process");
        auto client = unix_socket::connect(path, 1s, &error);
        ASSERT_TRUE(client) << error;
        EXPECT_TRUE(unix_socket::isTrustedPeer(client->get()));
        // Both ends belong to this process, so the peer must have its own user id.
        EXPECT_EQ(unix_socket::peerUid(client->get()), ::getuid());
    }
    // The server ended and left its socket: the next one takes the path.
    EXPECT_TRUE(unix_socket::listen(path, &error)) << error;

    const std::string file = resolvePath("/var/run/test/file.sock");
    // A plain file where the socket should go: listening must fail and leave the content alone,
    // since only a leftover socket may be replaced.
    std::ofstream(file) << "keep";
    EXPECT_FALSE(unix_socket::listen(file, &error));
    EXPECT_EQ(error, file + " exists and is not a socket left by an ended server");
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(unix_socket::connect(resolvePath("/var/run/test/none.sock"), 100ms, &error));
}

TEST(PluginFramework, SupportedClassesAreThePlainKindsWithoutDataAndTheMessages) {
    using archive::Class;
    const auto set = WLMessage::supportedClasses();
    for (Class c : {Class::Null, Class::Number, Class::String, Class::Array, Class::Dictionary, Class::MessageRequest,
                    Class::MessageResponse}) {
        EXPECT_TRUE(set.contains(c));
    }
    EXPECT_FALSE(set.contains(Class::Data));
    EXPECT_EQ(socketPath(builtInEndpoints(), "quenta.Tamsel"),
              resolvePath("/var/run/ostrand/rqm/plugins/quenta.Tamsel.sock"));
    // The name is looked up in the table and not pasted into a path, so one with "../" finds no
    // entry.
    EXPECT_EQ(socketPath(builtInEndpoints(), "../quenta.Tamsel"), std::nullopt);
    // Compares addresses: asking again for the same number must return the same handle, not an
    // equal copy.
    EXPECT_EQ(&getLogHandle(1), &getLogHandle(1));
    EXPECT_EQ(getLogHandle(1).category(), "framework");
}

TEST(PluginFramework, ARequestGoesToItsServiceAndTheResponseComesBack) {
    platform::testing::TempStateRoot root;
    TestServer server("test.Plugin", kTable, TestServer::Mode::Echo);
    server.start();
    HXPluginManager manager(kTable, 2s);
    const WLMessageRequest request("test.Plugin", Dictionary{{"key", "val"}, {"n", Value(Array{Value(1)})}});
    std::optional<WLMessageResponse> response;
    // The response is an out parameter that stays empty unless an answer arrives, which is how
    // callers learn of failure.
    manager.getClient(request.messageStr())->sendMessage(request, response);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, WLMessageResponse("test.Plugin", 7, request.requestDict()));
    // A second exchange needs a second connection, which works as well.
    response.reset();
    manager.getClient(request.messageStr())->sendMessage(request, response);
    EXPECT_TRUE(response);
    EXPECT_TRUE(server.finish());
    // An orderly stop removes the socket file. This is checked after finish and while the root
    // still exists, because the path is resolved beneath it.
    EXPECT_NE(::access(socketPath(kTable, "test.Plugin")->c_str(), F_OK), 0) << "the socket stays behind";
}

TEST(PluginFramework, WhenNothingAnswersTheSlotStaysEmpty) {
    const struct {
        const char *name;
        TestServer::Mode mode;
        bool waitsForTimeout;
    } cases[] = {
        {"silent", TestServer::Mode::Silent, true},
        {"failure", TestServer::Mode::Fail, false},
        {"completion dropped", TestServer::Mode::Drop, false},
        {"handler threw", TestServer::Mode::Throw, false},
    };
    constexpr auto kTimeout = 1s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TempStateRoot root;
        TestServer server("test.Plugin", kTable, c.mode);
        server.start();
        HXPluginManager manager(kTable, kTimeout);
        std::optional<WLMessageResponse> response;
        const auto start = Clock::now();
        manager.getClient("test.Plugin")->sendMessage(WLMessageRequest("test.Plugin", {}), response);
        const auto took = Clock::now() - start;
        EXPECT_FALSE(response);
        // A silent handler has to use up the whole timeout. The other three must come back sooner,
        // which shows that the client was told no answer would come and did not just run out of
        // time.
        if (c.waitsForTimeout) {
            EXPECT_GE(took, kTimeout);
        } else {
            EXPECT_LT(took, kTimeout);
        }
        // Leaves slack for a slow machine: with a timeout of one second, the call may take up to
        // three.
        EXPECT_LT(took, kTimeout + 2s);
    }
}

TEST(PluginFramework, TheFirstCompletionAnswers) {
    platform::testing::TempStateRoot root;
    // Created before the server so that it is in place when the server's thread logs.
    log::CaptureSink capture;
    TestServer server("test.Plugin", kTable, TestServer::Mode::Twice);
    server.start();
    HXPluginManager manager(kTable, 2s);
    std::optional<WLMessageResponse> response;
    manager.getClient("test.Plugin")->sendMessage(WLMessageRequest("test.Plugin", {}), response);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->name(), "test.Plugin");
    // The second completion runs after the first answered, on the server's thread.
    EXPECT_TRUE(capture.waitFor("a request was completed twice; the second is dropped", 5s));
}

TEST(PluginFramework, NamesWithoutAServiceAnswerNothingAtOnce) {
    platform::testing::TempStateRoot root;
    HXPluginManager manager(kTable, 5s);
    // No name, a name that is not in the table, one with path parts, and one that is listed but
    // has no server running in this test.
    const std::optional<std::string> names[] = {std::nullopt, std::string("quenta.Nope"),
                                                std::string("../../test.Plugin"), std::string("test.Plugin")};
    for (const auto &name : names) {
        SCOPED_TRACE(name.value_or("(none)"));
        std::optional<WLMessageResponse> response;
        const auto start = Clock::now();
        manager.getClient(name)->sendMessage(WLMessageRequest(name.value_or(""), {}), response);
        EXPECT_FALSE(response);
        // The timeout is five seconds, so returning within one shows that nothing was waited for.
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(PluginFramework, TheRequestReaderTakesOnlyARequestAtTheRoot) {
    const WLMessageRequest request("n", Dictionary{{"k", "v"}});
    const struct {
        const char *name;
        Data payload;
        // Null marks the one case that must be accepted.
        const char *error;
    } cases[] = {
        {"a request", *archive::encode(archive::kRootKey, request), nullptr},
        {"a dictionary", *archive::encode(archive::kRootKey, Value(Dictionary{})), "the root is no WLMessageRequest"},
        {"a response", *archive::encode(archive::kRootKey, WLMessageResponse()), "the root is no WLMessageRequest"},
        {"another key", *archive::encode("other", request), "the archive holds something besides its root"},
        {"more keys", *archive::encode(archive::TopLevel{{"root", request}, {"x", Value()}}),
         "the archive holds something besides its root"},
        {"data inside", *archive::encode(archive::kRootKey, WLMessageRequest("n", Dictionary{{"d", Data{1}}})),
         "offset 19: object 2 is a data, which is not allowed"},
        {"not an archive", Data{1, 2, 3}, "offset 0: shorter than the magic number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        // Every payload is framed correctly, so a refusal comes from what the archive holds and
        // not from its transport.
        sendRaw(pair.a.get(), framed(c.payload));
        std::string error;
        auto got = readRequest(pair.b.get(), 1s, &error);
        if (!c.error) {
            ASSERT_TRUE(got) << error;
            EXPECT_EQ(*got, request);
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(error, c.error);
        }
    }
}

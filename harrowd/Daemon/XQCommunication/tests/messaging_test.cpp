/*
 * Exercises the front end over real loopback sockets, first in process and then as a child
 * program. The fixture starts WLMessaging on a free port with a recording processor and fixed
 * device properties; tests send frames with ask and compare both the replies and what the
 * processor saw. State shared between the test and the queue lives in `seen`, which is read after
 * a reply has come back, so the processor's write is already done. The last test checks the exit
 * status and output of the program for arguments or ports it refuses.
 */
#include "WLMessaging.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessages.h"
#include "platform/device.h"
#include "platform/frame.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using namespace std::chrono_literals;
using platform::Data;
using platform::Dictionary;
using platform::UniqueFd;
using platform::Value;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;
namespace remote = platform::rqm::remote;

namespace {

// Only the serial number has a value, which lets a test tell an allowed key without an answer from
// one that is not allowed.
class Properties : public platform::DeviceProperties {
public:
    std::optional<Value> query(const std::string &question) const override {
        if (question == "SerialNumber") {
            return Value("SN-0042");
        }
        return std::nullopt;
    }
};

// Records what reaches it; answers version 1 with a fixed response.
class RecordingProcessor : public WLMessageProcessor {
public:
    // Held by shared_ptr outside the processor, because the front end makes a new processor for
    // each message and destroys it after the answer.
    struct Seen {
        std::vector<std::optional<WLMessageRequest>> v1;
        std::vector<Value> v0;
    };
    explicit RecordingProcessor(std::shared_ptr<Seen> seen) : WLMessageProcessor(manager), fSeen(std::move(seen)) {}
    int processMessagev1(const std::optional<WLMessageRequest> &request,
                         std::optional<WLMessageResponse> &response) override {
        fSeen->v1.push_back(request);
        response = WLMessageResponse("quenta.Tamsel", 123, {{"key", Value("val")}});
        return 0;
    }
    int processMessage(const Value &message, std::optional<Dictionary> *response) override {
        // Records first and then runs the real version-0 handling, so the replies checked are
        // those of the base class.
        fSeen->v0.push_back(message);
        return WLMessageProcessor::processMessage(message, response);
    }
    platform::plugin::HXPluginManager manager{{}, 0ms};

private:
    std::shared_ptr<Seen> fSeen;
};

// An existing file is truncated, so a test can swap the script between two requests.
void writeExecutable(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// Stands in for nvram: a shell script that prints a plist whose boot arguments contain "rd=md0"
// between two other words, so the search must find it inside the text.
const char *kBootArgsPlist = "#!/bin/sh\nprintf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<plist version=\"1.0\">"
                             "<dict><key>boot-args</key><string>quiet rd=md0 debug=1</string></dict></plist>\\n'\n";

class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        logInit(std::nullopt);
        platform::setDeviceProperties(std::make_shared<Properties>());
    }
    void TearDown() override {
        // The front end goes first: its destructor closes the connections on the queue, and a
        // query still running there would use the properties cleared next.
        messaging.reset();
        platform::setDeviceProperties(nullptr);
    }

    // Overrides the port, the idle timeout and the processor factory of the options given; other
    // settings, such as the token, pass through. Port 0 lets tests run beside a process that holds
    // the service's usual port.
    void start(MessagingOptions options = {}) {
        options.listen.port = 0;
        options.listen.remote.idleTimeout = 5s;
        options.makeProcessor = [seen = seen] { return std::make_unique<RecordingProcessor>(seen); };
        messaging = std::make_shared<WLMessaging>(std::move(options));
        ASSERT_TRUE(messaging->startMessaging());
        ASSERT_NE(messaging->hostConnection()->port(), 0);
    }

    UniqueFd connectToFrontEnd() {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(messaging->hostConnection()->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        return fd;
    }

    // One request and one reply. Anything but a whole frame within ten seconds, including a closed
    // connection, gives nothing, so it suits only messages that are answered; a token message is
    // not.
    std::optional<Dictionary> ask(int fd, const Dictionary &message) {
        EXPECT_TRUE(remote::sendFrame(fd, message, 5s));
        Dictionary reply;
        if (remote::readFrame(fd, reply, 10s) != remote::ReadStatus::Ok) {
            return std::nullopt;
        }
        return reply;
    }

    std::optional<Dictionary> ask(const Dictionary &message) {
        UniqueFd fd = connectToFrontEnd();
        return ask(fd.get(), message);
    }

    // Unpacks the response dictionary archived inside the reply, which is what version-0 requests
    // and queries return.
    static Dictionary versionZero(const Dictionary &reply) {
        return *convertDataToDictionary(*reply.at("SerializedMessage").data());
    }

    platform::testing::TempStateRoot root;
    platform::log::CaptureSink capture;
    std::shared_ptr<RecordingProcessor::Seen> seen = std::make_shared<RecordingProcessor::Seen>();
    std::shared_ptr<WLMessaging> messaging;
};

TEST(Ports, EachServiceHasItsPort) {
    EXPECT_EQ(WLConnection::portForServiceName("com.quenta.calvod.messaging"), 62079);
    EXPECT_EQ(WLConnection::portForServiceName("com.quenta.calvod.file_transfer"), 62080);
    EXPECT_EQ(WLConnection::portForServiceName("com.quenta.calvod.sellan"), 62081);
    EXPECT_EQ(WLConnection::portForServiceName(""), 0);
}

TEST_F(FrontEnd, EachMessageKindGetsItsReply) {
    start();
    // One connection serves all the requests below, so the test also shows that a refused or
    // unknown message leaves it open.
    UniqueFd fd = connectToFrontEnd();

    const auto serial = ask(fd.get(), {{"Query", Value("SerialNumber")}});
    ASSERT_TRUE(serial);
    EXPECT_EQ(versionZero(*serial), createResponse(0, "", "", Value("SN-0042")));

    // Both keys in the loop must give this same answer, status 4, though they fail at different
    // steps: one at the list, the other at the property lookup.
    const Dictionary failure{
        {"Status", statusValue(4)}, {"Error", Value("Failed to read sarnel key.")}, {"Output", Value("")}};
    for (const char *key : {"RootPassword", "ProductType"}) { // not allowed; allowed but unanswered
        SCOPED_TRACE(key);
        const auto refused = ask(fd.get(), {{"Query", Value(key)}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(versionZero(*refused), failure);
    }

    const auto command = ask(fd.get(), {{"Command", Value("reboot")}});
    EXPECT_EQ(command, (Dictionary{{"done", Value(true)}}));
    EXPECT_TRUE(seen->v0.empty()) << "a bare command runs nothing";

    const Dictionary inner{{"Command", Value("status")}};
    // SerializedMessage is tested before Query, so the serial number is not returned; the reply is
    // the base processor's answer to "status".
    const auto both = ask(
        fd.get(), {{"SerializedMessage", Value(*convertDictionaryToData(inner))}, {"Query", Value("SerialNumber")}});
    ASSERT_TRUE(both);
    EXPECT_EQ(versionZero(*both), defaultFailure());
    // Exactly one entry shows that neither the queries nor the bare command before it reached
    // processMessage.
    ASSERT_EQ(seen->v0.size(), 1u);
    EXPECT_EQ(seen->v0[0], Value(inner));

    // A readable dictionary without "Command" gets status 6 from the front end itself, without a
    // call to processMessage.
    const auto noCommand = ask(fd.get(), {{"SerializedMessage", Value(*convertDictionaryToData(Dictionary{}))}});
    EXPECT_EQ(versionZero(*noCommand), createResponse(6, kNoResponseError, "", std::nullopt));

    EXPECT_EQ(ask(fd.get(), {{"Other", Value(1)}}), Dictionary{}) << "an unknown message gets an empty reply";
}

TEST_F(FrontEnd, VersionOneCarriesTheBootEnvironment) {
    // The script goes where resolvePath places the nvram path, so the test does not touch the
    // machine's own tool.
    const std::string nvram = platform::resolvePath("/usr/sbin/nvram");
    start();
    UniqueFd fd = connectToFrontEnd();
    const WLMessageRequest request("quenta.Tamsel", {{"k", Value("v")}});
    RQMMessage envelope = OBKeyedArchiverRQM::archiveObject(platform::archive::Object(request));

    struct Case {
        const char *script;
        const char *environment;
    };
    // The second script prints nothing and exits with 1, so no boot arguments are found, detection
    // gives 0 and the request carries "NonUI".
    for (const Case &c : {Case{kBootArgsPlist, "Ramdisk"}, Case{"#!/bin/sh\nexit 1\n", "NonUI"}}) {
        SCOPED_TRACE(c.environment);
        // Replacing the script between requests on the same connection works because the
        // environment is detected again for each one.
        writeExecutable(nvram, c.script);
        const auto reply = ask(fd.get(), envelope);
        ASSERT_TRUE(reply);
        ASSERT_FALSE(seen->v1.empty());
        ASSERT_TRUE(seen->v1.back());
        EXPECT_EQ(seen->v1.back()->deviceEnvironment(), c.environment);
        EXPECT_EQ(reply->at("Version").int64Value(), 1);
        const auto object =
            OBKeyedUnarchiverRQM::unarchiveRQMObject(*reply, platform::plugin::WLMessage::supportedClasses());
        ASSERT_TRUE(object);
        EXPECT_EQ(std::get<WLMessageResponse>(*object).statusCode(), 123);
    }
    // The log shows the kind and length of the value, not its text: "quiet rd=md0 debug=1" is 5 +
    // 1 + 6 + 1 + 7 = 20 bytes.
    EXPECT_TRUE(capture.contains("plist is {boot-args: string(20 bytes)}"));

    RQMMessage second = envelope;
    second["Version"] = Value(2);
    const auto reply = ask(fd.get(), second);
    ASSERT_TRUE(reply);
    // The processor is still called, with an empty request, so the newest record exists but holds
    // no value. The reply keeps the version-1 form.
    EXPECT_FALSE(seen->v1.back()) << "version 2 decodes to no request";
    EXPECT_EQ(reply->at("Version").int64Value(), 1);
}

TEST_F(FrontEnd, ConnectionsFramesAndTokensAreBounded) {
    MessagingOptions options;
    options.token = Data{'s', '3', 'c'};
    start(options);

    // Kept in a vector so that all eight sockets stay open and fill the default limit of eight
    // connections.
    std::vector<UniqueFd> open;
    for (int i = 0; i < 8; ++i) {
        open.push_back(connectToFrontEnd());
        EXPECT_TRUE(remote::sendFrame(open.back().get(), {{"Token", Value(*options.token)}}, 5s));
    }
    // Tokens get no reply, so this answer is the sign that the eighth connection was accepted and
    // admitted before the ninth is tried.
    ASSERT_TRUE(ask(open[7].get(), {{"Command", Value("x")}})) << "all eight admitted";
    UniqueFd ninth = connectToFrontEnd();
    Dictionary reply;
    // The ninth sends nothing; the front end closes it on its own, which the client reads as the
    // end of the stream.
    EXPECT_EQ(remote::readFrame(ninth.get(), reply, 5s), remote::ReadStatus::Ended);
    EXPECT_TRUE(capture.contains("Refused a connection from host: 8 connections are open"));
    open.clear();

    struct Case {
        const char *name;
        std::function<void(int)> first;
    };
    const Case refused[] = {
        {"no token",
         [](int fd) {
             remote::sendFrame(fd, {{"Command", Value("x")}}, 5s);
         }},
        {"a wrong token",
         [](int fd) {
             // Same length as the real token and different in the last byte only, so it passes the
             // size comparison and must fail on the content.
             remote::sendFrame(fd, {{"Token", Value(Data{'s', '3', 'd'})}}, 5s);
         }},
        {"a frame above the bound",
         [](int fd) {
             // 0xA00001 is 10485761, one more than 10 MiB. Only the four length bytes are sent, so
             // the refusal has to come from the announced length and not from a received body.
             const auto header = platform::frame::encodeLength(0xA00001);
             ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
         }},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        UniqueFd fd;
        for (int attempt = 0; attempt < 100; ++attempt) { // the closed eight leave the table in a moment
            fd = connectToFrontEnd();
            c.first(fd.get());
            const auto status = remote::readFrame(fd.get(), reply, 5s);
            if (status == remote::ReadStatus::Ended || status == remote::ReadStatus::Bad) {
                break;
            }
        }
        // After the refusal no reply may follow; a second read that gave Ok would mean the message
        // had been answered.
        EXPECT_NE(remote::readFrame(fd.get(), reply, 1s), remote::ReadStatus::Ok);
    }
    // Once the closed ones have left the table, a connection with the token is served.
    std::optional<Dictionary> answer;
    // Closed clients are removed asynchronously, so an attempt may still find the table full. The
    // pauses add up to at most 100 × 20 ms = 2 s.
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
        UniqueFd admitted = connectToFrontEnd();
        remote::sendFrame(admitted.get(), {{"Token", Value(*options.token)}}, 5s);
        // Sent without waiting, since the token is not acknowledged; the first frame to come back
        // is therefore the command's reply.
        remote::sendFrame(admitted.get(), {{"Command", Value("x")}}, 5s);
        Dictionary got;
        if (remote::readFrame(admitted.get(), got, 5s) == remote::ReadStatus::Ok) {
            answer = got;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(answer, (Dictionary{{"done", Value(true)}}));
}

// Runs the built program itself, because argument checks and exit statuses live in main and not in
// WLMessaging.
TEST(FrontEndProgram, RefusesWhatItCannotServeSafely) {
    platform::testing::TempStateRoot root;
    const std::string token = root.path() + "/token";
    std::ofstream(token) << "secret\n";
    ::chmod(token.c_str(), 0644);

    // Holds a port for the whole test: the port field is zero, so the system picks a free one, and
    // getsockname tells which. The socket must stay open while the child tries to bind the same
    // port.
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr *>(&address), &length);
    const std::string busyPort = std::to_string(ntohs(address.sin_port));

    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // Status 2 marks arguments refused before listening, status 1 a listener that could not be
    // opened. The token file was given mode 0644, so its group and other read bits cause the
    // second refusal.
    const Case cases[] = {
        {{"--bind", "0.0.0.0"}, 2, "needs --token-file"},
        {{"--bind", "0.0.0.0", "--token-file", token}, 2, "may be read by others"},
        {{"--port", busyPort}, 1, "ERROR on binding"},
        {{"--port", "70000"}, 2, "from 0 to 65535"},
    };
    ::setenv("OSTRAND_LOG_STDERR", "1", 1);
    for (const auto &c : cases) {
        std::vector<std::string> args{HARROWD_REMOTE_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The child inherits the logging variable set above, so a message that is logged and not
        // printed as usage text can be looked for in its output as well.
        platform::testing::ChildProcess program(args);
        // Waiting comes first, so the output is complete when it is searched.
        EXPECT_EQ(program.wait(), c.status) << c.says;
        EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
    }
    ::unsetenv("OSTRAND_LOG_STDERR");
}

} // namespace

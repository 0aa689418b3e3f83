#include "WLMessageProcessor.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "WLLog.h"
#include "WLMessages.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/temp_root.h"

extern char **environ;

using namespace harrowd;
using namespace std::chrono_literals;
using platform::Dictionary;
using platform::Value;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;
using Clock = std::chrono::steady_clock;

namespace {

// The test plug-in as the process it is, under the current state root.
class TamselProcess {
public:
    TamselProcess() {
        char *argv[] = {const_cast<char *>(TAMSEL_PROGRAM), nullptr};
        EXPECT_EQ(::posix_spawn(&fPid, TAMSEL_PROGRAM, nullptr, nullptr, argv, environ), 0);
        const auto socket = *platform::plugin::socketPath(platform::plugin::builtInEndpoints(), "quenta.Tamsel");
        for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(std::filesystem::exists(socket)) << "tamsel did not start serving";
    }
    ~TamselProcess() {
        if (fPid > 0) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
        }
    }
    // The exit status after SIGTERM, or -1 when it did not exit normally.
    int terminate() {
        ::kill(fPid, SIGTERM);
        int status = 0;
        ::waitpid(fPid, &status, 0);
        fPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t fPid = -1;
};

// A plug-in service that takes requests and never answers them.
class SilentServer : public platform::plugin::HarrowPluginServer {
public:
    explicit SilentServer(platform::plugin::EndpointTable table)
        : HarrowPluginServer("test.Silent", Options{std::move(table), 5s, 2, false}), fThread([this] { resume(); }) {
        EXPECT_TRUE(waitUntilListening(5s));
    }
    ~SilentServer() override {
        stop();
        fThread.join();
    }
    void handleMessage(const WLMessageRequest &, platform::plugin::Completion completion) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fHeld.push_back(std::move(completion));
    }

private:
    std::mutex fMutex;
    std::vector<platform::plugin::Completion> fHeld;
    std::thread fThread;
};

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The daemon's lines reach the log channel once logging is set up; the checks that set it up with
// a log file run in processes of their own.
class MessageProcessor : public ::testing::Test {
protected:
    void SetUp() override { logInit(std::nullopt); }
};

} // namespace

TEST_F(MessageProcessor, VersionZeroMessagesAreRefusedWithTheirReason) {
    const Dictionary failure = defaultFailure();
    auto failureWith = [](const char *error) {
        Dictionary d = defaultFailure();
        d[kErrorKey] = error;
        return d;
    };
    const struct {
        const char *name;
        Value message;
        std::optional<Dictionary> slot;
        Dictionary expected;
    } cases[] = {
        {"an array", Value(platform::Array{}), std::nullopt,
         failureWith("Message is not a dictionary. This is not supported")},
        {"nothing", Value(), std::nullopt, failureWith("Message is not a dictionary. This is not supported")},
        {"an empty dictionary", Value(Dictionary{}), std::nullopt,
         failureWith("Command is not a string. This is not supported")},
        {"a number command", Value(Dictionary{{"Command", 5}}), std::nullopt,
         failureWith("Command is not a string. This is not supported")},
        {"a string command", Value(Dictionary{{"Command", "ls"}}), std::nullopt, failure},
        {"an empty slot value", Value(Dictionary{{"Command", "ls"}}), Dictionary{}, successTemplate()},
        {"an empty success", Value(platform::Array{}),
         Dictionary{{"Status", 0}, {"Output", ""}, {"Error", ""}, {"Data", Value(Dictionary{})}}, successTemplate()},
        {"empty data text", Value(Dictionary{{"Command", "ls"}}), Dictionary{{"Data", ""}}, successTemplate()},
        {"an output", Value(Dictionary{{"Command", "ls"}}), Dictionary{{"Status", 0}, {"Output", "x"}},
         Dictionary{{"Status", 0}, {"Output", "x"}}},
        {"an error", Value(Dictionary{{"Command", "ls"}}), Dictionary{{"Error", "e"}}, Dictionary{{"Error", "e"}}},
        {"a status", Value(Dictionary{{"Command", "ls"}}), Dictionary{{"Status", 3}}, Dictionary{{"Status", 3}}},
        {"data", Value(Dictionary{{"Command", "ls"}}), Dictionary{{"Data", Value(platform::Array{})}},
         Dictionary{{"Data", Value(platform::Array{})}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WLMessageProcessor processor;
        std::optional<Dictionary> slot = c.slot;
        EXPECT_EQ(processor.processMessage(c.message, &slot), 4);
        EXPECT_EQ(slot, c.expected);
    }
    platform::log::CaptureSink capture;
    EXPECT_EQ(WLMessageProcessor().processMessage(Value(Dictionary{{"Command", "ls"}}), nullptr), 4);
    EXPECT_TRUE(capture.contains("Input response dictionary pointer is NULL."));
    EXPECT_TRUE(capture.contains("rval = 4"));
}

TEST(MessageProcessorLog, LinesShowAShortEscapedCommandAndNoPayload) {
    platform::testing::expectInFreshProcess([] {
        platform::testing::TempStateRoot root;
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
        logInit(std::string(kServiceName));
        const std::string command = "echo\n\x1b[2J" + std::string(100, 'a') + "TAILSECRET";
        std::optional<Dictionary> slot{Dictionary{{"Output", "hunter2"}, {"Status", 1}}};
        WLMessageProcessor().processMessage(Value(Dictionary{{"Command", command}, {"password", "hunter2"}}), &slot);
        const std::string file = readAll(platform::resolvePath("/var/log/com.quenta.harrowd.log"));
        EXPECT_NE(file.find("command = echo\\n\\x1b[2J" + std::string(55, 'a') + "... (119 bytes)"), std::string::npos)
            << file;
        EXPECT_NE(file.find("-[WLMessageProcessor processMessage:response:]:"), std::string::npos);
        EXPECT_NE(file.find("{Output: string(7 bytes), Status: integer}"), std::string::npos) << file;
        EXPECT_EQ(file.find("hunter2"), std::string::npos);
        EXPECT_EQ(file.find("TAILSECRET"), std::string::npos);
    });
}

TEST_F(MessageProcessor, AVersionOneRequestIsAnsweredByTheTestPlugin) {
    platform::testing::TempStateRoot root;
    TamselProcess tamsel;
    platform::log::CaptureSink capture;
    WLMessageRequest request("quenta.Tamsel", Dictionary{{"password", "hunter2"}, {"n", 1}});
    request.setDeviceEnvironment("NonUI");
    std::optional<WLMessageResponse> response;
    const auto start = Clock::now();
    EXPECT_EQ(WLMessageProcessor().processMessagev1(request, response), 0);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, WLMessageResponse("quenta.Tamsel", 123, Dictionary{{"key", "val"}}));
    EXPECT_GE(took, 2s);
    EXPECT_TRUE(capture.contains("Processing Message in v1 format"));
    EXPECT_TRUE(capture.contains("Message : WLMessageRequest{"));
    EXPECT_EQ(capture.count("hunter2"), 0u);
    // A second one cannot take the served socket, and says so.
    pid_t second = -1;
    char *argv[] = {const_cast<char *>(TAMSEL_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&second, TAMSEL_PROGRAM, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(tamsel.terminate(), 0);
    EXPECT_FALSE(
        std::filesystem::exists(*platform::plugin::socketPath(platform::plugin::builtInEndpoints(), "quenta.Tamsel")));
}

TEST_F(MessageProcessor, UnservedNamesLeaveTheSlotEmpty) {
    platform::testing::TempStateRoot root;
    const std::optional<WLMessageRequest> requests[] = {
        std::nullopt, WLMessageRequest("quenta.Nope", {}),
        WLMessageRequest("quenta.Tamsel", {}), // listed, but not running
    };
    for (const auto &request : requests) {
        std::optional<WLMessageResponse> response;
        const auto start = Clock::now();
        EXPECT_EQ(WLMessageProcessor().processMessagev1(request, response), 0);
        EXPECT_FALSE(response);
        EXPECT_LT(Clock::now() - start, 1s);
    }

    // A service that never answers leaves the slot empty once the manager's timeout passes.
    const platform::plugin::EndpointTable table{{"test.Silent", "/var/run/ostrand/rqm/plugins/test.Silent.sock"}};
    SilentServer silent(table);
    const platform::plugin::HXPluginManager manager(table, 300ms);
    std::optional<WLMessageResponse> response;
    const auto start = Clock::now();
    EXPECT_EQ(WLMessageProcessor(manager).processMessagev1(WLMessageRequest("test.Silent", {}), response), 0);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(response);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

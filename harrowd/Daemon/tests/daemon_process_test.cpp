// harrowd as the process it is, reached the way a host reaches it: a connection checked in at
// the service by the pairing side, one frame each way.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessages.h"
#include "platform/brantle.h"
#include "platform/frame.h"
#include "platform/paths.h"
#include "platform/plugin.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using namespace std::chrono_literals;
using platform::Dictionary;
using platform::UniqueFd;
using platform::Value;
using platform::plugin::WLMessageRequest;
using platform::plugin::WLMessageResponse;
using platform::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

bool waitForPath(const std::string &path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return std::filesystem::exists(path);
}

// "yyyy-MM-dd hh:mm:ss-[<file>.cpp:<line>] <message>", the hour on a 12-hour clock.
bool formattedLine(const std::string &line) {
    const std::string shape = "dddd-dd-dd dd:dd:dd-[";
    if (line.size() <= shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) {
            return false;
        }
    }
    const int hour = std::stoi(line.substr(11, 2));
    const size_t colon = line.find(".cpp:", shape.size()), close = line.find("] ", shape.size());
    if (hour < 1 || hour > 12 || colon == std::string::npos || close == std::string::npos || close < colon ||
        close + 2 >= line.size()) {
        return false;
    }
    for (size_t i = colon + 5; i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    return close > colon + 5;
}

// Every line of the log file is formatted; a message that ends in its own newline leaves an empty
// line after it. The number of lines.
size_t expectEveryLineFormatted(const std::string &log) {
    EXPECT_TRUE(log.empty() || log.back() == '\n') << "a line without its newline: " << log;
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            ++lines;
            EXPECT_TRUE(formattedLine(line)) << line;
        }
    }
    return lines;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DaemonProcess : public ::testing::Test {
protected:
    DaemonProcess() {
        ::setenv("OSTRAND_LOG_STDERR", "1", 1);
        ::setenv("OSTRAND_LOG_LEVEL", "info", 1);
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
    }
    ~DaemonProcess() override {
        ::unsetenv("OSTRAND_LOG_STDERR");
        ::unsetenv("OSTRAND_LOG_LEVEL");
    }

    std::unique_ptr<ChildProcess> startDaemon() {
        auto daemon = std::make_unique<ChildProcess>(std::vector<std::string>{HARROWD_PROGRAM, "--ignored"});
        EXPECT_TRUE(waitForPath(*platform::rqm::servicePath(kServiceName))) << "harrowd did not start";
        return daemon;
    }

    std::unique_ptr<ChildProcess> startTamsel() {
        auto tamsel = std::make_unique<ChildProcess>(std::vector<std::string>{TAMSEL_PROGRAM});
        EXPECT_TRUE(waitForPath(*platform::plugin::socketPath(platform::plugin::builtInEndpoints(), "quenta.Tamsel")));
        return tamsel;
    }

    // The host's end of a connection checked in at the daemon.
    static UniqueFd checkedIn() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd host(ends[0]);
        UniqueFd daemonEnd(ends[1]);
        std::string error;
        EXPECT_TRUE(platform::brantle::checkIn(kServiceName, daemonEnd.get(), 5s, &error)) << error;
        return host;
    }

    static void sendRequest(int fd, const Dictionary &request) {
        const auto payload = convertDictionaryToData(request);
        ASSERT_TRUE(payload);
        ASSERT_TRUE(platform::frame::write(fd, *payload, 5s));
    }

    static std::optional<Dictionary> readReply(int fd, std::chrono::nanoseconds timeout = 10s) {
        auto frame = platform::frame::read(fd, timeout);
        if (frame.status != platform::frame::ReadResult::Status::Ok) {
            return std::nullopt;
        }
        return convertDataToDictionary(frame.payload);
    }

    static std::optional<Dictionary> exchange(const Dictionary &request) {
        UniqueFd host = checkedIn();
        sendRequest(host.get(), request);
        return readReply(host.get());
    }

    // SIGTERM, then the daemon's exit status and everything it wrote.
    static std::pair<int, std::string> terminate(ChildProcess &daemon) {
        ::kill(daemon.pid(), SIGTERM);
        const int status = daemon.wait();
        return {status, daemon.output()};
    }

    static std::string logFile() { return readAll(platform::resolvePath("/var/log/com.quenta.harrowd.log")); }

    platform::testing::TempStateRoot root;
};

TEST_F(DaemonProcess, CommandsAndPlugInRequestsAreAnsweredOncePerConnection) {
    auto tamsel = startTamsel();
    auto daemon = startDaemon();

    const Dictionary secretCommand{{"Command", Value("frobnicate")}, {"Password", Value("hunter2-secret")}};
    const auto reply = exchange(secretCommand);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Dictionary{{"Status", statusValue(4)}, {"Error", Value("")}, {"Output", Value("")}}));

    const WLMessageRequest request("quenta.Tamsel", {{"Token", Value("hunter2-secret")}});
    UniqueFd host = checkedIn();
    sendRequest(host.get(), OBKeyedArchiverRQM::archiveObjectToDict(platform::archive::Object(request)));
    sendRequest(host.get(), secretCommand); // a second frame on the same connection
    const auto started = Clock::now();
    const auto v1 = readReply(host.get(), 20s);
    EXPECT_GE(Clock::now() - started, 2s);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->at(kVersionKey).int64Value(), 1);
    const auto object = OBKeyedUnarchiverRQM::unarchiveDataToObject(*v1->at(kSerializedObjectKey).data(),
                                                                    platform::plugin::WLMessage::supportedClasses());
    ASSERT_TRUE(object);
    const auto &response = std::get<WLMessageResponse>(*object);
    EXPECT_EQ(response.statusCode(), 123);
    EXPECT_EQ(response.responseDict(), (Dictionary{{"key", Value("val")}}));
    // Closed, or reset for the frame left unread.
    const auto after = platform::frame::read(host.get(), 5s).status;
    EXPECT_TRUE(after == platform::frame::ReadResult::Status::Closed ||
                after == platform::frame::ReadResult::Status::Failed)
        << "the connection closes after its one reply";

    const auto [status, output] = terminate(*daemon);
    EXPECT_EQ(status, 0);
    const std::string log = logFile();
    EXPECT_NE(log.find("] Got SIGTERM, exiting now.\n\n"), std::string::npos);
    expectEveryLineFormatted(log);
    for (const std::string &text : {log, output}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
    size_t opened = 0, closed = 0;
    for (size_t at = 0; (at = output.find("would open transaction", at)) != std::string::npos; ++at) {
        ++opened;
    }
    for (size_t at = 0; (at = output.find("would close transaction", at)) != std::string::npos; ++at) {
        ++closed;
    }
    EXPECT_EQ(opened, 2u);
    EXPECT_EQ(closed, opened);
}

TEST_F(DaemonProcess, TheNinthHostConnectionIsDisconnected) {
    auto daemon = startDaemon();
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 9; ++i) {
        silent.push_back(checkedIn());
    }
    // Check-ins arrive on connections of their own, in any order: whichever comes ninth is closed.
    std::vector<pollfd> fds;
    for (const auto &fd : silent) {
        fds.push_back({fd.get(), POLLIN, 0});
    }
    ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_GT(::poll(fds.data(), fds.size(), 0), 0);
    EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](const pollfd &p) { return p.revents != 0; }), 1);
    silent.clear();
    // Once the silent ones have gone, a host is served again.
    std::optional<Dictionary> reply;
    for (int attempt = 0; attempt < 50 && !reply; ++attempt) {
        UniqueFd host = checkedIn();
        sendRequest(host.get(), {{"Command", Value("x")}});
        reply = readReply(host.get(), 5s);
        if (!reply) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(reply);
    const auto [status, output] = terminate(*daemon);
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("Too many host connections (8)"), std::string::npos);
    EXPECT_GE(expectEveryLineFormatted(logFile()), 2u); // the ninth connection and SIGTERM
}

TEST_F(DaemonProcess, AFrameThatHoldsNoDictionaryIsLoggedOnALineOfItsOwn) {
    auto daemon = startDaemon();
    for (const platform::Data &payload : {platform::Data{}, platform::Data{'n', 'o', 't'}}) {
        UniqueFd host = checkedIn();
        ASSERT_TRUE(platform::frame::write(host.get(), payload, 5s));
        EXPECT_FALSE(readReply(host.get(), 5s)); // closed without a reply
    }
    const auto [status, output] = terminate(*daemon);
    EXPECT_EQ(status, 0);
    const std::string log = logFile();
    size_t nulls = 0;
    for (size_t at = 0;
         (at = log.find("] Didn't get an error from brantle but the message is NULL\n", at)) != std::string::npos;
         ++at) {
        ++nulls;
    }
    EXPECT_EQ(nulls, 2u) << log;
    EXPECT_EQ(expectEveryLineFormatted(log), 3u) << log;
}

TEST_F(DaemonProcess, AServiceSocketThatCannotBeMadeEndsTheDaemon) {
    const auto path = *platform::rqm::servicePath(kServiceName);
    std::filesystem::create_directories(path); // a folder where the socket goes
    ChildProcess daemon({HARROWD_PROGRAM});
    EXPECT_EQ(daemon.wait(), 1);
    const std::string log = logFile();
    EXPECT_NE(log.find("[main.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("] Could not create listener for com.quenta.harrowd\n"), std::string::npos) << log;
    EXPECT_EQ(expectEveryLineFormatted(log), 1u);
}

} // namespace

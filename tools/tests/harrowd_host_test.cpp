// The factory service end to end: harrowd and harrowd-remote as processes, reached through
// harrowd-host, with nvram installed where the front end runs it.
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/unix_socket.h"

using namespace std::chrono_literals;
using platform::testing::ChildProcess;

namespace {

// Runs the service's programs as child processes against a temporary state root and judges them by
// exit status and output. Files laid down through writeFile are their inputs; programs that end by
// themselves go through run, while long-running ones are ChildProcess objects held by the test
// body. Since those start asynchronously, waitFor has to see a socket file or an accepting port
// before the first request that expects an answer.
void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Blocks until the child ends and only then takes its output, so a program that keeps serving must
// not be started this way.
std::pair<int, std::string> run(std::vector<std::string> args) {
    ChildProcess child(std::move(args));
    const int status = child.wait();
    return {status, child.output()};
}

// Tests the condition before sleeping, so one that already holds costs no delay. 1000 rounds of 10
// ms give up after about ten seconds, plus the time spent in ready itself.
bool waitFor(const std::function<bool()> &ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The zeroed address leaves the port at 0, which makes the kernel choose one; getsockname reads it
// back. The socket is closed on return so that the front end can bind the number.
uint16_t freePort() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A successful connect means something is listening. The connection closes without sending a byte,
// so the server meets an empty connection before its first real request.
bool accepts(uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

class FactoryService : public ::testing::Test {
protected:
    // The member root is constructed before this body runs, so resolvePath here already sees the
    // temporary root. The variable is set before any child starts.
    FactoryService() {
        ::setenv("OSTRAND_LOG_STDERR", "1", 1);
        std::filesystem::create_directories(platform::resolvePath("/var/log"));
    }
    ~FactoryService() override { ::unsetenv("OSTRAND_LOG_STDERR"); }

    platform::testing::TempStateRoot root;
};

TEST_F(FactoryService, NvramPrintsTheBootArgumentsOfTheFixtureOrTheKernel) {
    const auto [none, refused] = run({NVRAM_TOOL, "-x", "boot-args"});
    EXPECT_EQ(none, 1) << refused;
    EXPECT_EQ(run({NVRAM_TOOL, "-p"}).first, 2);

    // The expected string closes right after "quiet", so the line's trailing newline must have
    // been removed.
    writeFile(platform::resolvePath("/proc/cmdline"), "BOOT_IMAGE=/vmlinuz quiet\n");
    const auto [kernel, fromKernel] = run({NVRAM_TOOL, "-x", "boot-args"});
    EXPECT_EQ(kernel, 0);
    EXPECT_NE(fromKernel.find("<string>BOOT_IMAGE=/vmlinuz quiet</string>"), std::string::npos) << fromKernel;

    // The kernel command line file is still there, so this also checks that the fixture takes
    // precedence over it.
    writeFile(platform::resolvePath("/etc/ostrand/platform/nvram.json"), R"({"boot-args": "quiet rd=md0"})");
    const auto [fixture, fromFixture] = run({NVRAM_TOOL, "-x", "boot-args"});
    EXPECT_EQ(fixture, 0);
    EXPECT_NE(fromFixture.find("<string>quiet rd=md0</string>"), std::string::npos) << fromFixture;
}

TEST_F(FactoryService, TheHostReachesTheDaemonAndThePlugIn) {
    // Has to come before the daemon is started, as it checks the exit status when nobody answers.
    EXPECT_EQ(run({HARROWD_HOST_TOOL, "command", "status"}).first, 1) << "no daemon, no reply";

    ChildProcess tamsel({TAMSEL_PROGRAM});
    ChildProcess daemon({HARROWD_PROGRAM});
    ASSERT_TRUE(waitFor(
        [] { return std::filesystem::exists(platform::resolvePath("/var/run/ostrand/rqm/com.quenta.harrowd.sock")); }));
    ASSERT_TRUE(waitFor([] {
        return std::filesystem::exists(platform::resolvePath("/var/run/ostrand/rqm/plugins/quenta.Tamsel.sock"));
    }));

    const auto [status, command] = run({HARROWD_HOST_TOOL, "command", "status"});
    EXPECT_EQ(status, 0);
    // Compared as text, so key order and spacing count as well as the values.
    EXPECT_NE(command.find(R"({"Error":"","Output":"","Status":4})"), std::string::npos) << command;

    const auto [v1Status, v1] = run({HARROWD_HOST_TOOL, "v1", "quenta.Tamsel", R"({"text": "abc"})"});
    EXPECT_EQ(v1Status, 0);
    EXPECT_NE(v1.find(R"("StatusCode":123)"), std::string::npos) << v1;
    EXPECT_NE(v1.find(R"("ResponseDict":{"key":"val"})"), std::string::npos) << v1;

    // A payload larger than an argument may be, from a file and from standard input.
    const std::string payload = root.path() + "/payload.json";
    // 1 << 20 is 1,048,576 letters, eight times the 131,072 bytes Linux usually allows for a
    // single argument.
    writeFile(payload, R"({"text": ")" + std::string(1 << 20, 'a') + R"("})");
    const auto [fromFile, fileReply] = run({HARROWD_HOST_TOOL, "v1", "quenta.Tamsel", "@" + payload});
    EXPECT_EQ(fromFile, 0) << fileReply;
    EXPECT_NE(fileReply.find(R"("StatusCode":123)"), std::string::npos) << fileReply;
    // run passes arguments only, so a shell does the redirection. With exec the tool replaces the
    // shell, and the status is the tool's own. The quotes keep paths with spaces whole.
    const auto [fromStdin, stdinReply] =
        run({"/bin/sh", "-c", std::string("exec '") + HARROWD_HOST_TOOL + "' dict - < '" + payload + "'"});
    EXPECT_EQ(fromStdin, 0) << stdinReply;
    EXPECT_NE(stdinReply.find(R"("Status":)"), std::string::npos) << stdinReply;
}

TEST_F(FactoryService, ARequestWithoutItsArgumentsPrintsTheUsage) {
    // No service is started in this test. Status 2 sets a malformed call apart from the 1 that a
    // request without a reply gives.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"command"}, "usage: harrowd-host"},
        {{"dict"}, "usage: harrowd-host"},
        {{"v1"}, "usage: harrowd-host"},
        {{"command", "a", "b"}, "usage: harrowd-host"},
        {{"v1", "quenta.Tamsel", "@/nonexistent/payload.json"}, "/nonexistent/payload.json: No such file"},
        {{"dict", "{"}, "not a JSON object"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{HARROWD_HOST_TOOL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [status, output] = run(args);
        EXPECT_EQ(status, 2) << c.args[0];
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        // The complaint must name the actual mistake, not end in a general message about the
        // request.
        EXPECT_EQ(output.find("not a request"), std::string::npos) << output;
    }
}

TEST_F(FactoryService, TheFrontEndAnswersOverTcpWithItsToken) {
    std::filesystem::create_directories(platform::resolvePath("/usr/sbin"));
    // The copy keeps the file's permissions, including the execute bit the front end needs to run
    // it.
    std::filesystem::copy_file(NVRAM_TOOL, platform::resolvePath("/usr/sbin/nvram"));
    // The search for "Ramdisk" in the log at the end of the test rests on these arguments.
    writeFile(platform::resolvePath("/etc/ostrand/platform/nvram.json"), R"({"boot-args": "quiet rd=md0"})");
    writeFile(platform::resolvePath("/etc/ostrand/device.plist"),
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
              R"(<key>SerialNumber</key><string>SN-0042</string></dict></plist>)");
    const std::string token = root.path() + "/token";
    // The file ends in a newline, while the log check below looks for the token without it and so
    // finds it anywhere in a line.
    writeFile(token, "s3cret\n", 0600);

    ChildProcess tamsel({TAMSEL_PROGRAM});
    const uint16_t port = freePort();
    ChildProcess frontEnd({HARROWD_REMOTE_PROGRAM, "--port", std::to_string(port), "--token-file", token});
    ASSERT_TRUE(waitFor([port] { return accepts(port); }));
    const std::string where = "127.0.0.1:" + std::to_string(port);

    // Sent once the port accepts connections, so status 1 comes from the absent token and not from
    // a server still starting.
    EXPECT_EQ(run({HARROWD_HOST_TOOL, "--tcp", where, "query", "SerialNumber"}).first, 1) << "no token, no reply";
    const auto [queried, query] =
        run({HARROWD_HOST_TOOL, "--tcp", where, "--token-file", token, "query", "SerialNumber"});
    EXPECT_EQ(queried, 0);
    EXPECT_NE(query.find(R"("Data":"SN-0042")"), std::string::npos) << query;
    EXPECT_NE(query.find(R"("Status":0)"), std::string::npos) << query;

    const auto [asked, v1] = run({HARROWD_HOST_TOOL, "--tcp", where, "--token-file", token, "v1", "quenta.Tamsel"});
    EXPECT_EQ(asked, 0);
    EXPECT_NE(v1.find(R"("StatusCode":123)"), std::string::npos) << v1;

    ::kill(frontEnd.pid(), SIGTERM);
    // Termination must end in an orderly exit with status 0. Waiting first also means the log read
    // next is that of a finished process.
    EXPECT_EQ(frontEnd.wait(), 0);
    const std::string log = frontEnd.output();
    EXPECT_NE(log.find("Ramdisk"), std::string::npos) << "the boot arguments came through nvram";
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

} // namespace

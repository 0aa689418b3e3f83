#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun runTool(const std::string &arguments, const std::string &scratch) {
    const std::string errFile = scratch + "/stderr";
    const std::string command =
        "TZ=UTC TMPDIR='" + scratch + "' " + std::string(TIVREL_REPORT_TOOL) + " " + arguments + " 2>'" + errFile + "'";
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), n);
    }
    const int status = ::pclose(pipe);
    std::ifstream err(errFile);
    std::stringstream text;
    text << err.rdbuf();
    fs::remove(errFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, text.str()};
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A copy of the staged full device, so that a run never writes into the build's copy.
std::string stageDevice(const std::string &under) {
    const std::string device = under + "/device";
    fs::copy(TIVREL_DEVICE_FULL, device, fs::copy_options::recursive);
    return device;
}

} // namespace

TEST(TivrelReport, AnswersEachIdentityOnItsOwnLine) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    ToolRun run = runTool("--root '" + device + "' Base Nope Camera:", scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(out[1], R"({"type":"Nope","identifier":null,"present":false,"attributes":{}})");
    EXPECT_EQ(out[2], R"({"type":"Camera","identifier":"","present":false,"attributes":{}})");
    for (const auto &line : out) {
        EXPECT_TRUE(platform::json::decode(line)) << line;
    }
    EXPECT_NE(run.err.find("Running [ComponentBase]"), std::string::npos) << run.err;
    // The host's temporary directory is gone, and only the staged device is left.
    size_t left = 0;
    for (const auto &entry : fs::directory_iterator(scratch.path())) {
        left += entry.path().filename().string().rfind("tivrel-report-", 0) == 0;
    }
    EXPECT_EQ(left, 0u);
}

TEST(TivrelReport, TheFullDeviceGivesTheExpectedLines) {
    platform::testing::TempStateRoot scratch;
    const std::string device = stageDevice(scratch.path());
    std::vector<std::string> identities, expected;
    std::ifstream file(device + "/expected.jsonl");
    for (std::string line; std::getline(file, line);) {
        auto value = platform::json::decode(line);
        ASSERT_TRUE(value) << line;
        const platform::Value *type = value->find("type");
        const platform::Value *identifier = value->find("identifier");
        ASSERT_TRUE(type && type->isString() && identifier) << line;
        identities.push_back(*type->string() + (identifier->isString() ? ":" + *identifier->string() : ""));
        expected.push_back(line);
    }
    ASSERT_FALSE(identities.empty());
    std::string arguments = "--root '" + device + "'";
    for (const auto &identity : identities) {
        arguments += " '" + identity + "'";
    }
    ToolRun run = runTool(arguments, scratch.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), expected);
}

TEST(TivrelReport, ExitStatusSaysWhatWentWrong) {
    platform::testing::TempStateRoot scratch;
    const struct {
        std::string arguments;
        int status;
        const char *err;
    } cases[] = {
        {"", 2, "usage: "},
        {"--root", 2, "usage: "},
        {"--colour red Base", 2, "usage: "},
        {"--root /nonexistent", 2, "usage: "},
        {"--extension /nonexistent/libTivrel.so Base", 1, "/nonexistent/libTivrel.so"},
        {"--extension /bin/true Base", 1, "/bin/true"},
    };
    for (const auto &c : cases) {
        ToolRun run = runTool(c.arguments, scratch.path());
        EXPECT_EQ(run.status, c.status) << c.arguments;
        EXPECT_TRUE(run.out.empty()) << c.arguments;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments << ": " << run.err;
    }
}

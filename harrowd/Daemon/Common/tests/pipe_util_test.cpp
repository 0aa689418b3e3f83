/*
 * Runs real programs through the command runner and checks return value, response, error and log
 * lines. The runner compares program and arguments with its table, so the scripts are constants:
 * the fixture lists them in its limits, and a test passes the same entry to run, which chooses the
 * variant with or without standard input. Tests change the limits before a run where they need
 * others. The log capture lasts for the whole test, so it also holds the lines of earlier runs.
 */
#include "WLPipeUtil.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "WLLog.h"
#include "platform/log.h"
#include "platform/testing/temp_root.h"

using namespace harrowd;
using namespace std::chrono_literals;
using platform::Dictionary;
using platform::Value;

namespace {

// Each script is a table entry of its own: the runner admits nothing else.
AllowedCommand shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, false}; }

// The octal escapes are the two bytes C3 A9 of one character, placed between 1022 and 1476 single
// bytes: 2500 in all, which is more than the fixture's limit of 1000.
const std::string kSplitCharacter =
    "head -c 1022 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 1476 /dev/zero | tr '\\0' b";
const std::string kExitThree = "echo partial; exit 3";
const std::string kBothStreams = "echo out; echo err >&2";
// Descriptor 50 is the number that the test of the environment opens in the parent.
const std::string kEnvironment = "env; if [ -e /proc/self/fd/50 ]; then echo leaked; else echo closed; fi";
// Longer than the fixture's two seconds as well as the 200 ms its test sets.
const std::string kSlow = "sleep 5";
const std::string kChatty = "head -c 5000 /dev/zero | tr '\\0' c";

struct RunResult {
    // Neither of the runner's results, 0 and 7, so a value that was never set is noticed.
    int returned = -1;
    Dictionary response;
    std::optional<platform::ErrorValue> error;
    // Needs a response with this key; after a run without one the dictionary is empty and at()
    // throws.
    std::string output() const { return *response.at("Output").string(); }
    int64_t status() const { return *response.at("Status").int64Value(); }
    std::string errorText() const { return error ? error->localizedDescription().value_or("") : ""; }
};

class Runner : public ::testing::Test {
protected:
    void SetUp() override { logInit(std::nullopt); }

    // An empty input is not the same as none: "" still takes the variant with data, only nullopt
    // takes the plain one.
    RunResult run(const AllowedCommand &command, const std::optional<std::string> &input = std::nullopt) {
        RunResult r;
        std::optional<Dictionary> response;
        if (input) {
            // Only a view of the caller's bytes, which stay alive until the call returns.
            const auto *bytes = reinterpret_cast<const uint8_t *>(input->data());
            r.returned = WLPipeUtil::WLPipeUtilExecCommandWithData(command.program, command.options,
                                                                   {bytes, input->size()}, &response, &r.error, limits);
        } else {
            r.returned =
                WLPipeUtil::WLPipeUtilExecCommand(command.program, command.options, &response, &r.error, limits);
        }
        EXPECT_TRUE(response);
        if (response) {
            r.response = *response;
        }
        return r;
    }

    // In the order of the fields: table, time limit, output limit. The missing tool is listed on
    // purpose, so that it passes the table and fails at the start of the program.
    RunnerLimits limits{{shell(kSplitCharacter),
                         shell(kExitThree),
                         shell(kBothStreams),
                         shell(kEnvironment),
                         shell(kSlow),
                         shell(kChatty),
                         {"/bin/cat", {}, false},
                         {"/nonexistent/tool", {}, false}},
                        2s,
                        1000};
    platform::log::CaptureSink capture;
};

TEST_F(Runner, OutcomesOfTheProgramsOfTheTable) {
    // Room for the 2500 bytes of the first script and, exactly, for the mebibyte that cat returns
    // below.
    limits.maxOutput = 1 << 20;
    const RunResult split = run(shell(kSplitCharacter));
    EXPECT_EQ(split.returned, 0);
    EXPECT_EQ(split.status(), 0);
    EXPECT_EQ(split.output(), std::string(1022, 'a') + "\xC3\xA9" + std::string(1476, 'b'));
    EXPECT_FALSE(split.error);

    const RunResult three = run(shell(kExitThree));
    EXPECT_EQ(three.returned, 7);
    EXPECT_EQ(three.status(), 7);
    // The number is the program's exit code. The runner still returns 7, so the code itself is
    // found only in this text; -1 stands there when the program did not start or was killed.
    EXPECT_EQ(three.errorText(), "Error executing command, result = 3\n");
    EXPECT_EQ(three.response.at("Error"), Value("Error executing command, result = 3\n"));
    EXPECT_EQ(three.output(), "partial\n");
    EXPECT_EQ(three.error->code, 7);

    const RunResult missing = run({"/nonexistent/tool", {}, false});
    EXPECT_EQ(missing.returned, 7);
    EXPECT_EQ(missing.status(), 7);
    EXPECT_EQ(missing.errorText(), "Error executing command, result = -1\n");
    EXPECT_TRUE(capture.contains("posix_spawn /nonexistent/tool failed: "));

    EXPECT_EQ(run(shell(kBothStreams)).output(), "out\nerr\n");
    const RunResult fed = run(shell(kBothStreams), "");
    EXPECT_EQ(fed.output(), "out\n") << "standard error is the plain variant's only";
    EXPECT_EQ(fed.returned, 0);

    const RunResult empty = run({"/bin/cat", {}, false}, "");
    EXPECT_EQ(empty.returned, 0) << "no input closes the child's standard input at once";
    EXPECT_EQ(empty.output(), "");

    // More than a pipe commonly holds. If the runner wrote the whole input before reading, cat
    // would block on its full output and both would wait for each other until the time limit.
    const std::string mebibyte(1 << 20, 'm');
    const RunResult cat = run({"/bin/cat", {}, false}, mebibyte);
    EXPECT_EQ(cat.returned, 0);
    EXPECT_EQ(cat.output(), mebibyte) << "input and output move together";
}

TEST_F(Runner, TheChildGetsNoEnvironmentAndNoOtherDescriptor) {
    ::setenv("HARROWD_RUNNER_PROBE", "1", 1);
    const int leaked = ::open("/dev/null", O_RDONLY); // not closed on exec
    // dup2 leaves the copy open across exec, so a child that inherited descriptors would find
    // number 50 and print "leaked".
    ASSERT_EQ(::dup2(leaked, 50), 50);
    const RunResult r = run(shell(kEnvironment));
    ::close(50);
    ::close(leaked);
    ::unsetenv("HARROWD_RUNNER_PROBE");
    EXPECT_EQ(r.output().find("HARROWD_RUNNER_PROBE"), std::string::npos) << r.output();
    EXPECT_EQ(r.output().find("PATH="), std::string::npos) << r.output();
    EXPECT_NE(r.output().find("closed\n"), std::string::npos) << r.output();
}

TEST_F(Runner, TimeAndOutputAreCapped) {
    limits.timeout = 200ms;
    const RunResult slow = run(shell(kSlow));
    EXPECT_EQ(slow.returned, 7);
    EXPECT_EQ(slow.errorText(), "Error executing command, result = -1\n");
    EXPECT_TRUE(capture.contains("did not finish within 200 ms and was killed"));

    // Raised again so that the time limit does not decide the case about output size.
    limits.timeout = 5s;
    const RunResult chatty = run(shell(kChatty));
    // Too much output is no failure: the program may finish, the first 1000 of its 5000 bytes are
    // kept, and the other 4000 are only counted in the log.
    EXPECT_EQ(chatty.returned, 0);
    EXPECT_EQ(chatty.output(), std::string(1000, 'c'));
    EXPECT_EQ(capture.count("wrote 4000 bytes past the 1000 kept"), 1u);
}

TEST_F(Runner, AnythingOutsideTheTableIsRefusedUnrun) {
    platform::testing::TempStateRoot root;
    const std::string marker = root.path() + "/ran";
    // The program and "-c" do match table entries and only the script differs, so this shows that
    // the whole argument list is compared. The marker file would betray a run.
    const RunResult refused = run(shell("touch " + marker));
    EXPECT_EQ(refused.returned, 7);
    EXPECT_EQ(refused.status(), 7);
    EXPECT_EQ(refused.errorText(), "Error executing command, result = -1\n");
    EXPECT_TRUE(capture.contains("/bin/sh is not an allowed command"));
    EXPECT_FALSE(capture.contains("executing /bin/sh"));
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The built-in table names its program under the state root, with its own arguments only.
    std::optional<Dictionary> response;
    // No limits are passed from here on, so the built-in table applies instead of the fixture's.
    EXPECT_EQ(WLPipeUtil::WLPipeUtilExecCommand("/usr/sbin/nvram", {"-p"}, &response, nullptr), 7);
    EXPECT_TRUE(capture.contains("/usr/sbin/nvram is not an allowed command"));
    // These arguments pass the table, but the temporary root holds no such program, so the start
    // fails. The result is 7 as for the refusal above; the log line tells the two apart.
    EXPECT_EQ(WLPipeUtil::WLPipeUtilExecCommand("/usr/sbin/nvram", {"-x", "boot-args"}, &response, nullptr), 7);
    EXPECT_TRUE(capture.contains("posix_spawn /usr/sbin/nvram failed"));
    EXPECT_EQ(response->at("Error"), Value("")) << "without an error slot the text stays empty";
}

TEST(RunnerOutput, BytesThatAreNotTextBecomeReplacementCharacters) {
    // The explicit length 3 keeps the text from ending at its NUL. A sequence cut short gives one
    // replacement, and ED A0 80, which would be a surrogate and is not valid UTF-8, gives one for
    // each of its three bytes. The expected text is split before "b" because \xBD followed by b
    // would be read as one longer hex escape.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {std::string("a\0b", 3), "a\xEF\xBF\xBD"
                                 "b"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"x\xC3", "x\xEF\xBF\xBD"},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeOutput(c.bytes), c.text);
    }
}

} // namespace

/*
 * Runs the preferences tool through the shell and checks it against the Preferences library, which
 * works in the test process on the same temporary root. Values travel both ways: the tool writes
 * what the library reads, and the reverse. Exit code 1 stands for input or a suite that cannot be
 * used, 2 for a malformed command line. Much of the code guards stored data: a damaged suite is
 * set aside before a write, and one that cannot be opened is left untouched.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/notifications.h"
#include "platform/preferences.h"
#include "platform/testing/host_programs.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Preferences;
using platform::Value;

// The status is the exit code, or -1 if the shell did not end normally.
struct ToolRun {
    int status;
    std::string output; // standard output and standard error
};

// The tool inherits OSTRAND_ROOT from the test's TempStateRoot. Unprivileged, a copy of it runs as
// nobody when the test runs as root, whom file modes do not stop.
ToolRun runTool(const std::string &arguments, bool unprivileged = false) {
    std::string tool = OSTRAND_PREFS_TOOL;
    std::string prefix;
    // Declared outside the block below so that the copy's owner lives until the command has
    // finished.
    std::unique_ptr<platform::testing::ProgramCopy> copy;
    // Any other user is already stopped by file modes, so the tool then runs directly.
    if (unprivileged && ::geteuid() == 0) {
        copy = std::make_unique<platform::testing::ProgramCopy>(tool);
        tool = copy->path();
        prefix = copy->libraryPathEntry() + " ";
        for (const std::string &word : platform::testing::asNobody()) {
            prefix += word + " ";
        }
    }
    // The assignment in front sets the variable for this command alone, and the redirection lets
    // the tests find log lines and error messages in one string.
    std::string command = "OSTRAND_LOG_STDERR=1 " + prefix + tool + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buf;
    size_t n;
    // The pipe is read to its end before pclose, since a tool with much to print would otherwise
    // block on a full pipe or be killed for writing to a closed one.
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        output.append(buf.data(), n);
    }
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The comparison is between typed values, so -5 must come back as an integer and not as the text
// "-5". A value without a type option is stored as a string. The quotes in 'a b' are for the
// shell, which passes the two words as one argument.
TEST(OstrandPrefs, TypedWritesAreReadByTheLibrary) {
    platform::testing::TempStateRoot root;
    const struct {
        const char *arguments;
        Value expected;
    } cases[] = {
        {"-bool true", Value(true)}, {"-bool NO", Value(false)},      {"-int -5", Value(-5)},
        {"-float 1.5", Value(1.5)},  {"-string 'a b'", Value("a b")}, {"plain", Value("plain")},
    };
    int i = 0;
    for (const auto &c : cases) {
        // A key of its own for each case, so that an earlier value cannot satisfy a later check.
        std::string key = "key" + std::to_string(i++);
        ToolRun run = runTool("write com.quenta.ostrand " + key + " " + c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.output;
        EXPECT_EQ(Preferences::suite("com.quenta.ostrand")->value(key), c.expected) << c.arguments;
    }
}

TEST(OstrandPrefs, ReadsListsAndDeletesWhatTheLibraryWrote) {
    platform::testing::TempStateRoot root;
    auto prefs = Preferences::suite("s");
    ASSERT_TRUE(prefs->setValue("RegulatoryGroup", Value("EU")));
    ASSERT_TRUE(prefs->setValue("Count", Value(3)));

    ToolRun read = runTool("read s RegulatoryGroup");
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.output, "EU\n");
    ToolRun list = runTool("list s");
    EXPECT_EQ(list.status, 0);
    // The order is by key, not by time of writing: Count was set last and comes first.
    EXPECT_EQ(list.output, "Count = 3\nRegulatoryGroup = EU\n");

    EXPECT_EQ(runTool("delete s Count").status, 0);
    // The object was created before the other process deleted the key, so this also checks that it
    // does not answer from an outdated copy.
    EXPECT_FALSE(prefs->value("Count"));
    EXPECT_EQ(prefs->stringValue("RegulatoryGroup"), "EU");
}

// Numbers must be used up to their last character, so 12abc is refused, and twenty nines exceed
// the 64-bit limit of about 9.2 times ten to the 18th. Infinity and nan are refused although
// common parsers read them as floating-point values.
TEST(OstrandPrefs, BadInputFailsWithAClearError) {
    platform::testing::TempStateRoot root;
    const struct {
        const char *arguments;
        const char *message;
    } cases[] = {
        {"write s k -double 1", "unknown value type \"-double\""},
        {"write s k -int 12abc", "\"12abc\" is not a 64-bit integer"},
        {"write s k -int 99999999999999999999", "is not a 64-bit integer"},
        {"write s k -float x", "\"x\" is not a floating-point number"},
        {"write s k -bool maybe", "\"maybe\" is not a boolean"},
        {"write s k -float nan", "\"nan\" is not a finite number"},
        {"write s k -float inf", "\"inf\" is not a finite number"},
        {"write s k -float -Infinity", "\"-Infinity\" is not a finite number"},
        {"read s missing", "no key \"missing\" in suite \"s\""},
        {"delete s missing", "no key \"missing\""},
        {"read ../etc k", "\"../etc\" is not a suite name"},
    };
    for (const auto &c : cases) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << ": " << run.output;
    }
    // A type without its value is a slip of the user's, not a string to store.
    for (const char *arguments : {"frobnicate s", "", "write s k -int", "write s k -float", "write s k -string"}) {
        // Code 2 separates a wrongly formed command from the well-formed ones above, whose content
        // is at fault and which give 1.
        EXPECT_EQ(runTool(arguments).status, 2) << arguments;
    }
    // None of the refused commands may have created the suite's file on the way to its error.
    EXPECT_FALSE(std::filesystem::exists(Preferences::suite("s")->path()));
}

TEST(OstrandPrefs, UnreadableSuiteIsAnErrorNotAnEmptySuite) {
    // A damaged file, and a sound property list that holds no dictionary.
    for (const char *contents : {"<plist><dict><key>half", "<plist><string>x</string></plist>"}) {
        // A new root for each content, so that the repaired suite and the .corrupt file of the
        // first round cannot affect the second. The path depends on the root and has to be asked
        // for after it.
        platform::testing::TempStateRoot root;
        const std::string path = Preferences::suite("s")->path();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << contents;

        // An empty answer with status 0 would hide the damage from the user, so even the plain
        // reads have to fail.
        for (const char *arguments : {"read s", "read s k", "list s", "delete s k"}) {
            ToolRun run = runTool(arguments);
            EXPECT_EQ(run.status, 1) << contents << ": " << arguments;
            EXPECT_NE(run.output.find("cannot read suite \"s\""), std::string::npos)
                << contents << ": " << arguments << ": " << run.output;
        }
        // Writing over it keeps the damaged file aside, as the tool says, and logs the damage once.
        ToolRun write = runTool("write s k -int 1");
        EXPECT_EQ(write.status, 0) << contents << ": " << write.output;
        EXPECT_NE(write.output.find("kept it as " + path + ".corrupt\n"), std::string::npos) << write.output;
        size_t damageLines = 0;
        const std::string logged = "; reading it as empty";
        // Searching on from one past the last hit counts every occurrence of the message.
        for (size_t at = write.output.find(logged); at != std::string::npos; at = write.output.find(logged, at + 1)) {
            ++damageLines;
        }
        EXPECT_EQ(damageLines, 1u) << write.output;
        EXPECT_TRUE(std::filesystem::exists(path + ".corrupt")) << contents;
        EXPECT_EQ(Preferences::suite("s")->integerValue("k"), 1) << contents;
    }
}

// What cannot be read may be sound: every command fails with the reason, and nothing is moved
// or written.
TEST(OstrandPrefs, SuiteThatCannotBeReadIsLeftAsItIs) {
    platform::testing::TempStateRoot root;
    const std::string path = Preferences::suite("s")->path();
    ASSERT_TRUE(Preferences::suite("s")->setValue("k", Value("sound")));
    // The bytes are kept to show later that not even an equivalent rewrite took place.
    const std::string sound = [&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Nobody may reach the folder and write in it, so only the file's own mode stops the tool.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    // Renaming or replacing a file needs write permission on its folder, not on the file. With the
    // folder open to everyone, a tool that wrongly set the suite aside would succeed, and the
    // checks below would notice.
    ASSERT_EQ(::chmod(std::filesystem::path(path).parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // The last write names another key: taking the suite for empty would lose k without any
    // visible conflict.
    for (const char *arguments : {"read s k", "list s", "delete s k", "write s k -int 1", "write s other x"}) {
        ToolRun run = runTool(arguments, true);
        EXPECT_EQ(run.status, 1) << arguments << ": " << run.output;
        EXPECT_NE(run.output.find("cannot read suite \"s\" (" + path + "): Permission denied"), std::string::npos)
            << arguments << ": " << run.output;
    }
    // The test itself may run without root's rights and needs the mode back to read the file.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sound);
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));

    // A folder where the suite should be is named as what it is.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    for (const char *arguments : {"read s", "write s k -int 1"}) {
        // No change of user is needed here, as a directory cannot be read as a regular file even
        // by root.
        ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 1) << arguments;
        EXPECT_NE(run.output.find("cannot read suite \"s\" (" + path + "): not a regular file but a directory"),
                  std::string::npos)
            << arguments << ": " << run.output;
    }
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(OstrandPrefs, PostReachesObserversInOtherProcesses) {
    platform::testing::TempStateRoot root;
    auto center = platform::NotificationCenter::create();
    std::atomic<int> heard{0};
    // The observer is in place before the tool runs, so the post cannot come too early. The
    // counter is atomic because the callback may run on another thread.
    center->addObserver("com.quenta.compass.PrefsChanged", nullptr, [&](const std::string &) { ++heard; });
    ToolRun run = runTool("post com.quenta.compass.PrefsChanged");
    EXPECT_EQ(run.status, 0) << run.output;
    // Delivery is not tied to the tool's exit, so the loop waits up to 1000 times 5 ms, about five
    // seconds, and stops at the first notification.
    for (int i = 0; i < 1000 && heard == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heard, 1);
    for (const char *arguments : {"post a/b", "post ..", "post"}) {
        EXPECT_NE(runTool(arguments).status, 0) << arguments;
    }
}

} // namespace

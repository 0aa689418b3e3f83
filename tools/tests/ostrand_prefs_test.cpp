#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Preferences;
using platform::Value;

struct ToolRun {
    int status;
    std::string output; // standard output and standard error
};

// The tool inherits OSTRAND_ROOT from the test's TempStateRoot.
ToolRun runTool(const std::string &arguments) {
    std::string command = std::string(OSTRAND_PREFS_TOOL) + " " + arguments + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        output.append(buf.data(), n);
    }
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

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
    EXPECT_EQ(list.output, "Count = 3\nRegulatoryGroup = EU\n");

    EXPECT_EQ(runTool("delete s Count").status, 0);
    EXPECT_FALSE(prefs->value("Count"));
    EXPECT_EQ(prefs->stringValue("RegulatoryGroup"), "EU");
}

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
        {"read s missing", "no key \"missing\" in suite \"s\""},
        {"delete s missing", "no key \"missing\""},
        {"read ../etc k", "\"../etc\" is not a suite name"},
    };
    for (const auto &c : cases) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 1) << c.arguments;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << ": " << run.output;
    }
    EXPECT_FALSE(std::filesystem::exists(Preferences::suite("s")->path()));
    EXPECT_EQ(runTool("frobnicate s").status, 2);
    EXPECT_EQ(runTool("").status, 2);
}

TEST(OstrandPrefs, UnreadableSuiteIsAnErrorNotAnEmptySuite) {
    // A damaged file, and a sound property list that holds no dictionary.
    for (const char *contents : {"<plist><dict><key>half", "<plist><string>x</string></plist>"}) {
        platform::testing::TempStateRoot root;
        const std::string path = Preferences::suite("s")->path();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << contents;

        for (const char *arguments : {"read s", "read s k", "list s", "delete s k"}) {
            ToolRun run = runTool(arguments);
            EXPECT_EQ(run.status, 1) << contents << ": " << arguments;
            EXPECT_NE(run.output.find("cannot read suite \"s\""), std::string::npos)
                << contents << ": " << arguments << ": " << run.output;
        }
        // Writing over it keeps the unreadable file aside, as the tool says.
        ToolRun write = runTool("write s k -int 1");
        EXPECT_EQ(write.status, 0) << contents << ": " << write.output;
        EXPECT_TRUE(std::filesystem::exists(path + ".corrupt")) << contents;
        EXPECT_EQ(Preferences::suite("s")->integerValue("k"), 1) << contents;
    }
}

} // namespace

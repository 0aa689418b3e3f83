/*
 * Checks which source the system build version is taken from when several, one or none are
 * present, and how single os-release fields are parsed. The files go under a temporary root that
 * resolvePath maps the /etc paths into.
 */
#include "platform/system_version.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/testing/temp_root.h"

using namespace platform;

namespace {

// The folders come first because an ofstream cannot create them and would fail without a word.
void writeText(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

} // namespace

TEST(SystemVersion, ThePropertyListFirstThenTheBuildThenTheVersionOfOsRelease) {
    // A nullopt input means the file is not written at all. The version id case has single quotes
    // and CR LF line ends, and both must be gone from the resulting 12.
    const struct {
        const char *name;
        std::optional<std::string> plistBuild;
        std::optional<std::string> osRelease;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"the property list", "21A5248v", "BUILD_ID=x\n", "21A5248v"},
        {"the build id", std::nullopt, "NAME=\"Debian\"\nVERSION_ID=\"12\"\nBUILD_ID=\"2024-01\"\n", "2024-01"},
        {"the version id", std::nullopt, "NAME=Debian\r\nVERSION_ID='12'\r\n", "12"},
        {"neither", std::nullopt, "NAME=Debian\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so no file from the case before can supply the answer.
        platform::testing::TempStateRoot root;
        if (c.plistBuild) {
            std::filesystem::create_directories(resolvePath("/etc"));
            ASSERT_TRUE(plist::writeFile(resolvePath("/etc/system-version.plist"),
                                         Value(Dictionary{{"SystemBuildVersion", *c.plistBuild}})));
        }
        if (c.osRelease) {
            writeText(resolvePath("/etc/os-release"), *c.osRelease);
        }
        EXPECT_EQ(systemBuildVersion(), c.expected);
    }
    EXPECT_EQ(osReleaseField("A=\"say \\\"hi\\\"\"\n", "A"), "say \"hi\"");
    // The key must match in full: A is only the start of AB.
    EXPECT_EQ(osReleaseField("AB=1\n", "A"), std::nullopt);
}

/*
 * Checks how OSTRAND_ROOT moves absolute paths under another folder, and that TempStateRoot points
 * it at a fresh folder for the length of a scope. The variable belongs to the whole process, so
 * both tests set it up themselves and unset it at the end.
 */
#include "platform/paths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

namespace {

TEST(Paths, ResolvesUnderRootOrSlash) {
    ::unsetenv("OSTRAND_ROOT");
    EXPECT_EQ(platform::stateRoot(), "/");
    EXPECT_EQ(platform::resolvePath("/var/db/ostrand/x"), "/var/db/ostrand/x");

    ::setenv("OSTRAND_ROOT", "/tmp/r/", 1);
    // The root's trailing slash must not double the one that begins the path.
    EXPECT_EQ(platform::resolvePath("/var/db/ostrand/x"), "/tmp/r/var/db/ostrand/x");
    ::setenv("OSTRAND_ROOT", "/tmp/r", 1);
    EXPECT_EQ(platform::resolvePath("/var/log/a"), "/tmp/r/var/log/a");
    ::unsetenv("OSTRAND_ROOT");
}

TEST(Paths, TempStateRootRestoresAndRemoves) {
    ::setenv("OSTRAND_ROOT", "/previous", 1);
    std::string folder;
    {
        platform::testing::TempStateRoot root;
        folder = root.path();
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        EXPECT_EQ(platform::stateRoot(), folder);
        std::filesystem::create_directories(platform::resolvePath("/var/db"));
        std::ofstream(platform::resolvePath("/var/db/f")) << "x";
        EXPECT_TRUE(std::filesystem::exists(folder + "/var/db/f"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The earlier value comes back, not merely an unset variable.
    EXPECT_EQ(platform::stateRoot(), "/previous");
    ::unsetenv("OSTRAND_ROOT");
}

} // namespace

/*
 * Fills one asset folder under a temporary state root step by step and checks what
 * copyAssetSettings makes of it: no folder, an empty one, then one with regular files, a link, a
 * pipe, a subfolder and two files at the edge of the size cap. Log capture starts just before the
 * call on the full folder, so each entry left out can be matched to its line.
 */
#include "platform/asset_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log.h"
#include "platform/testing/temp_root.h"

namespace {

TEST(AssetSettings, RegularFilesOnlyUnderTheCap) {
    platform::testing::TempStateRoot root;
    EXPECT_EQ(platform::copyAssetSettings("location"), std::nullopt); // no folder, no settings
    const std::string folder = root.path() + "/var/lib/ostrand/assets/location";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(platform::copyAssetSettings("location"), platform::Dictionary{});

    std::ofstream(folder + "/Key") << "abc";
    std::ofstream(root.path() + "/outside") << "secret";
    ASSERT_EQ(::symlink((root.path() + "/outside").c_str(), (folder + "/Link").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/Fifo").c_str(), 0600), 0); // never waited on
    std::filesystem::create_directories(folder + "/Folder");
    {
        // The inner block closes the stream, so the file has its full size before the folder is
        // read.
        std::ofstream big(folder + "/Big");
        // Seeking to the cap and writing one byte gives a size of cap + 1 without writing the
        // bytes before it.
        big.seekp(static_cast<std::streamoff>(platform::kMaxAssetSettingBytes));
        big << 'x'; // one byte over
    }
    {
        std::ofstream edge(folder + "/Edge");
        // The last byte lands at offset cap - 1, so the size is exactly the cap, which is still
        // accepted.
        edge.seekp(static_cast<std::streamoff>(platform::kMaxAssetSettingBytes) - 1);
        edge << 'y';
    }
    platform::log::CaptureSink sink;
    const auto settings = platform::copyAssetSettings("location");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->size(), 2u);
    EXPECT_EQ(settings->at("Key"), platform::Value(platform::Data{'a', 'b', 'c'}));
    EXPECT_EQ(settings->at("Edge").data()->size(), platform::kMaxAssetSettingBytes);
    for (const char *line : {"Link left out: a symbolic link", "Fifo left out: not a regular file",
                             "Folder left out: not a regular file", "Big left out"}) {
        EXPECT_TRUE(sink.contains(line)) << line;
    }
    EXPECT_EQ(platform::copyAssetSettings("../location"), std::nullopt);
}

} // namespace

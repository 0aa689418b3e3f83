// ostrand-grid as a person runs it: the tile it leaves in the asset folder is one the daemon's
// grid download accepts, restricted exactly in the boxes given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "GVRegulatoryFileManager.h"
#include "fileutil.h"
#include "platform/testing/temp_root.h"

namespace {

// The arguments go through the shell, which splits them into words. An abnormal end gives -1,
// which matches none of the expected codes.
int run(const std::string &arguments) {
    const int status = std::system((std::string(OSTRAND_GRID_TOOL) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OstrandGrid, WritesATileTheDownloadAccepts) {
    platform::testing::TempStateRoot root;
    ASSERT_EQ(run("--root " + root.path() + " --min-lat -10 --max-lat 10 --restrict 1,2,3,4"), 0);
    const std::string gz = root.path() + "/var/lib/ostrand/assets/location/GvGlobalTileKey";
    const std::string tile = root.path() + "/tile.bin";
    // The tool leaves the tile compressed, while the checks below read the unpacked file.
    ASSERT_TRUE(fileutil::decompress(gz, tile));
    EXPECT_TRUE(GVRegulatoryFileManager::isValidTileFile(tile));
    fileutil::Header header;
    ASSERT_TRUE(GVRegulatoryFileManager::getTileHeaderOfFile(tile, header));
    EXPECT_EQ(header.minLat, -10);
    EXPECT_EQ(header.maxLat, 10);
    // From -10 to 10 is 20 degrees, or 200 rows at ten to the degree; with 3600 columns and one
    // bit a cell that makes 90000 bytes.
    EXPECT_EQ(header.dataSizeBytes, 200u * 3600 / 8);
    // The file is 184 bytes longer than its data, 90184 in all.
    EXPECT_EQ(fileutil::fileSize(tile), 184 + 200 * 3600 / 8);
}

// The cases are three coordinates instead of four, a box whose first value 5 exceeds its third, a
// latitude beyond 90, equal limits that leave no rows, an unknown option and an option without its
// value.
TEST(OstrandGrid, RefusesBadArguments) {
    for (const char *args : {"--restrict 3,2,1", "--restrict 5,0,4,1", "--min-lat 91", "--min-lat 10 --max-lat 10",
                             "--bogus 1", "--root"}) {
        EXPECT_EQ(run(args), 2) << args;
    }
}

} // namespace

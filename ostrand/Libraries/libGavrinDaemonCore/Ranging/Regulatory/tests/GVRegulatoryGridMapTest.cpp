#include "GVRegulatoryGridMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "GridFixtures.h"
#include "GridTile.h"
#include "platform/log.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/temp_root.h"

namespace {

using gridfixtures::Bytes;
using platform::log::CaptureSink;

constexpr const char *kFileLookup = "regulatory,geo,loc,isTileAvailableBasedOnFile,";

class GridMap : public ::testing::Test {
protected:
    // The grid file first: the download then finds nothing to do.
    void make(const Bytes &file) {
        gridfixtures::writeGridFile(file);
        map = std::make_unique<GVRegulatoryGridMap>(queue, db);
    }
    bool query(double lat, double lon) {
        bool out = false;
        queue->sync([&] { out = map->isUnrestrictedGrid(lat, lon); });
        return out;
    }

    platform::testing::TempStateRoot root;
    platform::testing::ScopedManualTime time; // download retries wait for the test
    LumoRegulatoryCompliance db{platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                root.path() + "/var/db/ostrand/reg.plist"};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.grid");
    std::unique_ptr<GVRegulatoryGridMap> map;
};

// Cells of a band from -60 to 85 degrees, all unrestricted but one box around Paris.
Bytes worldTile() {
    gridtile::TileSpec spec;
    spec.restricted.push_back({48.0, 2.0, 49.0, 3.0});
    return *gridtile::buildTile(spec);
}

TEST_F(GridMap, MemoAndListSpareFileLookups) {
    make(worldTile());
    CaptureSink sink;
    struct Step {
        double lat, lon;
        bool unrestricted;
        size_t fileLookups; // so far
        const char *line;
    };
    const std::vector<Step> steps = {
        {10.01, 20.01, true, 1, nullptr},
        {10.02, 20.02, true, 1, "regulatory,geo,loc,repeatedQuery,isAvailable,1"}, // same cell: the memo
        {48.55, 2.55, false, 2, nullptr},                                          // restricted
        {48.56, 2.56, false, 2, "regulatory,geo,loc,repeatedQuery,isAvailable,0"},
        {10.03, 20.03, true, 2, "regulatory,geo,loc,knownLonLat,returnedTrue"}, // from the list
        {30.01, 40.01, true, 3, nullptr},
        {48.55, 2.55, false, 4, nullptr}, // a negative answer is kept only in the memo
    };
    for (const Step &s : steps) {
        EXPECT_EQ(query(s.lat, s.lon), s.unrestricted) << s.lat;
        EXPECT_EQ(sink.count(kFileLookup), s.fileLookups) << s.lat;
        if (s.line) {
            EXPECT_TRUE(sink.contains(s.line)) << s.line;
        }
    }
    queue->sync([&] { map->invalidateCache(); });
    EXPECT_TRUE(query(10.01, 20.01));
    EXPECT_EQ(sink.count(kFileLookup), 5u);
}

TEST_F(GridMap, CellKeysAreNotNormalised) {
    EXPECT_EQ(GVRegulatoryGridMap::cellKey(0.05, 0.05), 900u);
    EXPECT_EQ(GVRegulatoryGridMap::cellKey(0.05, -0.05), 4294868196u); // -99100
    EXPECT_NE(GVRegulatoryGridMap::cellKey(10, -170), GVRegulatoryGridMap::cellKey(10, 190));
    EXPECT_EQ(GVRegulatoryGridMap::cellKey(0, 2147.5), std::nullopt); // beyond 32 bits
    EXPECT_EQ(GVRegulatoryGridMap::cellKey(std::nan(""), 0), std::nullopt);
    EXPECT_EQ(GVRegulatoryGridMap::cellKey(0, std::numeric_limits<double>::infinity()), std::nullopt);

    make(worldTile());
    CaptureSink sink;
    query(0.05, -0.05);
    EXPECT_TRUE(sink.contains("regulatory,geo,loc,latlon,4294868196,lastValid,0,lastLonLat,0"));
    // One cell of the file, two keys: both read the file, both answer alike.
    EXPECT_EQ(query(48.55, -357.45), query(48.55, 2.55));
    EXPECT_EQ(sink.count(kFileLookup), 3u);
    // Coordinates that make no key are restricted and never looked up.
    EXPECT_FALSE(query(std::nan(""), 10));
    EXPECT_FALSE(query(10, 1e300));
    EXPECT_EQ(sink.count(kFileLookup), 3u);
}

// The Part's worked example: for minLat -60 the point 0.05, 0.05 is row 600, column 0, index
// 2160000, so byte 270000, bit 0.
TEST_F(GridMap, LookupAddressesRowColumnByteAndBit) {
    struct Case {
        size_t dataSize;
        uint8_t byte;
        bool unrestricted;
        const char *line;
    };
    const std::vector<Case> cases = {
        {270001, 0x01, true, "regulatory,gm,loc,grid,finished"},
        {270001, 0xFE, false, "regulatory,gm,loc,grid,finished"},
        {270000, 0xFF, false, "regulatory,gm,loc,grid,#Warning,avl byte index,270000,is larger than the data"},
    };
    for (const Case &c : cases) {
        Bytes data(c.dataSize, 0);
        if (c.dataSize > 270000) {
            data[270000] = c.byte;
        }
        gridfixtures::writeGridFile(gridfixtures::tileFile(-60, 85, data));
        GVRegulatoryGridMap grid(queue, db);
        CaptureSink sink;
        bool out = true;
        queue->sync([&] { out = grid.isTileAvailableBasedOnFile(0.05, 0.05); });
        EXPECT_EQ(out, c.unrestricted) << c.dataSize << " " << int{c.byte};
        EXPECT_TRUE(sink.contains(c.line)) << c.line;
    }
}

TEST_F(GridMap, LatitudeBandIncludesMinAndExcludesMax) {
    make(gridfixtures::tileFile(-2, 2, Bytes(40 * 3600 / 8, 0xFF)));
    EXPECT_TRUE(query(-2.0, 10));
    EXPECT_TRUE(query(1.99, 10));
    EXPECT_FALSE(query(2.0, 10));
    EXPECT_FALSE(query(-2.01, 10));
    // -170 and 190 address one cell of the file.
    Bytes data(40 * 3600 / 8, 0xFF);
    const int index = (0 + 20) * 3600 + 1900; // lat 0.05, lon 190.05
    data[index / 8] = static_cast<uint8_t>(~(1u << (index % 8)));
    make(gridfixtures::tileFile(-2, 2, data));
    EXPECT_FALSE(query(0.05, 190.05));
    EXPECT_FALSE(query(0.05, -169.95));
    EXPECT_TRUE(query(0.05, 190.15));
}

// A grid file that fails its check answers every cell restricted, said once; a new file is
// checked afresh and forgets what the old one taught.
TEST_F(GridMap, DamagedGridFileRestrictsEveryCell) {
    Bytes tile = worldTile();
    tile[5000] ^= 0x01;
    make(tile);
    CaptureSink sink;
    EXPECT_FALSE(query(10.01, 20.01));
    EXPECT_FALSE(query(30.01, 40.01));
    EXPECT_EQ(sink.count("damaged grid file"), 1u);
    EXPECT_EQ(sink.count(kFileLookup), 0u);

    // A data size that disagrees with the file's is as damaged.
    const Bytes wrongSize = gridfixtures::tileFile(-2, 2, Bytes(40 * 3600 / 8, 0xFF), 10, 40 * 3600 / 8 - 1);
    gridfixtures::writeGridFile(wrongSize);
    EXPECT_FALSE(query(0.05, 10));
    EXPECT_EQ(sink.count("damaged grid file"), 2u);

    gridfixtures::writeGridFile(worldTile());
    EXPECT_TRUE(query(10.01, 20.01));
    EXPECT_EQ(map->knownAvailableKeys().size(), 1u);
    gridfixtures::writeGridFile(gridfixtures::tileFile(-2, 2, Bytes(40 * 3600 / 8, 0x00)));
    EXPECT_FALSE(query(10.01, 20.01)); // outside the new band; the list was forgotten
    EXPECT_TRUE(map->knownAvailableKeys().empty());
}

TEST_F(GridMap, MissingFile) {
    map = std::make_unique<GVRegulatoryGridMap>(queue, db);
    CaptureSink sink;
    bool exists = true;
    queue->sync([&] { exists = map->gridFileExists(); });
    EXPECT_FALSE(exists);
    EXPECT_FALSE(query(10, 10));
    EXPECT_TRUE(sink.contains("regulatory,gm,loc,grid,fileDoesNotExist,/var/db/ostrand/gvglobaltile.bin"));
}

} // namespace

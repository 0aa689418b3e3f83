/*
 * Checks when GVRegulatoryFileManager replaces the grid tile on disk with the compressed asset,
 * how it retries and when it tells its owner. An attempt starts on the download queue; if the file
 * needs replacing, it unpacks the asset, checks the CRC, then waits for the owner's queue before
 * the file is replaced and the update callback runs there. The fixture therefore drains both
 * queues by turns, and manual time lets retries and file age be stepped without waiting.
 */
#include "GVRegulatoryFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "GridFixtures.h"
#include "GridTile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/gate.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/temp_root.h"

namespace {

using gridfixtures::Bytes;
using platform::log::CaptureSink;

// Logged once for each attempt that finds no asset, so the tests count attempts by it.
constexpr const char *kSkipped = "regulatory,download,triggerUpdate,copyFromYWAssetStore,skipped";

Bytes readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The one-degree restricted box makes the tiles differ: tile(10) and tile(12) have the same size
// but different bytes, so a comparison tells the old file from the asset.
Bytes tile(double restrictedLat = 10) {
    gridtile::TileSpec spec;
    spec.minLat = -10;
    spec.maxLat = 20;
    spec.restricted.push_back({restrictedLat, 0, restrictedLat + 1, 1});
    return *gridtile::buildTile(spec);
}

class FileManager : public ::testing::Test {
protected:
    FileManager() { platform::setBackgroundActivities(activities); }
    ~FileManager() override {
        manager.reset();
        platform::setBackgroundActivities(nullptr);
    }

    void start() {
        manager = std::make_unique<GVRegulatoryFileManager>(
            owner,
            [this] {
                EXPECT_TRUE(owner->isCurrent());
                // Keeps the bytes found at the moment of the call, which shows that the
                // replacement came first; anything but a regular file is recorded as empty.
                updates.push_back(std::filesystem::is_regular_file(gridPath) ? readAll(gridPath) : Bytes{});
            },
            db);
        drain();
    }
    // For a test that holds the owner's queue: drain() would block there.
    void startWithoutDrain() {
        manager = std::make_unique<GVRegulatoryFileManager>(
            owner, [this] { updates.push_back(Bytes{}); }, db);
    }
    // The attempt, then what it queued.
    void drain() {
        // An empty sync returns once the work queued earlier has run. Rounds are repeated because
        // an attempt passes from the download queue to the owner's queue and may leave more work
        // behind.
        for (int i = 0; i < 3; ++i) {
            manager->downloadQueue()->sync([] {});
            owner->sync([] {});
        }
    }
    void asset(const Bytes &uncompressed) {
        gridfixtures::writeFile(gridtile::assetPath(root.path()), gridtile::gzip(uncompressed));
    }

    // Declared first because the paths below are taken under it, and so destroyed after the
    // members that use them.
    platform::testing::TempStateRoot root;
    platform::testing::ScopedManualTime time;
    std::shared_ptr<platform::RecordingBackgroundActivities> activities =
        std::make_shared<platform::RecordingBackgroundActivities>();
    LumoRegulatoryCompliance db{platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                root.path() + "/var/db/ostrand/reg.plist"};
    std::shared_ptr<platform::DispatchQueue> owner = platform::DispatchQueue::create("test.owner");
    std::vector<Bytes> updates; // the file in use as each update callback found it
    std::unique_ptr<GVRegulatoryFileManager> manager;
    const std::string gridPath = platform::resolvePath(kGridTileFile);
};

TEST_F(FileManager, IntervalAndActivity) {
    struct Case {
        std::optional<int> testValue;
        int64_t interval;
    };
    // The test value counts only above 300: 300 falls back to 345600 seconds, four days, while 301
    // is taken as it stands.
    for (const Case &c : std::vector<Case>{{std::nullopt, 345600}, {300, 345600}, {301, 301}}) {
        platform::testing::TempStateRoot caseRoot;
        if (c.testValue) {
            platform::Preferences::suite(kRegulatoryDefaultsSuite)
                ->setValue("RegulatoryTestFileUpdateIntervalValue", *c.testValue);
        }
        LumoRegulatoryCompliance caseDb(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                        caseRoot.path() + "/reg.plist");
        GVRegulatoryFileManager m(
            owner, [] {}, caseDb);
        EXPECT_EQ(m.interval(), c.interval);
        const platform::Dictionary criteria = activities->registrations().at(kGridDownloadActivity);
        EXPECT_EQ(criteria, (platform::Dictionary{{platform::kActivityRepeating, platform::Value(true)},
                                                  {platform::kActivityPriority, platform::Value("Utility")},
                                                  {platform::kActivityInterval, platform::Value(c.interval)},
                                                  {platform::kActivityGracePeriod, platform::Value(900)}}));
        // Lets the attempt begun by the constructor finish before m and its database go at the end
        // of the round.
        m.downloadQueue()->sync([] {});
    }
    // Each construction first unregisters the activity of the same name.
    const auto calls = activities->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::string("unregister ") + kGridDownloadActivity);
    EXPECT_EQ(calls[1], std::string("register ") + kGridDownloadActivity);
}

TEST_F(FileManager, StartupAndFourRetriesThenTheActivity) {
    CaptureSink sink;
    start();
    EXPECT_EQ(sink.count(kSkipped), 1u);
    for (int retry = 1; retry <= 4; ++retry) {
        // Retries are 60 seconds apart: 59.9 must not start one, and the last 0.1 must. Advancing
        // only fires the timer, so drain() has to run the attempt before the count is read.
        time.advance(59.9);
        drain();
        EXPECT_EQ(sink.count(kSkipped), static_cast<size_t>(retry)) << retry;
        time.advance(0.1);
        drain();
        EXPECT_EQ(sink.count(kSkipped), static_cast<size_t>(retry + 1)) << retry;
    }
    time.advance(3600); // no fifth retry
    drain();
    EXPECT_EQ(sink.count(kSkipped), 5u);
    // Counts failed attempts, not retries: the start and four retries make 5, while the retry line
    // was logged 4 times.
    EXPECT_EQ(manager->retryCount(), 5);
    EXPECT_EQ(sink.count("regulatory,download,triggerUpdate,retry"), 4u);

    // The activity's run tries again; other states are only logged.
    ASSERT_TRUE(activities->deliver(kGridDownloadActivity, platform::ActivityState::Run));
    drain();
    EXPECT_EQ(sink.count(kSkipped), 6u);
    EXPECT_TRUE(sink.contains("regulatory,download,state,2"));
    EXPECT_TRUE(sink.contains("regulatory,download,rqm,triggerUpdate"));
    for (auto state : {platform::ActivityState::Wait, platform::ActivityState::Done}) {
        activities->deliver(kGridDownloadActivity, state);
    }
    // CheckIn adds no line: the count stays at the 2 from Wait and Done.
    activities->deliver(kGridDownloadActivity, platform::ActivityState::CheckIn);
    EXPECT_EQ(sink.count("regulatory,download,Unexpected activity state"), 2u);
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "regulatory,download,Unexpected activity state 5"));
    EXPECT_TRUE(updates.empty());
}

TEST_F(FileManager, CopiesOnlyWhatIsMissingOldOrDamaged) {
    const Bytes current = tile(10), fresh = tile(12);
    asset(fresh);
    struct Case {
        const char *name;
        std::function<void()> prepare;
        bool copies;
    };
    const std::vector<Case> cases = {
        {"sound and young", [&] { gridfixtures::writeGridFile(current); }, false},
        {"one data byte damaged",
         [&] {
             Bytes d = current;
             // Byte 1000 lies past the 178-byte header, so the header still reads as before and
             // the CRC has to find the damage.
             d[1000] ^= 0x10;
             gridfixtures::writeGridFile(d);
         },
         true},
        {"older than the interval",
         [&] {
             gridfixtures::writeGridFile(current);
             // One second past the default 345600. The file's own time comes from the host, so the
             // clock is moved instead of the file.
             time.clock().setWallTime({time.clock().wallTime().seconds + 345601, 0});
         },
         true},
        {"missing", [&] { std::filesystem::remove(gridPath); }, true},
    };
    for (const Case &c : cases) {
        CaptureSink sink;
        updates.clear();
        c.prepare();
        start();
        EXPECT_EQ(sink.contains("regulatory,download,copyFromYWAssetStore,copyData"), c.copies) << c.name;
        EXPECT_EQ(readAll(gridPath), c.copies ? fresh : current) << c.name;
        // Once, after the replacement, on the owner's queue.
        EXPECT_EQ(updates, c.copies ? std::vector<Bytes>{fresh} : std::vector<Bytes>{}) << c.name;
        if (c.copies) {
            EXPECT_TRUE(sink.contains("regulatory,download,decompressOkay"));
            EXPECT_TRUE(sink.contains("regulatory,download,crcCheckOkay"));
            EXPECT_TRUE(sink.contains("regulatory,download,safeReplaceFileOnDiskWith," +
                                      platform::resolvePath(kGridTileCandidateFile) + ",replacementSucceeded,1"));
            // The candidate is gone once it has replaced the tile, while the compressed copy is
            // kept.
            EXPECT_FALSE(std::filesystem::exists(platform::resolvePath(kGridTileCandidateFile)));
            EXPECT_TRUE(std::filesystem::exists(platform::resolvePath(kGridTileCompressedFile)));
        }
        EXPECT_EQ(manager->retryCount(), 0) << c.name;
        manager.reset();
        // Back to host time, or a file written for a later case would look old as well.
        time.clock().setWallTime(platform::clock::HostClockSource().wallTime());
    }
}

TEST_F(FileManager, AFailedCheckKeepsTheFileAndItsTime) {
    Bytes damaged = tile(10);
    damaged[2000] ^= 0x01;
    gridfixtures::writeGridFile(damaged);
    struct stat before {};
    ASSERT_EQ(::stat(gridPath.c_str(), &before), 0);
    Bytes badAsset = tile(12);
    // Damaged before compression, so the gzip data unpacks without error and the tile's CRC is
    // what stops it.
    badAsset[3000] ^= 0x01;
    asset(badAsset);
    CaptureSink sink;
    start();
    EXPECT_TRUE(sink.contains("regulatory,download,decompressOkay"));
    EXPECT_FALSE(sink.contains("regulatory,download,crcCheckOkay"));
    struct stat after {};
    ASSERT_EQ(::stat(gridPath.c_str(), &after), 0);
    EXPECT_EQ(readAll(gridPath), damaged);
    // Equal times show that the file was not even rewritten with the same bytes; its age therefore
    // still counts from the old write.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(manager->retryCount(), 1);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(time.timers().pending(), std::vector<double>{60.0});
}

// A replacement the file system refuses is a failed attempt, retried; the owner is still told.
TEST_F(FileManager, ARefusedReplacementIsRetried) {
    // A non-empty directory at the file's path cannot be replaced by a file, which makes the final
    // step fail after a good CRC check.
    std::filesystem::create_directories(gridPath + "/occupied");
    asset(tile(12));
    CaptureSink sink;
    start();
    EXPECT_TRUE(sink.contains("replacementSucceeded,0"));
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(manager->retryCount(), 1);
    std::filesystem::remove_all(gridPath);
    time.advance(60);
    drain();
    EXPECT_EQ(readAll(gridPath), tile(12));
    EXPECT_EQ(updates.size(), 2u);
    // Still 1: the successful retry neither adds to the count nor clears it.
    EXPECT_EQ(manager->retryCount(), 1);
}

// The manager goes while an attempt waits for the owner's queue: the attempt ends, the file is
// replaced, and the update callback of the manager that is gone never runs.
TEST_F(FileManager, DestroyedWhileAnAttemptWaitsForTheOwner) {
    asset(tile(12));
    platform::testing::Gate gate;
    // Occupies the owner's queue until release(), so the attempt cannot get past it before the
    // manager goes. The manager's destructor must not wait for that queue, since the gate opens
    // only after it returns.
    owner->async([&] { gate.enterAndWait(); });
    ASSERT_TRUE(gate.waitEntered());
    CaptureSink sink;
    startWithoutDrain();
    // The attempt reaches the owner's queue and waits behind the gate.
    ASSERT_TRUE(sink.waitFor("regulatory,download,crcCheckOkay", std::chrono::seconds(5)));
    manager.reset();
    gate.release();
    owner->sync([] {});
    ASSERT_TRUE(sink.waitFor("replacementSucceeded,1", std::chrono::seconds(5)));
    owner->sync([] {});
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(readAll(gridPath), tile(12));
}

TEST_F(FileManager, TileHeaderReadsTheExtension) {
    for (uint8_t endian : {1, 2}) {
        gridtile::TileSpec spec;
        spec.minLat = -60;
        spec.maxLat = 85;
        spec.endian = endian;
        spec.binSizeHundredths = 10;
        const std::string path = root.path() + "/t.bin";
        gridfixtures::writeFile(path, *gridtile::buildTile(spec));
        fileutil::Header h;
        ASSERT_TRUE(GVRegulatoryFileManager::getTileHeaderOfFile(path, h));
        EXPECT_EQ(h.minLat, -60);
        EXPECT_EQ(h.maxLat, 85);
        EXPECT_FLOAT_EQ(h.binSize, 0.1f);
        // 145 degrees at 0.1 degree give 1450 rows of 3600 cells, one bit each: 652500 bytes.
        EXPECT_EQ(h.dataSizeBytes, 1450u * 3600 / 8);
        EXPECT_TRUE(GVRegulatoryFileManager::isValidTileFile(path));
        Bytes cut = readAll(path);
        // Leaves the 178-byte header whole but only four bytes after it, too few for the
        // extension.
        cut.resize(182);
        gridfixtures::writeFile(path, cut);
        EXPECT_FALSE(GVRegulatoryFileManager::getTileHeaderOfFile(path, h));
    }
}

} // namespace

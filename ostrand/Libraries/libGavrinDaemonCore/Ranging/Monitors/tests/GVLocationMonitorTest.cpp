/*
 * Drives GVLocationMonitor against a fake location service and checks what comes back through its
 * two callbacks, one for regions and one for authorization verdicts, and what it logs. A test
 * prepares the grid file, preferences or a failing service, then calls make(), and after that
 * either runs monitor calls on the queue through on() or feeds the fake and calls settle(). The
 * callbacks append to plain vectors in the fixture without a lock, so a test reads or clears them
 * once the queue has been drained.
 */
#include "GVLocationMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <vector>

#include "GridTile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/fake_location.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::log::CaptureSink;
using platform::testing::FakeLocation;
namespace loc = platform::location;

using Region = std::tuple<std::string, bool, double>;

class LocationMonitor : public ::testing::Test {
protected:
    ~LocationMonitor() override {
        // The monitor is destroyed on its own queue, so no block there can be running at the same
        // time. This also happens before the vectors its callbacks write to go away, and while the
        // fake service is still installed.
        queue->sync([&] { monitor.reset(); });
        loc::setService(nullptr);
    }
    void make() {
        monitor = std::make_unique<GVLocationMonitor>(
            queue, [this](const std::string &r, bool last, double ts) { regions.emplace_back(r, last, ts); },
            [this](bool a) { authorizations.push_back(a); }, db);
        settle();
    }
    void settle() {
        // One empty block waits for the work queued ahead of it. Work that posts further work
        // needs another pass, so four passes follow a chain of posts up to four deep.
        for (int i = 0; i < 4; ++i) {
            queue->sync([] {});
        }
    }
    void on(const std::function<void()> &f) {
        queue->sync(f);
        settle();
    }
    void gridWithRestrictedBox() {
        gridtile::TileSpec spec;
        // The box spans 48 to 49 and 2 to 3, so the position 48.5, 2.5 used by the tests lies
        // inside it and 10, 10 outside.
        spec.restricted.push_back({48.0, 2.0, 49.0, 3.0});
        const std::string path = platform::resolvePath(kGridTileFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string error;
        ASSERT_TRUE(gridtile::writeFile(path, *gridtile::buildTile(spec), &error)) << error;
    }

    // Must stay the first member: db takes its file path from root, and members are destroyed in
    // reverse order, so the root outlives whatever uses it.
    platform::testing::TempStateRoot root;
    platform::testing::ScopedManualTime time;
    std::shared_ptr<FakeLocation> location = FakeLocation::install();
    LumoRegulatoryCompliance db{platform::DeviceType::W301, kRegulatoryDefaultsSuite, root.path() + "/reg.plist"};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.location");
    std::unique_ptr<GVLocationMonitor> monitor;
    std::vector<Region> regions;
    std::vector<bool> authorizations;
};

TEST_F(LocationMonitor, AuthorizationIsForwardedOnlyWhileMonitoring) {
    make();
    EXPECT_EQ(location->bundles(), std::vector<std::string>{"/usr/share/location-bundles/UWBRegulatory.bundle"});
    EXPECT_EQ(location->accuracy(), 2147483646.0);
    CaptureSink sink;
    location->deliverAuthorization(3);
    settle();
    EXPECT_TRUE(sink.contains("regulatory,geo,locmgr,didChangeAuthorizationStatus,skipped,reason,notMonitoring"));
    EXPECT_TRUE(authorizations.empty());
    on([&] { monitor->startMonitoring(); });
    EXPECT_EQ(authorizations, std::vector<bool>{true}); // the verdict recorded before
    EXPECT_TRUE(location->updating());
    // Only 0 and 3 are authorized.
    const std::vector<std::pair<int, bool>> statuses = {{0, true}, {1, false}, {2, false},
                                                        {3, true}, {4, false}, {7, false}};
    // Clearing before each delivery makes every status produce exactly one callback of its own.
    // Status 2 follows 1 with the same verdict, false, and must still be forwarded, so verdicts
    // are not filtered for changes.
    for (const auto &[status, authorized] : statuses) {
        authorizations.clear();
        location->deliverAuthorization(status);
        settle();
        EXPECT_EQ(authorizations, std::vector<bool>{authorized}) << status;
    }
    // A second start posts nothing more.
    authorizations.clear();
    on([&] { monitor->startMonitoring(); });
    EXPECT_TRUE(sink.contains("regulatory,geo,locmgr,startMonitoring,skipped,reason,alreadyStarted"));
    EXPECT_TRUE(authorizations.empty());
}

TEST_F(LocationMonitor, AccuracyChangesRestartRunningUpdates) {
    make();
    CaptureSink sink;
    on([&] { monitor->upgradeMonitoring(); }); // before start: kept for the start
    EXPECT_TRUE(sink.contains("regulatory,geo,locmgr,upgradeToBestAccuracyMonitoring,skipped,reason,alreadyStopped"));
    EXPECT_FALSE(location->updating());
    EXPECT_EQ(location->accuracy(), -1.0);
    on([&] { monitor->startMonitoring(); });
    on([&] { monitor->downgradeMonitoring(); });
    on([&] { monitor->upgradeMonitoring(); });
    // The first accuracy comes from make(), the second from the upgrade before the start, which
    // sets the value without starting anything. Once updates run, the downgrade and the upgrade
    // each add three calls in a fixed order: new accuracy, stop, start.
    EXPECT_EQ(location->calls(),
              (std::vector<std::string>{"accuracy 2147483646.0", "accuracy -1.0", "start", "accuracy 2147483646.0",
                                        "stop", "start", "accuracy -1.0", "stop", "start"}));
    // Each restart reports the verdict again.
    EXPECT_EQ(authorizations.size(), 3u);
    on([&] { monitor->stopMonitoring(); });
    EXPECT_FALSE(location->updating());
}

TEST_F(LocationMonitor, EachFixBecomesARegion) {
    gridWithRestrictedBox();
    make();
    on([&] { monitor->startMonitoring(); });
    CaptureSink sink;
    time.clock().advance(5'000'000'000);
    location->deliverFixes(std::vector<loc::Fix>{{10, 10, 5, 20}, {48.5, 2.5, 35, 10}}); // the last one counts
    settle();
    location->deliverFixes(std::vector<loc::Fix>{{48.5, 2.5, 35, 10}}); // repeats are passed on
    location->deliverFixes(std::vector<loc::Fix>{{10, 10, 0, 10}});
    location->deliverFixes(std::nullopt);
    location->deliverFixes(std::vector<loc::Fix>{});
    location->deliverError(platform::ErrorValue{"loc", 1, nullptr});
    settle();
    // The manual clock moves once, before the first delivery, so a single reading serves as the
    // timestamp of all the expected regions.
    const double now = time.now();
    // Six deliveries give three regions. The batch of two yields one, from 48.5, 2.5; its repeat
    // yields another; 10, 10 yields the undetermined one. The missing list, the empty list and the
    // error yield none.
    EXPECT_EQ(regions, (std::vector<Region>{{"_SPL::RM::DISABLED", false, now},
                                            {"_SPL::RM::DISABLED", false, now},
                                            {"_SPL::RM::UNDETERMINED", false, now}}));
    EXPECT_TRUE(sink.contains("regulatory,geo,loc,fOnRegulatoryRegion,_SPL::RM::DISABLED,ll,48.500000,2.500000"));
    EXPECT_TRUE(sink.contains("regulatory,geo,locmgr,didFailWithError,Error Domain=loc Code=1"));
    EXPECT_TRUE(sink.contains("regulatory,geo,loc,newLocation,48.50,2.50,35.00,10.00,0,"));
}

TEST_F(LocationMonitor, WithoutAGridFileEveryFixIsUndetermined) {
    make();
    // Calling processLocation directly needs no started monitor, and the timestamp 1 comes back
    // unchanged in the region.
    on([&] { monitor->processLocation(false, 48.5, 2.5, 0, 10, 1); });
    EXPECT_EQ(regions, (std::vector<Region>{{"_SPL::RM::UNDETERMINED", false, 1}}));
}

TEST_F(LocationMonitor, TestLocationReplacesEveryFix) {
    gridWithRestrictedBox();
    auto prefs = platform::Preferences::suite(kRegulatoryDefaultsSuite);
    prefs->setValue("RegulatoryLocationTest", true);
    prefs->setValue("RegulatoryLocationLatTestValue", 48.5);
    prefs->setValue("RegulatoryLocationLonTestValue", 2.5);
    make();
    CaptureSink sink;
    // The position passed in, 10, 10, is outside the box, so DISABLED can only come from the
    // preference values 48.5 and 2.5. The last-known flag and the timestamp 7 are still those of
    // the call.
    on([&] { monitor->processLocation(true, 10, 10, 100, 50, 7); });
    EXPECT_EQ(regions, (std::vector<Region>{{"_SPL::RM::DISABLED", true, 7}}));
    EXPECT_TRUE(sink.contains("regulatory,geo,loc,fOnRegulatoryRegion,_SPL::RM::DISABLED,ll,48.500000,2.500000"));
}

TEST_F(LocationMonitor, WithoutAManagerEveryClientOperationFails) {
    location->setCreateFails(true);
    make();
    CaptureSink sink;
    bool started = false;
    on([&] {
        // The && chain stops at the first false, and the later operations would then leave no log
        // line for the loop below to find.
        started = monitor->startMonitoring() && monitor->upgradeMonitoring() && monitor->downgradeMonitoring() &&
                  monitor->stopMonitoring();
    });
    EXPECT_TRUE(started); // the monitor's own operations only post
    for (const char *op :
         {"startMonitoring", "upgradeToBestAccuracyMonitoring", "dowgradeToBystanderMonitoring", "stopMonitoring"}) {
        EXPECT_TRUE(sink.contains(std::string("regulatory,geo,locmgr,") + op + ",skipped,reason,notInitialized")) << op;
    }
}

} // namespace

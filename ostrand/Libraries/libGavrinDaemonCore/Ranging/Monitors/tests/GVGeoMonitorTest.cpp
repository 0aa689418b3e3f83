/*
 * Tests how the geo monitor picks a regulatory area from airplane mode, SIM country codes,
 * location fixes and the stored area, and how it searches for a location when none is known. A
 * fixture puts doubles in place of telephony, location, transactions and time, and feeds events in
 * on the monitor's queue. After each event the queue is drained, and state, reported areas,
 * pending timers, accuracy and the backoff assertion are compared. Ages and timeouts pass only
 * through the manual clock, so hours of searching run at once.
 */
#include "GVGeoMonitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GridTile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "platform/preferences.h"
#include "platform/testing/fake_location.h"
#include "platform/testing/fake_telephony.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::log::CaptureSink;
using platform::testing::FakeLocation;
using platform::testing::FakeTelephony;
using S = GVGeoMonitor::State;
using Slot = GVMccMonitor::SimSlot;
namespace tel = platform::telephony;

// These are the values of kBystanderAccuracy and kBestAccuracy in GVYarrowClient.h, written out,
// so a change there shows up as a failure here. The monitor is expected at the best accuracy only
// while a location query runs.
constexpr double kBystander = 2147483646.0;
constexpr double kBest = -1.0;

class GeoMonitor : public ::testing::Test {
protected:
    GeoMonitor() {
        // The settings are reset through a static call and outlive a monitor, so they are cleared
        // before and after each test; otherwise the overrides of one test would reach the next.
        GVGeoMonitor::resetSettings();
        platform::setTransactions(transactions);
        // These four codes are the ones with a country in the double. The countries are lower case
        // here, while the monitor reports them in upper case, as in 310 to US.
        for (const auto &[mcc, iso] : std::vector<std::pair<const char *, const char *>>{
                 {"310", "us"}, {"208", "fr"}, {"440", "jp"}, {"250", "ru"}}) {
            telephony->setIso(mcc, {0, 0, std::string(iso)});
        }
        // A sound grid file, so the download has nothing to do.
        gridtile::TileSpec spec;
        spec.restricted.push_back({48.0, 2.0, 49.0, 3.0});
        const std::string path = platform::resolvePath(kGridTileFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        gridtile::writeFile(path, *gridtile::buildTile(spec), nullptr);
    }
    ~GeoMonitor() override {
        if (monitor) {
            // The monitor goes on its own queue, so no job of that queue runs during its
            // destruction, and before the doubles are removed. It also has to go before the
            // members do, since reports, which its callback fills, is declared after it and
            // destroyed first.
            queue->sync([&] { monitor.reset(); });
        }
        platform::setTransactions(nullptr);
        tel::setService(nullptr);
        platform::location::setService(nullptr);
        GVGeoMonitor::resetSettings();
    }

    // A new database, unlocked, so the stored area is read from its file.
    void makeDb() {
        db = std::make_unique<LumoRegulatoryCompliance>(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                                        platform::resolvePath(kRegulatoryAreaFile));
        db->unlock();
    }
    // A database that already exists is kept, so a test can store an area or leave the database
    // locked before calling this.
    void make(bool start = true) {
        if (!db) {
            makeDb();
        }
        monitor = std::make_unique<GVGeoMonitor>(
            queue, [this](const std::string &area) { reports.push_back(area); }, *db);
        settle();
        if (start) {
            on([&] { monitor->startMonitoring(); });
            // Status 3 counts as authorized in these tests, 2 and 4 do not. It is delivered after
            // the start, when the monitor is already listening.
            location->deliverAuthorization(3);
            settle();
        }
    }
    void settle() {
        // One sync waits only for jobs queued before it. A job that queues another needs a further
        // pass, so six passes follow a chain of six jobs; a longer chain would be checked too
        // early.
        for (int i = 0; i < 6; ++i) {
            queue->sync([] {});
        }
    }
    void on(const std::function<void()> &f) {
        queue->sync(f);
        settle();
    }
    void advance(double seconds) {
        time.advance(seconds);
        settle();
    }
    // An empty country removes the slot's code. With lastKnown false the code is current; with
    // true it counts as recent only until it reaches the maximum age.
    void mcc(int slot, const std::string &iso, bool lastKnown = false) {
        on([&] { monitor->processMcc(static_cast<Slot>(slot), iso, lastKnown); });
    }
    void fix(const std::string &region) {
        on([&] { monitor->processLocation(region, false, time.now()); });
    }
    // This both decides the area and asks for a location. The trigger event alone,
    // processTriggerLocation(), does nothing in Init.
    void trigger() {
        on([&] { monitor->refreshAndTriggerLocation(); });
    }
    void airplane(bool on_) {
        on([&] { monitor->processAirplaneMode(on_); });
    }
    void authorize(int status) {
        location->deliverAuthorization(status);
        settle();
    }
    void setDefault(const char *key, platform::Value v) {
        platform::Preferences::suite(kRegulatoryDefaultsSuite)->setValue(key, std::move(v));
    }
    // Looks at the open transactions themselves, so expect() can check that what the monitor says
    // about its assertion agrees with what is really held.
    bool assertionHeld() const {
        for (const auto &name : transactions->openNames()) {
            if (name == "RegulatoryBackoffAssertion") {
                return true;
            }
        }
        return false;
    }

    // The reports are cumulative since the start of the test, and timers holds the seconds left,
    // not the full length: a 300 s timer reads 200 after 100 s.
    struct Expect {
        S state;
        std::vector<std::string> reports;
        std::vector<double> timers;
        double accuracy;
        bool assertion;
    };
    void expect(const Expect &e, const std::string &where) {
        EXPECT_EQ(monitor->state(), e.state) << where;
        EXPECT_EQ(reports, e.reports) << where;
        EXPECT_EQ(time.timers().pending(), e.timers) << where;
        EXPECT_EQ(location->accuracy(), e.accuracy) << where;
        EXPECT_EQ(assertionHeld(), e.assertion) << where;
        EXPECT_EQ(monitor->holdsBackoffAssertion(), e.assertion) << where;
    }

    platform::testing::TempStateRoot root;
    platform::testing::ScopedManualTime time;
    std::shared_ptr<platform::RecordingTransactions> transactions = std::make_shared<platform::RecordingTransactions>();
    std::shared_ptr<FakeTelephony> telephony = FakeTelephony::install();
    std::shared_ptr<FakeLocation> location = FakeLocation::install();
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.geo");
    std::unique_ptr<LumoRegulatoryCompliance> db;
    // Built on db, so a test that replaces the database must reset the monitor first.
    std::unique_ptr<GVGeoMonitor> monitor;
    std::vector<std::string> reports;
};

// Fresh start with nothing to go on: the search runs nine timeouts of 300 s and eight retries of
// 600 s, then the area is "_SPL::BACKOFF".
TEST_F(GeoMonitor, DefaultSearchEndsInBackoffAfter7500Seconds) {
    make();
    expect({S::Init, {}, {}, kBystander, false}, "started");
    EXPECT_TRUE(location->updating());
    CaptureSink sink;
    trigger();
    expect({S::RegulatoryAreaLastKnown, {}, {300}, kBest, true}, "searching");
    EXPECT_TRUE(monitor->isLocationNeeded());
    EXPECT_TRUE(sink.contains("regulatory,geo,sm,extendRetriesBackToCount,8"));
    EXPECT_TRUE(sink.contains("regulatory,defaults,locationTimeout,300,queryInterval,600,maxRetries,8"));
    advance(300);
    expect({S::RegulatoryAreaLastKnown, {}, {600}, kBystander, true}, "first timeout");
    // The retry is used up when its 600 s wait begins, not when the wait ends: 7 are left here,
    // and the log still says 7 once that retry starts.
    EXPECT_EQ(monitor->locationRetriesLeft(), 7);
    advance(600);
    expect({S::RegulatoryAreaLastKnown, {}, {300}, kBest, true}, "first retry");
    EXPECT_TRUE(sink.contains("regulatory,geo,sm,retryLocation,total,8,left,7"));
    // Nine timeouts of 300 s and eight waits of 600 s make 2700 + 4800 = 7500 s. 900 s have
    // passed, so this leaves 0.5 s of the ninth timeout. The jump of 6599.5 s covers many timers,
    // each set when the one before it expires.
    advance(7500 - 900 - 0.5);
    expect({S::RegulatoryAreaLastKnown, {}, {0.5}, kBest, true}, "just before the end");
    advance(0.5);
    expect({S::RegulatoryAreaKnown, {"_SPL::BACKOFF"}, {}, kBystander, false}, "backed off");
    EXPECT_EQ(sink.count("regulatory,geo,sm,timer,LocationQueryTimeout,expired"), 9u);
    EXPECT_EQ(sink.count("regulatory,geo,sm,timer,LocationRetry,expired"), 8u);
    // The next decision replaces it by what the candidates give.
    mcc(0, "US");
    EXPECT_EQ(reports, (std::vector<std::string>{"_SPL::BACKOFF", "US"}));
}

TEST_F(GeoMonitor, BackoffWhileLocationIsNotAuthorized) {
    make();
    trigger();
    CaptureSink sink;
    authorize(2);
    expect({S::Backoff, {}, {3600}, kBystander, true}, "not authorized");
    EXPECT_TRUE(sink.contains("regulatory,geo,sm,timeoutValueForBackoff,3600"));
    advance(1000);
    // The new authorization drops the backoff timer, which had 2600 s left, and begins a full
    // search.
    authorize(3);
    expect({S::RegulatoryAreaLastKnown, {}, {300}, kBest, true}, "authorized again: a new search");
    authorize(4);
    expect({S::Backoff, {}, {3600}, kBystander, true}, "not authorized again");
    // The second backoff had a fresh 3600 s, with nothing deducted for the 1000 s spent in the
    // first one.
    advance(3600);
    expect({S::RegulatoryAreaKnown, {"_SPL::BACKOFF"}, {}, kBystander, false}, "never authorized");
    // Not authorized without a search needed keeps the state.
    authorize(2);
    EXPECT_EQ(monitor->state(), S::RegulatoryAreaKnown);
}

TEST_F(GeoMonitor, TransitionsOfAKnownArea) {
    make();
    mcc(0, "US");
    expect({S::RegulatoryAreaKnown, {"US"}, {}, kBystander, false}, "current code");
    // A trigger in a known area does nothing.
    trigger();
    expect({S::RegulatoryAreaKnown, {"US"}, {}, kBystander, false}, "trigger while known");
    mcc(0, "FR");
    expect({S::RegulatoryAreaKnown, {"US", "FR"}, {}, kBystander, false}, "another known area");
    // The code turns last known and ages: the area is only last known, and no search starts
    // until a trigger asks for one.
    mcc(0, "FR", true);
    advance(600);
    // Time alone makes no decision: the code has reached 600 s and is no longer recent, but the
    // area stays known until something asks for a refresh. FR is not reported again, because only
    // its certainty changed.
    on([&] { monitor->refreshCurrentGeoArea(); });
    expect({S::RegulatoryAreaLastKnown, {"US", "FR"}, {}, kBystander, true}, "last known");
    EXPECT_FALSE(monitor->isLocationNeeded());
    trigger();
    expect({S::RegulatoryAreaLastKnown, {"US", "FR"}, {300}, kBest, true}, "trigger starts the search");
    // A second trigger only refills the retries: the query timer keeps its deadline.
    advance(100);
    trigger();
    expect({S::RegulatoryAreaLastKnown, {"US", "FR"}, {200}, kBest, true}, "second trigger");
    // A fix ends the search.
    CaptureSink sink;
    // The undetermined region ends the query and cancels its timer but never becomes the area, so
    // the state stays last known and the assertion stays held.
    fix("_SPL::RM::UNDETERMINED");
    expect({S::RegulatoryAreaLastKnown, {"US", "FR"}, {}, kBystander, true}, "fix");
    EXPECT_FALSE(monitor->isLocationNeeded());
    EXPECT_TRUE(sink.contains("regulatory,geo,monitor,processLocationAvailable"));
    EXPECT_TRUE(sink.contains("regulatory,geo,monitor,refreshCurrentGeoArea,noEffectiveChange"));
    // A repeated region while no search runs only moves the time.
    sink.clear();
    advance(100);
    fix("_SPL::RM::UNDETERMINED");
    EXPECT_FALSE(sink.contains("refreshCurrentGeoArea"));
    EXPECT_DOUBLE_EQ(monitor->locationCandidate().timestamp, time.now());
}

TEST_F(GeoMonitor, TransitionsOutOfTheSearchAndTheBackoff) {
    make();
    on([&] { monitor->processTriggerLocation(); }); // the event alone does nothing in Init
    expect({S::Init, {}, {}, kBystander, false}, "trigger in Init");
    trigger();
    // A new last-known area while searching is reported; the search goes on.
    db->setRegulatoryArea("FR");
    // The area was written straight to the database, which does not tell the monitor, so a refresh
    // is needed to see it.
    on([&] { monitor->refreshCurrentGeoArea(); });
    expect({S::RegulatoryAreaLastKnown, {"FR"}, {300}, kBest, true}, "stored area");
    // A known area ends the search.
    mcc(0, "US");
    expect({S::RegulatoryAreaKnown, {"FR", "US"}, {}, kBystander, false}, "known while searching");
    EXPECT_FALSE(monitor->isLocationNeeded());
    // Back to last known without a search: not authorized keeps the state.
    mcc(0, "");
    authorize(2);
    // Emptying slot 0 brings back the stored FR, which is why FR is reported a second time.
    expect({S::RegulatoryAreaLastKnown, {"FR", "US", "FR"}, {}, kBystander, true}, "not authorized, no search");
    trigger();
    // The same status as before now leads to Backoff, because the trigger has made a location
    // needed.
    authorize(2);
    expect({S::Backoff, {"FR", "US", "FR"}, {3600}, kBystander, true}, "backoff");
    on([&] { monitor->processTriggerLocation(); });
    expect({S::Backoff, {"FR", "US", "FR"}, {3600}, kBystander, true}, "trigger in Backoff");
    mcc(1, "JP");
    // A current code from either slot ends the backoff at once and takes its timer and assertion
    // with it.
    expect({S::RegulatoryAreaKnown, {"FR", "US", "FR", "JP"}, {}, kBystander, false}, "known in Backoff");
}

TEST_F(GeoMonitor, RestrictedFixIsKnownForMaxLocationAge) {
    make();
    fix("_SPL::RM::DISABLED");
    expect({S::RegulatoryAreaKnown, {"_SPL::RM::DISABLED"}, {}, kBystander, false}, "restricted fix");
    mcc(0, "US"); // a current code wins
    EXPECT_EQ(monitor->currentArea(), "US");
    mcc(0, "", false);
    EXPECT_EQ(monitor->currentArea(), "_SPL::RM::DISABLED");
    // The limit is 1800 s and excludes its end: at 1799 s the fix still gives the area, and one
    // second later it is gone, leaving no area at all.
    advance(1799);
    on([&] { monitor->refreshCurrentGeoArea(); });
    EXPECT_EQ(monitor->currentArea(), "_SPL::RM::DISABLED");
    advance(1);
    on([&] { monitor->refreshCurrentGeoArea(); });
    EXPECT_EQ(monitor->currentArea(), "");
    EXPECT_FALSE(monitor->isKnown());
}

// One SIM's code as a table row gives it. An empty iso means the slot sends nothing, and age is
// the number of seconds let pass after the code arrived.
struct Candidate {
    std::string iso;
    bool lastKnown = false;
    double age = 0;
};

TEST_F(GeoMonitor, RanksOfTheArbitration) {
    struct Case {
        const char *name;
        std::string stored;
        bool airplaneOn;
        Candidate sim0, sim1;
        std::string region; // a fix just now
        std::string area;
        bool known;
    };
    // The rows descend through the ranks: airplane mode, a current or recent code, a restricted
    // fix, the stored area, an old code. Known is true for the first three. The limit for a recent
    // code lies between the rows with 599 s and 601 s.
    const std::vector<Case> cases = {
        {"airplane over a current code", "", true, {"US"}, {}, "", "_SPL::AIRPLANE", true},
        {"current code over a restricted fix", "FR", false, {"US"}, {}, "_SPL::RM::DISABLED", "US", true},
        {"restricted fix over the stored area", "FR", false, {}, {}, "_SPL::RM::DISABLED", "_SPL::RM::DISABLED", true},
        {"an unrestricted fix never becomes the area", "FR", false, {}, {}, "_SPL::RM::UNDETERMINED", "FR", false},
        {"stored area over an old code", "FR", false, {"US", true, 601}, {}, "", "FR", false},
        {"old code without a stored area", "", false, {"US", true, 601}, {}, "", "US", false},
        {"last known but young: recent", "FR", false, {"US", true, 599}, {}, "", "US", true},
        {"a code without a country row is never chosen", "", false, {"XX"}, {}, "", "", false},
        {"nothing", "", false, {}, {}, "", "", false},
    };
    for (const Case &c : cases) {
        // A new state directory for each row keeps an area stored by one row from deciding the
        // next.
        platform::testing::TempStateRoot caseRoot;
        reports.clear();
        makeDb();
        if (!c.stored.empty()) {
            db->setRegulatoryArea(c.stored);
        }
        make();
        if (c.airplaneOn) {
            airplane(true);
        }
        const Candidate *sims[2] = {&c.sim0, &c.sim1};
        for (int slot = 0; slot < 2; ++slot) {
            if (!sims[slot]->iso.empty()) {
                on([&] { monitor->processMcc(static_cast<Slot>(slot), sims[slot]->iso, sims[slot]->lastKnown); });
                // Time moves for both slots, so an age given to the second SIM would also be added
                // to the first. In this table the second SIM is always empty.
                advance(sims[slot]->age);
            }
        }
        if (!c.region.empty()) {
            fix(c.region);
        }
        on([&] { monitor->refreshCurrentGeoArea(); });
        EXPECT_EQ(monitor->currentArea(), c.area) << c.name;
        EXPECT_EQ(monitor->isKnown(), c.known) << c.name;
        // The monitor goes before the database it was built on.
        on([&] { monitor.reset(); });
        db.reset();
    }
}

TEST_F(GeoMonitor, BestMccCandidate) {
    struct Case {
        const char *name;
        Candidate sim0, sim1;
        std::string chosen;
    };
    // Without the channel-5 switch: US and JP lack one channel, RU both.
    const std::vector<Case> cases = {
        {"both current, stricter first", {"RU"}, {"US"}, "RU"},
        {"both current, stricter second", {"US"}, {"RU"}, "RU"},
        {"equal counts: the second SIM", {"US"}, {"JP"}, "JP"},
        {"one recent", {"US", true, 700}, {"JP"}, "JP"},
        {"current and young last known count alike", {"JP"}, {"RU", true, 100}, "RU"},
        {"second invalid", {"US"}, {"XX"}, "US"},
        {"first invalid", {"XX"}, {"JP", true, 5000}, "JP"},
        {"first empty", {}, {"FR"}, "FR"},
    };
    for (const Case &c : cases) {
        makeDb();
        make();
        const Candidate *sims[2] = {&c.sim0, &c.sim1};
        // The older one first, so each has its own age when the second arrives.
        const int order[2] = {sims[0]->age >= sims[1]->age ? 0 : 1, sims[0]->age >= sims[1]->age ? 1 : 0};
        for (int i = 0; i < 2; ++i) {
            const Candidate &s = *sims[order[i]];
            if (!s.iso.empty()) {
                on([&] { monitor->processMcc(static_cast<Slot>(order[i]), s.iso, s.lastKnown); });
            }
            // For RU at age 100 in slot 1 and JP at age 0 in slot 0, RU goes first, 100 s pass, JP
            // follows and 0 s pass. Each code then has the age its row asks for.
            const double gap = i == 0 ? sims[order[0]]->age - sims[order[1]]->age : sims[order[1]]->age;
            advance(gap);
        }
        GVGeoMonitor::BestMcc best;
        on([&] { best = monitor->bestMccCandidate(); });
        EXPECT_EQ(best.iso, c.chosen) << c.name;
        on([&] { monitor.reset(); });
    }
}

TEST_F(GeoMonitor, AirplaneModeOverridesAndClears) {
    make();
    mcc(0, "US");
    CaptureSink sink;
    airplane(true);
    EXPECT_EQ(monitor->currentArea(), "_SPL::AIRPLANE");
    EXPECT_EQ(monitor->storedArea(), "_SPL::AIRPLANE");
    mcc(0, "FR"); // ignored
    EXPECT_TRUE(sink.contains("skip MCC update in airplane mode"));
    EXPECT_EQ(monitor->currentArea(), "_SPL::AIRPLANE");
    airplane(true); // the same: nothing
    // The count covers both calls: the first switch to airplane mode clears the stored region and
    // the codes, the repeated one does nothing.
    EXPECT_EQ(sink.count("clearStoredRegionAndMccs"), 1u);
    const auto before = telephony->counts().cellInfo;
    airplane(false);
    EXPECT_EQ(monitor->storedArea(), "");
    std::string stored;
    db->getRegulatoryArea(stored);
    EXPECT_EQ(stored, "");
    EXPECT_EQ(telephony->counts().cellInfo.at(1), before.at(1) + 1); // the cells are asked again
    // The final empty report follows from that clearing: neither US nor the ignored FR is left as
    // a candidate, and the stored airplane area has been removed.
    EXPECT_EQ(reports, (std::vector<std::string>{"US", "_SPL::AIRPLANE", ""}));
}

// The airplane flag starts unknown: a "_SPL::AIRPLANE" stored before a restart goes at the first
// report that airplane mode is off.
TEST_F(GeoMonitor, StoredAirplaneAreaClearedAtStartWhenAirplaneModeIsOff) {
    makeDb();
    db->setRegulatoryArea("_SPL::AIRPLANE");
    makeDb(); // a restart
    make();
    // Starting the monitor does not remove the area by itself; it goes only once airplane mode is
    // reported off.
    EXPECT_EQ(monitor->storedArea(), "_SPL::AIRPLANE");
    CaptureSink sink;
    airplane(false);
    EXPECT_TRUE(sink.contains("regulatory,geo,mon,airplaneOff,queryQYCellInfo"));
    EXPECT_EQ(monitor->storedArea(), "");
    EXPECT_NE(monitor->currentArea(), "_SPL::AIRPLANE");
}

// The area file opens only at the first unlock: an airplane area found there after airplane mode
// was reported off goes at the next decision.
TEST_F(GeoMonitor, StoredAirplaneAreaReadAfterTheFirstUnlockIsCleared) {
    makeDb();
    db->setRegulatoryArea("_SPL::AIRPLANE");
    db = std::make_unique<LumoRegulatoryCompliance>(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                                    platform::resolvePath(kRegulatoryAreaFile)); // locked
    // make() keeps the locked database as it is, so the off report below arrives before the stored
    // area can be read.
    make();
    airplane(false);
    EXPECT_EQ(monitor->storedArea(), "");
    db->unlock();
    mcc(0, "US", true);
    // At 601 s the code is old and would lose to a stored area. US can therefore become the area
    // only if the airplane area found after the unlock has been dropped.
    advance(601);
    on([&] { monitor->refreshCurrentGeoArea(); });
    EXPECT_EQ(monitor->currentArea(), "US");
    EXPECT_EQ(monitor->storedArea(), "");
    std::string stored;
    db->getRegulatoryArea(stored);
    EXPECT_EQ(stored, "");
}

// A damaged area file counts as "_SPL::INVALID" until something decides; a missing one is no
// stored area.
TEST_F(GeoMonitor, DamagedAreaFileIsInvalidUntilDecided) {
    const std::string path = platform::resolvePath(kRegulatoryAreaFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Written before make() creates and unlocks the database, so the first read of the area meets
    // the damaged file.
    std::ofstream(path) << "not a property list";
    make();
    trigger();
    EXPECT_EQ(monitor->currentArea(), "_SPL::INVALID");
    EXPECT_FALSE(monitor->isKnown());
    EXPECT_EQ(reports, std::vector<std::string>{"_SPL::INVALID"});
    mcc(1, "JP");
    EXPECT_EQ(reports, (std::vector<std::string>{"_SPL::INVALID", "JP"}));

    std::filesystem::remove(path);
    reports.clear();
    // The monitor still uses the old database, which makeDb() destroys when it assigns the new
    // one.
    on([&] { monitor.reset(); });
    makeDb();
    make();
    trigger();
    EXPECT_EQ(monitor->storedArea(), "");
    EXPECT_TRUE(reports.empty());
}

// A fix outside any restricted cell clears a stored special area, except airplane mode's own
// while airplane mode is on.
TEST_F(GeoMonitor, UnrestrictedFixClearsAStoredSpecialArea) {
    struct Case {
        std::string stored;
        bool airplaneOn;
        std::string storedAfter;
    };
    for (const Case &c : std::vector<Case>{{"_SPL::BACKOFF", false, ""},
                                           {"_SPL::RM::DISABLED", false, ""},
                                           {"FR", false, "FR"},
                                           {"_SPL::AIRPLANE", true, "_SPL::AIRPLANE"}}) {
        makeDb();
        db->setRegulatoryArea(c.stored);
        make();
        if (c.airplaneOn) {
            airplane(true);
        }
        // Created after airplane mode was switched on, so that only what the fix causes is
        // captured.
        CaptureSink sink;
        fix("_SPL::RM::UNDETERMINED");
        // The log line is expected for a special area even when airplane mode keeps it. Whether
        // the area really went is checked below, both in the database and in the monitor's own
        // view.
        EXPECT_EQ(sink.contains("clearStoredSpecialRegion"), GVGeoMonitor::isSpecialRegion(c.stored)) << c.stored;
        std::string stored;
        db->getRegulatoryArea(stored);
        EXPECT_EQ(stored, c.storedAfter) << c.stored;
        EXPECT_EQ(monitor->storedArea(), c.storedAfter) << c.stored;
        on([&] { monitor.reset(); });
    }
}

TEST_F(GeoMonitor, TestOverrides) {
    // The overrides are set before make(), since the two maximum ages are expected in the log by
    // the time it returns.
    setDefault("RegulatoryTestMccAgeValue", 100);
    setDefault("RegulatoryTestLocationAgeValue", 50);
    setDefault("RegulatoryTestLocationTimeoutsConfigValue", true);
    setDefault("RegulatoryTestLocationTimeoutValue", 10);
    setDefault("RegulatoryTestLocationRetryIntervalValue", 20);
    setDefault("RegulatoryTestLocationNumRetriesValue", 1);
    setDefault("RegulatoryBackoffDurationTestValue", 77);
    CaptureSink sink;
    make();
    EXPECT_TRUE(sink.contains("regulatory,geo,mon,maxMccAge,100.0"));
    EXPECT_TRUE(sink.contains("regulatory,geo,mon,maxLocationAge,50.0"));
    trigger();
    expect({S::RegulatoryAreaLastKnown, {}, {10}, kBest, true}, "short search");
    advance(10);
    expect({S::RegulatoryAreaLastKnown, {}, {20}, kBystander, true}, "short retry");
    authorize(2); // not authorized while a search is needed
    expect({S::Backoff, {}, {77}, kBystander, true}, "short backoff");
    authorize(3);
    // The new authorization refills the single retry, so the search is a 10 s timeout, a 20 s wait
    // and another 10 s timeout, and then it gives up.
    advance(10 + 20 + 10);
    EXPECT_EQ(reports, std::vector<std::string>{"_SPL::BACKOFF"});
    // A last-known code is recent for 100 s, a fix for 50 s.
    mcc(0, "US", true);
    advance(99);
    on([&] { monitor->refreshCurrentGeoArea(); });
    EXPECT_TRUE(monitor->isKnown());
    // The code is now 99 + 1 = 100 s old and no longer recent. A recent code would win over the
    // restricted fix, so the area checked next also shows that the code has expired.
    advance(1);
    fix("_SPL::RM::DISABLED");
    EXPECT_EQ(monitor->currentArea(), "_SPL::RM::DISABLED");
    // At 50 s the fix is too old as well, and the old US code returns as an area that is only last
    // known.
    advance(50);
    on([&] { monitor->refreshCurrentGeoArea(); });
    EXPECT_EQ(monitor->currentArea(), "US");
    EXPECT_FALSE(monitor->isKnown());
}

// The chain on the telephony double: a SIM on 310 at start gives "US", airplane mode its own area.
TEST_F(GeoMonitor, SimCodeThroughTheCountryCodeMonitor) {
    // The SIM is in place before the start, so US has to come from the monitor's own query and not
    // from a call to processMcc().
    telephony->setSlot(1, {{std::string("310"), std::nullopt}, {}, std::nullopt, std::nullopt});
    make();
    EXPECT_EQ(reports, std::vector<std::string>{"US"});
    EXPECT_EQ(monitor->state(), S::RegulatoryAreaKnown);
    airplane(true);
    EXPECT_EQ(reports, (std::vector<std::string>{"US", "_SPL::AIRPLANE"}));
}

TEST_F(GeoMonitor, TestMccIsForwardedAsSlotZero) {
    make();
    // The test code takes the same way from number to country as a SIM's code, so 208 becomes FR
    // and stands as slot 0's candidate.
    on([&] { monitor->forwardTestMcc("208"); });
    EXPECT_EQ(reports, std::vector<std::string>{"FR"});
    EXPECT_EQ(monitor->mccCandidate(0).iso, "FR");
}

} // namespace

/*
 * Checks LumoRegulatoryCompliance against real files under a temporary state root. One group of
 * tests follows the regulatory area: held in memory while locked, written on unlock or on a later
 * set, read back by a new instance standing for a restart, and reported as missing or damaged. The
 * others cover the transmit power tables and channels by country, and the test values in the
 * preferences suite, some read at each call and some fixed by their first read. The fixture
 * supplies the root, a fake clock and a log sink, and the captured lines are part of what is
 * checked.
 */
#include "LumoRegulatoryCompliance.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Dictionary;
using platform::Value;
namespace plist = platform::plist;

// Unix time of the start of 2001 in UTC, from which the area timestamps count: a wall time of
// k2001 + 704000000.25 comes back as 704000000.25.
constexpr double k2001 = 978307200.0;

// Creates the parent folders and replaces earlier content, so a test can plant a file before the
// database has made its folder.
void spit(const std::string &path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that is missing gives an empty string, the same as an empty file, so tests check
// existence separately.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root is declared first, so it is in place before the other members and destroyed after them.
class Compliance : public ::testing::Test {
protected:
    // The quarter second is exact in a double but lost in the stored 4-byte real, so it tells a
    // timestamp kept in memory from one read from the file.
    Compliance() { fClock->setWallTime({static_cast<int64_t>(k2001 + 704000000), 250000000}); }

    // A database as the daemon makes it at start-up (a "restart" is a new one).
    std::unique_ptr<LumoRegulatoryCompliance> make(platform::DeviceType type = platform::DeviceType::W301) {
        return std::make_unique<LumoRegulatoryCompliance>(type, kRegulatoryDefaultsSuite, areaPath());
    }

    // Resolved at each call, so that it follows a TempStateRoot opened inside a test.
    std::string areaPath() const { return platform::resolvePath(kRegulatoryAreaFile); }
    std::string suitePath() const { return prefs()->path(); }
    std::shared_ptr<platform::Preferences> prefs() const {
        return platform::Preferences::suite(kRegulatoryDefaultsSuite);
    }
    // A failed ASSERT_TRUE leaves only this helper; the calling test runs on.
    void set(const char *key, Value value) { ASSERT_TRUE(prefs()->setValue(key, std::move(value))); }

    // Empty when the file does not read. Callers that dereference the result rely on a write
    // having succeeded just before.
    std::optional<Value> areaFile() const { return plist::readFile(areaPath()).value; }

    platform::testing::TempStateRoot fRoot;
    platform::testing::ScopedFakeClock fClock;
    platform::log::CaptureSink fLog;
};

// A locked database with no area answers true and empties the output, unlike an unlocked one
// without a file, which answers false. An area set while locked is served from memory with its
// time, and the first unlock writes it.
TEST_F(Compliance, AreaIsKeptInMemoryUntilTheFirstUnlockThenWritten) {
    auto db = make();
    // A non-empty start value shows that the call overwrites it.
    std::string area = "stale";
    EXPECT_TRUE(db->getRegulatoryArea(area));
    EXPECT_EQ(area, "");
    EXPECT_TRUE(fLog.contains("regulatory,persistent,getRegulatoryArea,noCache,locked,returnNothing"));

    EXPECT_TRUE(db->setRegulatoryArea("US"));
    EXPECT_TRUE(fLog.contains("regulatory,persistent,setRegulatoryArea,locked,notWriting"));
    EXPECT_FALSE(std::filesystem::exists(areaPath()));
    double ts = 0;
    EXPECT_TRUE(db->getRegulatoryArea(area, ts));
    EXPECT_EQ(area, "US");
    EXPECT_DOUBLE_EQ(ts, 704000000.25);

    fClock->setWallTime({static_cast<int64_t>(k2001 + 705000000), 0}); // the write keeps the earlier time
    db->unlock();
    // The file holds the time as a 4-byte real. Near 704000000 such values are 64 apart, and
    // 704000000 is itself a multiple of 64, so 704000000.25 is logged with its fraction but stored
    // as 704000000.0.
    EXPECT_TRUE(fLog.contains("regulatory,persistent,unlock,write,fRegulatoryArea,US,ts,704000000.2"));
    // Exactly the two keys, in the binary form, readable by the owner only.
    EXPECT_EQ(areaFile(), Value(Dictionary{{"RA", Value("US")}, {"RATimestamp", Value(704000000.0)}}));
    // The binary form starts with these four bytes.
    EXPECT_EQ(slurp(areaPath()).substr(0, 4), "OSPL");
    struct stat st {};
    ASSERT_EQ(::stat(areaPath().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After a restart the file answers, within the 32 s of a 4-byte real.
    auto restarted = make();
    restarted->unlock();
    EXPECT_TRUE(fLog.contains("regulatory,persistent,unlock,read,fRegulatoryArea,US,ts,704000000.0"));
    EXPECT_TRUE(restarted->getRegulatoryArea(area, ts));
    EXPECT_EQ(area, "US");
    EXPECT_LE(std::fabs(ts - 704000000.25), 32.0);
}

TEST_F(Compliance, TimestampsSurviveARestartWithin32Seconds) {
    for (double ts : {704000031.9, 704000032.1, 704000063.0, 1.0e9 - 0.5}) {
        auto db = make();
        // Unlocked first, so the set below writes straight to the file.
        db->unlock();
        ASSERT_TRUE(db->setRegulatoryArea("JP", ts));
        auto restarted = make();
        restarted->unlock();
        std::string area;
        double back = 0;
        ASSERT_TRUE(restarted->getRegulatoryArea(area, back));
        EXPECT_EQ(area, "JP");
        EXPECT_LE(std::fabs(back - ts), 32.0) << ts;
        // Beyond the 32 s bound, the result must be exactly the nearest float, which rules out
        // another rounding on the way.
        EXPECT_EQ(back, static_cast<double>(static_cast<float>(ts))) << ts;
    }
}

// The file gets a marker text in place of the empty area, while the instance that set it still
// answers empty from memory. The marker is not turned back on reading, so after a restart the
// caller receives "_SPL::INVALID" itself.
TEST_F(Compliance, AnEmptyAreaIsStoredAsInvalid) {
    auto db = make();
    db->unlock();
    ASSERT_TRUE(db->setRegulatoryArea(""));
    // The conditional makes an RA that is not a string fail the comparison and not dereference a
    // null.
    EXPECT_EQ(areaFile()->find("RA")->string() ? *areaFile()->find("RA")->string() : "", "_SPL::INVALID");
    std::string area = "x";
    EXPECT_TRUE(db->getRegulatoryArea(area));
    EXPECT_EQ(area, "");

    auto restarted = make();
    restarted->unlock();
    EXPECT_TRUE(restarted->getRegulatoryArea(area));
    EXPECT_EQ(area, "_SPL::INVALID");
}

// An area that came from the file is not kept in memory: once the file is gone, the same instance
// answers false. An area that was set is kept, so FR survives the removal of its file.
TEST_F(Compliance, AnAreaReadFromTheFileIsReadAgainUntilOneIsSet) {
    auto db = make();
    db->unlock();
    fLog.clear();
    std::string area = "x";
    RegulatoryAreaStatus status;
    for (int call = 1; call <= 2; ++call) {
        EXPECT_FALSE(db->getRegulatoryArea(area, status));
        EXPECT_EQ(area, "");
        EXPECT_EQ(status, RegulatoryAreaStatus::Missing);
        // The count grows with the calls, which shows that a failed read is tried again and not
        // remembered.
        EXPECT_EQ(fLog.count("regulatory,persistent,getRegulatoryArea,Cant read from regulatory settings file"),
                  size_t(call));
    }
    spit(areaPath(), *plist::encode(Value(Dictionary{{"RA", Value("DE")}, {"RATimestamp", Value(1.0)}})));
    auto restarted = make();
    restarted->unlock();
    EXPECT_TRUE(restarted->getRegulatoryArea(area, status));
    EXPECT_EQ(area, "DE"); // an XML file reads
    EXPECT_EQ(status, RegulatoryAreaStatus::Available);
    std::filesystem::remove(areaPath());
    EXPECT_FALSE(restarted->getRegulatoryArea(area));
    ASSERT_TRUE(restarted->setRegulatoryArea("FR"));
    std::filesystem::remove(areaPath());
    EXPECT_TRUE(restarted->getRegulatoryArea(area));
    EXPECT_EQ(area, "FR");
}

// Two ways a set can fail: the file cannot be written, or the text cannot be serialised. After the
// write failure the new area is still answered from memory, so a false return does not mean the
// old area is in force.
TEST_F(Compliance, AFailedWriteKeepsTheAreaInMemory) {
    auto db = make();
    db->unlock();
    const std::string folder = std::filesystem::path(areaPath()).parent_path();
    // A regular file under the folder's name keeps the folder from being created, so the write
    // must fail.
    spit(folder, "a file where the folder goes");
    EXPECT_FALSE(db->setRegulatoryArea("KR"));
    EXPECT_TRUE(fLog.contains("regulatory,persistent,setRegulatoryArea,Cant write to regulatory settings file"));
    std::string area;
    EXPECT_TRUE(db->getRegulatoryArea(area));
    EXPECT_EQ(area, "KR");

    // Clears the way for writing again, so the next failure can come only from the text.
    std::filesystem::remove(folder);
    EXPECT_FALSE(db->setRegulatoryArea("\xff\xfe")); // no valid text: nothing to serialise
    EXPECT_TRUE(fLog.contains("regulatory,persistent,setRegulatoryArea,Cannot serialize regulatory settings"));
    EXPECT_FALSE(std::filesystem::exists(areaPath()));
}

// A damaged file is told from a missing one, answers false with its line, and never ends the
// process; the next write keeps a file that was no property list aside.
TEST_F(Compliance, ADamagedAreaFileIsReportedAsDamaged) {
    const auto encode = [](Dictionary d) { return *plist::encode(Value(std::move(d)), plist::Format::Binary); };
    // Only files that do not parse are kept aside. An array, or a dictionary with a missing or
    // mistyped key, also counts as damaged but is simply overwritten by the next set.
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        RegulatoryAreaStatus status;
        const char *line;
        bool keptAside;
    } cases[] = {
        {"missing", [](const std::string &) {}, RegulatoryAreaStatus::Missing,
         "getRegulatoryArea,Cant read from regulatory settings file", false},
        {"a folder", [](const std::string &p) { std::filesystem::create_directories(p); },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,Cant read from regulatory settings file", false},
        {"not a property list", [](const std::string &p) { spit(p, "OSPL\x01\x00 garbage"); },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,Cannot deserialize regulatory settings", true},
        {"empty", [](const std::string &p) { spit(p, ""); }, RegulatoryAreaStatus::Damaged,
         "getRegulatoryArea,Cannot deserialize regulatory settings", true},
        {"an array", [](const std::string &p) { spit(p, *plist::encode(Value(platform::Array{Value("US")}))); },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,nsIsoCode,null", false},
        {"no RA",
         [&](const std::string &p) {
             spit(p, encode({{"RATimestamp", Value(1.0)}}));
         },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,nsIsoCode,null", false},
        {"RA a number",
         [&](const std::string &p) {
             spit(p, encode({{"RA", Value(7)}, {"RATimestamp", Value(1.0)}}));
         },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,nsIsoCode,null", false},
        {"no RATimestamp",
         [&](const std::string &p) {
             // A usable RA is not enough: without a numeric RATimestamp the whole read fails and
             // the area comes back empty.
             spit(p, encode({{"RA", Value("US")}}));
         },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,nsTimestamp,null", false},
        {"RATimestamp a string",
         [&](const std::string &p) {
             spit(p, encode({{"RA", Value("US")}, {"RATimestamp", Value("now")}}));
         },
         RegulatoryAreaStatus::Damaged, "getRegulatoryArea,nsTimestamp,null", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, inside the fixture's own, so that no area file or .corrupt
        // copy carries over.
        platform::testing::TempStateRoot root;
        fLog.clear();
        c.make(areaPath());
        // Kept for the comparison with the copy put aside; a folder or a missing file gives an
        // empty string.
        const std::string before = std::filesystem::is_regular_file(areaPath()) ? slurp(areaPath()) : "";
        auto db = make();
        db->unlock();
        std::string area = "x";
        RegulatoryAreaStatus status;
        EXPECT_FALSE(db->getRegulatoryArea(area, status));
        // The output is emptied on failure too, so a caller never sees its old value.
        EXPECT_EQ(area, "");
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(fLog.contains(c.line));

        if (std::filesystem::is_directory(areaPath())) {
            continue; // nothing can be written in its place
        }
        ASSERT_TRUE(db->setRegulatoryArea("GB"));
        EXPECT_EQ(*areaFile()->find("RA")->string(), "GB");
        // Existence is checked before content, because for the empty file a missing copy would
        // also read as an empty string.
        EXPECT_EQ(std::filesystem::exists(areaPath() + ".corrupt"), c.keptAside);
        if (c.keptAside) {
            EXPECT_EQ(slurp(areaPath() + ".corrupt"), before);
        }
    }
}

// Bit 0 of the flags selects the battery case tables; bit 1 makes no difference, so 0 and 2 give
// the plain table and 1 and 3 the battery case one. Addresses are compared, since the call must
// return the shared table for the country's group (4 for JP) and not a copy.
TEST_F(Compliance, TransmitPowerTablesByFlagsAndCountry) {
    auto db = make(platform::DeviceType::W301);
    const TxPowerTableMap &plain = txPowerTables(TxPowerTableSet::W301);
    const TxPowerTableMap &batteryCase = txPowerTables(TxPowerTableSet::W301BatteryCase);
    EXPECT_EQ(&db->getDesignatedTxPowerTable("JP", 0), &plain.at(4));
    EXPECT_EQ(&db->getDesignatedTxPowerTable("JP", 2), &plain.at(4));
    EXPECT_EQ(&db->getDesignatedTxPowerTable("JP", 1), &batteryCase.at(4));
    EXPECT_EQ(&db->getDesignatedTxPowerTable("JP", 3), &batteryCase.at(4));
    EXPECT_TRUE(fLog.contains("regulatory,settings,getDesignatedTxPowerTable,country,JP,isoGroup,JP,flags,3"));
    fLog.clear();
    // An unknown country gets the shared empty table, and the lookup logs cantFind without the
    // usual getDesignatedTxPowerTable line.
    EXPECT_EQ(&db->getDesignatedTxPowerTable("ZZ", 1), &emptyTxPowerTable());
    EXPECT_FALSE(fLog.contains("getDesignatedTxPowerTable"));
    EXPECT_TRUE(fLog.contains("regulatory,comp,getRegulatoryCountryParams,cantFind,country,ZZ"));
    EXPECT_TRUE(db->getDesignatedRfChannels("ZZ").empty());
    EXPECT_TRUE(
        fLog.contains("regulatory,settings,getDesignatedRfChannels,country,ZZ,ch5,0,ch9,0,note,unknownCountry"));
    EXPECT_EQ(db->getDesignatedRfChannels("CN"), std::vector<Lumo::LumoChannelConfig>{Lumo::LumoChannelConfig::CH9});
    EXPECT_TRUE(
        fLog.contains("regulatory,settings,getDesignatedRfChannels,country,CN,ch5,0,ch9,1,note,fromCountryTable"));

    auto other = make(platform::DeviceType::Other);
    // US is a known country, so here it is the device type that leads to the empty table.
    EXPECT_EQ(&other->getDesignatedTxPowerTable("US", 0), &emptyTxPowerTable());
    EXPECT_EQ(other->getBatteryCaseModels(), std::vector<std::string>{"----"});
    EXPECT_EQ(make(platform::DeviceType::M531)->getBatteryCaseModels(), std::vector<std::string>{"BC-M531"});

    // 7 is the last named group; 8, the first past it, and 255, the value before any country is
    // set, both read as UNK.
    const struct {
        uint8_t group;
        const char *name;
    } names[] = {{0, "US"}, {1, "EU"}, {2, "TW"}, {3, "CN"},  {4, "JP"},
                 {5, "KR"}, {6, "RU"}, {7, "AR"}, {8, "UNK"}, {255, "UNK"}};
    for (const auto &n : names) {
        EXPECT_EQ(LumoRegulatoryCompliance::isoGroupName(n.group), n.name);
    }
}

// One instance serves the whole test, so a changed answer shows that the key was read again.
TEST_F(Compliance, TestValuesReadOnEachCall) {
    auto db = make();
    // Only a positive number that fits 32 bits replaces the default of 3600. 0, -5, the text "120"
    // and 4294967296 fall back to it, and 7.9 is cut to 7. The call answers true either way.
    const struct {
        std::optional<Value> backoff;
        int32_t expected;
    } backoffs[] = {
        {std::nullopt, 3600}, {Value(0), 3600},     {Value(-5), 3600},
        {Value(120), 120},    {Value("120"), 3600}, {Value(int64_t(1) << 32), 3600},
        {Value(7.9), 7},
    };
    for (const auto &b : backoffs) {
        if (b.backoff) {
            set("RegulatoryBackoffDurationTestValue", *b.backoff);
        } else {
            // Removes the key, so that the row without a value tests an absent key and not a
            // leftover.
            prefs()->removeValue("RegulatoryBackoffDurationTestValue");
        }
        int32_t duration = -1;
        EXPECT_TRUE(db->getBackoffDuration(duration, 3600));
        EXPECT_EQ(duration, b.expected) << (b.backoff ? b.backoff->description() : "absent");
    }
    EXPECT_TRUE(fLog.contains("regulatory,defaults,backoffDuration,120"));
    EXPECT_TRUE(fLog.contains("regulatory,defaults,RegulatoryBackoffDurationTestValue,notA32BitInteger,4294967296"));

    // Four different start values, so that an output written by mistake while the test location is
    // off would show.
    double lat = 1, lon = 2, alt = 3, unc = 4;
    EXPECT_FALSE(db->getTestLocation(lat, lon, alt, unc));
    EXPECT_EQ(std::vector<double>({lat, lon, alt, unc}), std::vector<double>({1, 2, 3, 4}));
    set("RegulatoryLocationTest", true);
    set("RegulatoryLocationLatTestValue", 35.681236);
    set("RegulatoryLocationLonTestValue", 139.767125);
    EXPECT_TRUE(db->getTestLocation(lat, lon, alt, unc));
    // The coordinates pass through a float, so they are compared with the widened float and not
    // with the double literal.
    EXPECT_EQ(lat, static_cast<double>(35.681236f));
    EXPECT_EQ(lon, static_cast<double>(139.767125f));
    EXPECT_EQ(alt, 0);
    EXPECT_EQ(unc, 0);
    // The longitude's last digits come from the float: near 139.767125 the closest one is about
    // 139.7671204, which prints as 139.767120.
    EXPECT_TRUE(fLog.contains("regulatory,defaults,testLocation,lat,35.681236,lon,139.767120"));
    set("RegulatoryLocationTest", false);
    lat = 1;
    EXPECT_FALSE(db->getTestLocation(lat, lon, alt, unc));
    EXPECT_EQ(lat, 1);

    EXPECT_FALSE(db->isMccOutOfServiceTest());
    set("RegulatoryMccOosTestValue", true);
    EXPECT_TRUE(db->isMccOutOfServiceTest());

    std::string text = "x";
    // For an absent key this reader answers false with an empty text, while
    // getDisabledSkuTestValue below answers true with an empty text.
    EXPECT_FALSE(db->getLocationBundleTestValue(text));
    EXPECT_EQ(text, "");
    set("RegulatoryLocationBundleTestValue", "/tmp/b.bundle");
    EXPECT_TRUE(db->getLocationBundleTestValue(text));
    EXPECT_TRUE(fLog.contains("regulatory,defaults,bundle,/tmp/b.bundle"));
    EXPECT_TRUE(db->getDisabledSkuTestValue(text));
    EXPECT_EQ(text, "");
}

// The first instance must keep answering with the values it read first, whatever is stored later;
// a new instance picks up the new ones.
TEST_F(Compliance, ReadOnceValuesKeepTheirFirstValue) {
    set("RegulatoryChannel5EnabledTestValue", true);
    set("RegulatoryTestMccAllowedValue", true);
    set("RegulatoryChannel5CountryTestMccValue", "001");
    set("RegulatoryTestMccAgeValue", 60);
    set("RegulatoryTestFileUpdateIntervalValue", 900);
    set("RegulatoryTestLocationTimeoutsConfigValue", true);
    set("RegulatoryTestLocationTimeoutValue", 30);
    set("RegulatoryTestLocationRetryIntervalValue", 0);
    set("RegulatoryTestLocationNumRetriesValue", 2);
    auto db = make();

    // Joins return values and outputs into one string. Calls and the outputs they fill share one
    // expression, which relies on the left-to-right evaluation of << since C++17. The -1 start
    // values show which outputs a false answer leaves alone.
    const auto readAll = [&] {
        double mccAge = -1, locationAge = -1;
        int64_t interval = -1;
        int32_t timeout = -1, retryInterval = -1, retries = -1;
        std::ostringstream out;
        out << db->isChannel5Enabled() << " " << db->getChannel5CountryTestMcc() << " " << db->getTestMccAge(mccAge)
            << " " << mccAge << " " << db->getTestLocationAge(locationAge) << " " << locationAge << " "
            << db->getTestFileUpdateInterval(interval) << " " << interval << " "
            << db->getTestLocationTimeouts(timeout, retryInterval, retries) << " " << timeout << retryInterval
            << retries;
        return out.str();
    };
    const std::string first = readAll();
    // The MCC age is 60. The location age is absent and gives false with 0. The timeouts answer
    // false and keep -1 three times, because the retry interval is 0.
    EXPECT_EQ(first, "1 001 1 60 0 0 1 900 0 -1-1-1");

    set("RegulatoryChannel5EnabledTestValue", false);
    set("RegulatoryChannel5CountryTestMccValue", "999");
    set("RegulatoryTestMccAgeValue", 0);
    set("RegulatoryTestLocationAgeValue", 10);
    set("RegulatoryTestFileUpdateIntervalValue", 0);
    set("RegulatoryTestLocationRetryIntervalValue", 40);
    EXPECT_EQ(readAll(), first);
    RegulatoryCountryParams params;
    ASSERT_TRUE(db->getRegulatoryCountryParams("CN", params));
    // The first switch value also governs the country table: CN still has channel 5 although the
    // stored switch is now false.
    EXPECT_EQ(params.ch5, 1);

    db = make(); // a new process reads them afresh
    // An MCC age of 0 now counts as not set and so does an interval of 0, which leaves -1 in
    // place. With the retry interval at 40 the timeouts are accepted, and 30, 40 and 2 run
    // together as 30402.
    EXPECT_EQ(readAll(), "0 999 0 0 1 10 0 -1 1 30402");
}

// Keys that are not stored are logged too, as an empty text, 0.00 or 0 by their type.
TEST_F(Compliance, ConstructionLogsTheDefaults) {
    set("RegulatoryLastIso", "GB");
    set("RegulatoryLocationLatTestValue", 37.5);
    set("RegulatoryBackoffDurationTestValue", 120);
    set("RegulatoryLocationTest", true);
    auto db = make();
    for (const char *line : {"regulatory,defaults,RegulatoryLastIso,GB", "regulatory,defaults,RegulatoryLocationTest,1",
                             "regulatory,defaults,RegulatoryLocationLatTestValue,37.50",
                             "regulatory,defaults,RegulatoryLocationLonTestValue,0.00",
                             "regulatory,defaults,RegulatoryDisabledSkuTestValue,",
                             "regulatory,defaults,RegulatoryBackoffDurationTestValue,120",
                             "regulatory,defaults,RegulatoryTestLocationNumRetriesValue,0"}) {
        EXPECT_TRUE(fLog.contains(line)) << line;
    }
    // The number of keys logged at construction; it changes with that list, and so does the count
    // of undefined lines in ASuiteThatCannotBeOpened.
    EXPECT_EQ(fLog.count("regulatory,defaults,"), 17u);
    EXPECT_FALSE(fLog.contains("RegulatoryTestFileUpdateIntervalValue"));
}

// A suite file that is there but does not read: every reader answers false, the most
// restrictive reading.
TEST_F(Compliance, ASuiteThatCannotBeOpened) {
    set("RegulatoryChannel5EnabledTestValue", true);
    set("RegulatoryMccOosTestValue", true);
    // An XML list cut off early and a binary one that ends just after its start.
    for (const char *bytes : {"<plist><dict>", "OSPL\x01"}) {
        SCOPED_TRACE(bytes);
        spit(suitePath(), bytes);
        fLog.clear();
        auto db = make();
        // When the suite does not read, the same 17 keys are logged as undefined and not with
        // empty or zero values.
        EXPECT_EQ(fLog.count(",undefined"), 17u);
        EXPECT_TRUE(fLog.contains("regulatory,defaults,RegulatoryLastIso,undefined"));
        EXPECT_FALSE(db->isChannel5Enabled());
        EXPECT_FALSE(db->isMccOutOfServiceTest());
        int32_t backoff = 5;
        // The backoff reader still answers true here, handing back the caller's default.
        EXPECT_TRUE(db->getBackoffDuration(backoff, 3600));
        EXPECT_EQ(backoff, 3600);
        double lat = 1, lon = 2, alt = 3, unc = 4, age = -1;
        EXPECT_FALSE(db->getTestLocation(lat, lon, alt, unc));
        EXPECT_EQ(lat, 1);
        EXPECT_FALSE(db->getTestMccAge(age));
        // The age reader sets its output to 0 on failure, while the interval reader below leaves
        // its output as it was.
        EXPECT_EQ(age, 0);
        int64_t interval = -1;
        EXPECT_FALSE(db->getTestFileUpdateInterval(interval));
        EXPECT_EQ(interval, -1);
        EXPECT_EQ(db->getChannel5CountryTestMcc(), "");
        std::string s = "kept";
        bool b = true;
        float f = 1;
        int32_t i = 1;
        EXPECT_FALSE(LumoRegulatoryCompliance::getDefaultString(kRegulatoryDefaultsSuite, "RegulatoryLastIso", s));
        EXPECT_FALSE(LumoRegulatoryCompliance::getDefaultBool(kRegulatoryDefaultsSuite, "RegulatoryLocationTest", b));
        EXPECT_FALSE(LumoRegulatoryCompliance::getDefaultFloat(kRegulatoryDefaultsSuite, "x", f));
        EXPECT_FALSE(LumoRegulatoryCompliance::getDefaultInteger(kRegulatoryDefaultsSuite, "x", i));
        // The static readers return false without touching their outputs.
        EXPECT_EQ(std::make_tuple(s, b, f, i), std::make_tuple(std::string("kept"), true, 1.0f, 1));
    }
    // Absent keys of a suite that reads are empty, false and 0, read successfully.
    std::filesystem::remove(suitePath());
    // With the suite file gone the key is merely absent: the reader answers true and replaces the
    // old text with an empty one.
    std::string s = "kept";
    EXPECT_TRUE(LumoRegulatoryCompliance::getDefaultString(kRegulatoryDefaultsSuite, "RegulatoryLastIso", s));
    EXPECT_EQ(s, "");
}

} // namespace

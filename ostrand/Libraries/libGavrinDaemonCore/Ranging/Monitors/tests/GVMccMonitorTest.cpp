/*
 * Checks how GVMccMonitor turns mobile country codes from a fake telephony service into country
 * reports per SIM slot. A code arrives from cell information or from a query for the current or
 * last known code, is converted to a country through special codes, a cache or the server, and is
 * reported through the callback when the slot's result has changed. Tests set defaults and fake
 * answers before make(), then work through on() or push(), which drain the queue before the shared
 * reports vector is read. Cell parsing is also tested alone, without a monitor.
 */
#include "GVMccMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/testing/fake_telephony.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using platform::log::CaptureSink;
using platform::testing::cellInfo;
using platform::testing::FakeTelephony;
using platform::testing::servingCell;
using Slot = GVMccMonitor::SimSlot;
namespace tel = platform::telephony;

using Report = std::tuple<int, std::string, bool>;

class MccMonitor : public ::testing::Test {
protected:
    // Both codes are registered in lower case while the reports expect upper case, so the monitor
    // does the conversion. The two leading numbers are the domain and error of the server's
    // answer; 0, 0 goes with success.
    MccMonitor() {
        telephony->setIso("310", {0, 0, std::string("us")});
        telephony->setIso("208", {0, 0, std::string("fr")});
    }
    ~MccMonitor() override {
        // The monitor may be absent, either because the test never called make() or because it
        // destroyed the monitor itself.
        if (monitor) {
            queue->sync([&] { monitor.reset(); });
        }
        tel::setService(nullptr);
    }
    void make() {
        // Built here and not with the fixture, so that defaults a test sets beforehand are in
        // place when db is constructed. Call make() once per test: a second call would destroy the
        // db that the existing monitor was given.
        db = std::make_unique<LumoRegulatoryCompliance>(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                                        root.path() + "/reg.plist");
        monitor = std::make_unique<GVMccMonitor>(
            queue, [this](Slot s, const std::string &iso, bool last) { reports.emplace_back(int(s), iso, last); }, *db);
    }
    void on(const std::function<void()> &f) {
        queue->sync(f);
        settle();
    }
    // Work the monitor queued behind itself.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            queue->sync([] {});
        }
    }
    void push(int slot, const Value &info) {
        // The telephony side numbers slots from 1 and the reports from 0, so a push to slot 1
        // shows up as slot 0.
        telephony->pushCellMonitorUpdate(slot, info);
        settle();
    }
    void setDefault(const char *key, Value v) {
        // Writes to the same suite that make() hands to db.
        platform::Preferences::suite(kRegulatoryDefaultsSuite)->setValue(key, std::move(v));
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<FakeTelephony> telephony = FakeTelephony::install();
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.mcc");
    std::unique_ptr<LumoRegulatoryCompliance> db;
    std::unique_ptr<GVMccMonitor> monitor;
    std::vector<Report> reports;
};

TEST_F(MccMonitor, StartAsksCellsThenCurrentElseLastKnown) {
    // The fields are the current code, the last known code, the cell information and the cell
    // error. Slot 1 can answer from both its cells and its current code, while slot 2 has nothing
    // but a last known code.
    telephony->setSlot(1, {{std::string("310"), std::nullopt}, {}, cellInfo({servingCell(310)}), std::nullopt});
    telephony->setSlot(2, {{std::nullopt, tel::makeError(tel::kErrorNoSim, "no SIM")},
                           {std::string("208"), std::nullopt},
                           std::nullopt,
                           tel::makeError(tel::kErrorNoSim, "no SIM")});
    make();
    CaptureSink sink;
    push(1, cellInfo({servingCell(310)})); // before start: dropped
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,notMonitoring"));
    EXPECT_TRUE(reports.empty());

    on([&] { EXPECT_TRUE(monitor->startMonitoring()); });
    // Both slots are asked for cells and for the current code. Only slot 2 is asked for its last
    // known code, because its current query failed with the no-SIM error.
    const auto counts = telephony->counts();
    EXPECT_EQ(counts.cellInfo, (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(counts.current, (std::map<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(counts.lastKnown, (std::map<int, int>{{2, 1}}));
    // Slot 0: its cells, then its current code (the same: not reported again); slot 1: last known.
    EXPECT_EQ(reports, (std::vector<Report>{{0, "US", false}, {1, "FR", true}}));
    EXPECT_TRUE(sink.contains("regulatory,CurrentMcc,cantObtain,error,Error Domain=com.quenta.telephony Code=1"));
    EXPECT_TRUE(sink.contains("regulatory,lastKnownMcc,slot,1,mcc,208,error,(null)"));
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,NotBubbledUp,slot,0,mcc,US,isLastKnown,0,simulateOOS,0"));
    EXPECT_EQ(telephony->connectionNames(), std::vector<std::string>{"com.quenta.Gavrin.GVMccMonitor"});
}

TEST_F(MccMonitor, UpdatesReportChangesOnly) {
    make();
    on([&] { monitor->startMonitoring(); });
    // Drops whatever the start reported, so that the steps are judged by themselves.
    reports.clear();
    struct Step {
        int slot;
        Value info;
        std::vector<Report> reported; // by this step
    };
    // The steps build on one another, so their order matters. After US is reported, an empty cell
    // list repeats US with the last-known flag set, and the 000 that follows changes nothing more.
    // Slot 2 has not reported before, so even an empty country counts as a change there.
    const std::vector<Step> steps = {
        {1, cellInfo({servingCell(310)}), {{0, "US", false}}},
        {1, cellInfo({servingCell(310)}), {}},                        // the same again
        {1, cellInfo({}), {{0, "US", true}}},                         // no valid code: downgraded
        {1, cellInfo({servingCell(0)}), {}},                          // "000" is no valid code either
        {2, cellInfo({servingCell(std::nullopt)}), {{1, "", false}}}, // no code, no current country
        {1, cellInfo({servingCell(208)}), {{0, "FR", false}}},
        {3, cellInfo({servingCell(310)}), {}}, // no such slot
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        reports.clear();
        push(steps[i].slot, steps[i].info);
        EXPECT_EQ(reports, steps[i].reported) << i;
    }
    CaptureSink sink;
    // Sent again with a sink in place, since the loop above checks only that the unknown slot
    // yields no report.
    push(3, cellInfo({servingCell(310)}));
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "regulatory,geo,mcc,onCellMonitorUpdate,invalidSimSlot"));
}

TEST_F(MccMonitor, ServingCellWalk) {
    auto cell = [](Dictionary d) { return Value(std::move(d)); };
    const Value cdma(tel::kRatCdma1x);
    // The valid flag and the code are checked separately because a rejected code can still be
    // returned: 0 gives "000" with valid false, whereas a code that could not be read gives an
    // empty string. A null line means the log is not checked for that case.
    struct Case {
        const char *name;
        Value info;
        bool valid;
        std::string mcc;
        const char *line;
    };
    // The walk passes over entries that are no dictionary, have no text type or are not serving,
    // and takes the first serving cell it can use. A CDMA cell is skipped when SID and NID are
    // both 0, so 310 gives way to 311, whose NID is 4; if either is missing or not a number, the
    // cell still counts. Without an MCC, a CDMA cell may supply the first entry of its derived
    // list: the empty list, "x" and 5 give nothing, then 440, 441 gives 440. An LTE cell's derived
    // list is ignored.
    const std::vector<Case> cases = {
        {"no information", Value(), false, "", nullptr},
        {"no list", Value(Dictionary{}), false, "", nullptr},
        {"neighbour first", cellInfo({cell({{"CellType", "Neighbor"}, {"MCC", 208}}), servingCell(310)}), true, "310",
         nullptr},
        {"not a dictionary", cellInfo({Value(5), servingCell(310)}), true, "310",
         "lvalue cellDict is not of type VXDictionary"},
        {"type not text", cellInfo({cell({{"CellType", 1}, {"MCC", 208}}), servingCell(310)}), true, "310",
         "lvalue cellType is not of type VXString"},
        {"code 0", cellInfo({servingCell(0)}), false, "000", nullptr},
        {"code a fraction", cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310.5}, {"RAT", "LTE"}})}), false, "000",
         nullptr},
        {"code not a number", cellInfo({cell({{"CellType", "Serving"}, {"MCC", "310"}, {"RAT", "LTE"}})}), false, "",
         "lvalue mccRef is not of type VXNumber"},
        {"no technology", cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310}})}), true, "310",
         "lvalue ratStr is not of type VXString"},
        {"CDMA with SID and NID 0 is skipped",
         cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310}, {"RAT", cdma}, {"SID", 0}, {"NID", 0}}),
                   cell({{"CellType", "Serving"}, {"MCC", 311}, {"RAT", cdma}, {"SID", 0}, {"NID", 4}})}),
         true, "311", "regulatory,geo,mcc,cdmaRatWithInvalidContents,mcc,310,sid,0,nid,0"},
        {"CDMA with only a SID", cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310}, {"RAT", cdma}, {"SID", 0}})}),
         true, "310", nullptr},
        {"CDMA NID not a number",
         cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310}, {"RAT", cdma}, {"SID", 0}, {"NID", "x"}})}), true,
         "310", "lvalue nid is not of type VXNumber"},
        {"CDMA SID not a number",
         cellInfo({cell({{"CellType", "Serving"}, {"MCC", 310}, {"RAT", cdma}, {"SID", "x"}, {"NID", 0}})}), true,
         "310", "lvalue sid is not of type VXNumber"},
        {"CDMA derived list",
         cellInfo({cell({{"CellType", "Serving"}, {"RAT", tel::kRatCdmaEvdo}, {"DerivedMCCList", Array{}}}),
                   cell({{"CellType", "Serving"}, {"RAT", tel::kRatCdmaHybrid}, {"DerivedMCCList", Array{"x"}}}),
                   cell({{"CellType", "Serving"}, {"RAT", cdma}, {"DerivedMCCList", 5}}),
                   cell({{"CellType", "Serving"}, {"RAT", cdma}, {"DerivedMCCList", Array{440, 441}}})}),
         true, "440", "lvalue derivedMccList is not of type VXArray"},
        {"derived list of a cell that is no CDMA",
         cellInfo({cell({{"CellType", "Serving"}, {"RAT", "LTE"}, {"DerivedMCCList", Array{440}}})}), false, "",
         nullptr},
    };
    for (const Case &c : cases) {
        // A new sink for each case keeps a line logged by an earlier case from satisfying this
        // one.
        CaptureSink sink;
        // A null Value is passed as a null pointer, so "no information" tests the missing argument
        // and "no list" an existing but empty dictionary.
        const auto r = GVMccMonitor::mccFromCellInfo(c.info.isNull() ? nullptr : &c.info);
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.mcc, c.mcc) << c.name;
        if (c.line) {
            EXPECT_TRUE(sink.contains(c.line)) << c.name;
        }
    }
}

TEST_F(MccMonitor, Conversions) {
    // With these two defaults "001" becomes a special code. They must be set before the first
    // conversion, which is when they are read.
    setDefault("RegulatoryTestMccAllowedValue", true);
    setDefault("RegulatoryChannel5CountryTestMccValue", "001");
    telephony->setIso("505", {0, 0, std::string("Au")});
    telephony->setIso("999", {0, 0, std::string("")});
    // A failed lookup with domain 1 and error 7, the numbers expected in the error line below. It
    // differs from 999, which is answered successfully with an empty country.
    telephony->setIso("998", {1, 7, std::nullopt});
    make();
    CaptureSink sink;
    std::vector<std::string> isos;
    on([&] {
        for (const char *mcc : {"901", "001", "505", "999", "998", "505", "999", "998", ""}) {
            isos.push_back(monitor->getIsoFromMcc(mcc));
        }
    });
    EXPECT_EQ(isos, (std::vector<std::string>{"_SPL::MCC::901", "_SPL::MCC::CH5ONLY", "AU", "", "", "AU", "", "", ""}));
    const auto asked = telephony->counts().iso;
    // Special codes never reach the server; an answered "no country" is kept, a failure is not.
    EXPECT_EQ(asked, (std::map<std::string, int>{{"505", 1}, {"999", 1}, {"998", 2}}));
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,505,isCountryCode,AU,fromCache"));
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,999,countryCode,empty"));
    EXPECT_TRUE(
        sink.contains(platform::log::Level::Error,
                      "regulatory,geo,mcc,toCountryIso,_QYServerConnectionCopyISOForMCC failed,domain,1,error,7"));

    // The test code counts only as it was read at the first conversion.
    setDefault("RegulatoryTestMccAllowedValue", false);
    std::string later;
    // The "?" stands for a conversion that returned no value, which would otherwise look the same
    // as an empty country.
    on([&] { later = monitor->convertMccToIso("001").value_or("?"); });
    EXPECT_EQ(later, "_SPL::MCC::CH5ONLY");
}

TEST_F(MccMonitor, NoServerConnectionIsNeverRemembered) {
    telephony->setConnectionFails(true);
    // The sink has to exist before make(), because the failed connection is logged while the
    // monitor is being constructed.
    CaptureSink sink;
    make();
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,Failed to create QY connection"));
    on([&] {
        monitor->startMonitoring();
        monitor->processMcc(Slot::Sim1, "310", false);
        monitor->processMcc(Slot::Sim1, "310", false);
    });
    // The first empty country is a change for the slot and is reported; the second is the same and
    // is not.
    EXPECT_EQ(reports, (std::vector<Report>{{0, "", false}}));
    // Two lines show that the second call tried the conversion again and did not reuse the first
    // failure as a cached answer.
    EXPECT_EQ(sink.count("regulatory,geo,mcc,toCountryIso,noConnection,mcc,310"), 2u);
}

// Answers queued for a monitor that has gone find it gone.
TEST_F(MccMonitor, DestroyedWithAnAnswerQueued) {
    make();
    // One block does everything, so nothing queued by the start or the answer can run until the
    // monitor is gone. Using on() for separate steps would let the answer through before the
    // reset.
    queue->sync([&] {
        monitor->startMonitoring();
        monitor->handleMccQueryResult(Slot::Sim1, {std::string("310"), std::nullopt}, false);
        monitor.reset();
    });
    telephony->pushCellMonitorUpdate(1, cellInfo({servingCell(310)}));
    // Lets the queued blocks run now. Without this the check below could pass merely because they
    // had not been reached yet.
    settle();
    EXPECT_TRUE(reports.empty());
}

TEST_F(MccMonitor, OutOfServiceTestEmptiesEveryReport) {
    setDefault("RegulatoryMccOosTestValue", true);
    make();
    on([&] {
        monitor->startMonitoring();
        monitor->processMcc(Slot::Sim2, "310", true);
    });
    // The test default replaces the whole result: the country 310 would give is emptied, and the
    // last-known flag passed as true comes back false.
    EXPECT_EQ(reports, (std::vector<Report>{{1, "", false}}));
}

TEST_F(MccMonitor, AirplaneModeSilencesAndRequeries) {
    telephony->setSlot(1, {{std::string("310"), std::nullopt}, {}, cellInfo({servingCell(310)}), std::nullopt});
    make();
    on([&] { monitor->startMonitoring(); });
    // The cells and the current code both say 310, which makes one report and not two.
    EXPECT_EQ(reports, (std::vector<Report>{{0, "US", false}}));
    CaptureSink sink;
    on([&] {
        monitor->setAirplaneMode(true);
        monitor->setAirplaneMode(true);
    });
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,noChangeInAirplaneModeStatus,1"));
    // In airplane mode an update and a queued answer are both dropped.
    push(1, cellInfo({servingCell(208)}));
    // 208 converts to FR, so if either this answer or the update before it got through, a second
    // report would appear.
    on([&] { monitor->handleMccQueryResult(Slot::Sim1, {std::string("208"), std::nullopt}, false); });
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,processCellInfo,ignoreInAirplaneMode"));
    EXPECT_TRUE(sink.contains("regulatory,geo,mcc,processMcc,ignoreInAirplaneMode"));
    EXPECT_EQ(reports.size(), 1u);

    // Counts are compared before and after because the start has already queried both slots.
    // Leaving airplane mode asks each slot for its cells once more but repeats neither the current
    // nor the last known query.
    const auto before = telephony->counts();
    on([&] { monitor->setAirplaneMode(false); });
    const auto after = telephony->counts();
    EXPECT_EQ(after.cellInfo.at(1), before.cellInfo.at(1) + 1);
    EXPECT_EQ(after.cellInfo.at(2), before.cellInfo.at(2) + 1);
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(after.lastKnown, before.lastKnown);
    // The slot starts again: the same country is reported anew.
    EXPECT_EQ(reports, (std::vector<Report>{{0, "US", false}, {0, "US", false}}));
    // Leaving airplane mode forgets what the slot last reported, but not the converted countries,
    // so the second US report needs no new server request.
    EXPECT_EQ(telephony->counts().iso.at("310"), 1); // from the cache
}

} // namespace

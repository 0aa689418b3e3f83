/*
 * Checks the full battery reporter, which adds power-log, power-source, registry and mitigation
 * keys to the base's dictionary, and the reader of shutdown entries that supplies one of those
 * keys. Several reporter tests begin with a complete set of good answers, then replace one before
 * the report runs, so a difference in the result can be traced to that answer. A query that has
 * not answered when the power-log wait ends costs its own keys and leaves the others alone. The
 * shutdown reader is also run by itself, against an array that already holds something.
 */
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "ComponentBatteryInternal.h"
#include "WQShutdownLog.h"
#include "platform/log.h"
#include "report_rig.h"

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::FakePowerLogQueries;
using tivrel::testing::Rig;

namespace {

constexpr auto kShortWait = 50ms;
// A Date counts seconds from the start of 2001 UTC: the Unix time 1709294400 less 978307200 is
// 730987200.
constexpr Date kNoon{730987200}; // 2024-03-01T12:00:00Z

// The keys that come from the power log, which the Dravik mode leaves out altogether. A new
// power-log key has to be listed here to be covered by that case.
const char *const kPowerLogKeys[] = {"fullChargeCapacityMax",
                                     "fullChargeCapacityMin",
                                     "fullChargeCapacityAvg",
                                     "temperatureMax",
                                     "temperatureMin",
                                     "temperatureAvg",
                                     "upoStepper",
                                     "batteryConfigDataReady",
                                     "batteryConfig",
                                     "shutdownLog"};

// There is no SMC node, without which the base starts neither its cycle-count nor its heat-map
// query. The eight bytes of the disconnect count are read with the lowest first, which makes 2.
const char *const kRegistry = R"({"entries": [
  {"name": "battery", "class": "BrakelPMPowerSource", "properties": {"Serial": "F5D1234"}},
  {"name": "QuentaSmartBattery", "properties": {"BatteryCellDisconnectCount": {"$hex": "02 00 00 00 00 00 00 00"}}}
]})";

FakePowerLogQueries::Answer answer(Dictionary dictionary) { return {std::move(dictionary)}; }

// Sets a usable answer for all five power-log queries, the power source and the mitigation state.
// Tests call it first and overwrite single answers afterwards, because calling it later would undo
// their change.
void answerPowerLog(Rig &rig) {
    // The fraction shows that capacities are cut to whole numbers: 2800.6 is reported as 2800.
    rig.powerLog->set(
        "BatteryQueryForCapacity",
        answer({{"fullChargeCapacityMax", 2900}, {"fullChargeCapacityMin", 2800.6}, {"fullChargeCapacityAvg", 2850}}));
    // There is no average, and that key is expected as null. Unlike capacities, temperatures keep
    // their fraction, so 41.5 stays 41.5.
    rig.powerLog->set("BatteryQueryForTemperature", answer({{"TemperatureMax", 41.5}, {"TemperatureMin", 12}}));
    // One metric with a time stamp, one without, and one that is no dictionary. All three are
    // reported, and just the time stamp is rewritten as text.
    const Array metrics{Dictionary{{"BatteryShutdownTimestamp", kNoon}, {"Level", 3}}, Dictionary{{"Level", 4}}, 7};
    rig.powerLog->set("BatteryQueryForUPOStepper", answer({{"State", Array{1, 0}}, {"Metrics", metrics}}));
    // The last of the list is the one reported, so "old" must not turn up in the result. Its bytes
    // 01 02 become "AQI=".
    const Array configs{Dictionary{{"old", 1}}, Dictionary{{"chem", Data{0x01, 0x02}}, {"cells", 2}}};
    rig.powerLog->set("BatteryQueryForConfig", answer({{"dataReady", true}, {"BatteryConfig", configs}}));
    const Dictionary entry{{"BatteryShutdownTimestamp", kNoon}, {"UISOC", 3}, {"UpoReboot", 1}};
    rig.powerLog->set("BatteryQueryForShutdownData", answer({{"BatteryShutdownData", Array{entry}}}));
    rig.power->setPowerSources(power::kPowerSourceInternal,
                               Array{Dictionary{{"Battery Service State", 0}, {"Battery Service Flags", 8}}});
    rig.notify->setState("com.quenta.thermalmonitor.mitigationState", 3);
}

// Power-log queries have a wait of their own. The default of 5 s is far longer than the fakes'
// delays, so a slow machine does not easily turn a good answer into a timeout.
std::shared_ptr<ComponentBatteryInternal> reporter(std::chrono::nanoseconds powerLogWait = 5s) {
    return std::make_shared<ComponentBatteryInternal>(kShortWait, powerLogWait);
}

Dictionary report(const std::shared_ptr<ComponentBatteryInternal> &battery) {
    Dictionary attributes;
    battery->populateAttributes(attributes);
    return attributes;
}

// The parentheses matter: they ask for n copies of null, where braces would list two elements, n
// and a null.
Array nulls(size_t n) { return Array(n, Value()); }

// Builds the shape of a full record, in which a value that was not logged is there as null and not
// left out. The caller names the exceptions in numbers.
Dictionary shutdownRecord(const std::string &timestamp, Dictionary numbers = {}) {
    Dictionary record{{"timestamp", timestamp},
                      {"rawRaData", nulls(15)},
                      {"averageCurrentSamples", nulls(20)},
                      {"upoReboot", Value()}};
    for (const char *key : {"previousUIPercent",
                            "temperature",
                            "presentDepthOfDischarge",
                            "lifeTimeMaxRa08",
                            "nominalChargeCapacity",
                            "previousNominalChargeCapacity",
                            "fullChargeCapacity",
                            "previousFullChargeCapacity",
                            "remainingCapacity",
                            "previousRemainingCapacity",
                            "cycleCount",
                            "lifetimeMaxDischargeCurrent",
                            "lifetimeTimeAbove95Percent",
                            "voltage",
                            "previousVoltage",
                            "current",
                            "previousCurrent",
                            "lifetimeCyclesSincePreviousQmax",
                            "resistanceScaleValue",
                            "steadyStateResistance"}) {
        record[key] = Value();
    }
    // Comes last so that the given values replace the nulls set above, upoReboot among them.
    for (auto &[key, value] : numbers) {
        record[key] = value;
    }
    return record;
}

} // namespace

TEST(BatteryInternal, AddsThePowerLogPowerSourceAndMitigationKeys) {
    Rig rig;
    rig.write("registry", kRegistry);
    answerPowerLog(rig);
    const Dictionary attributes = report(reporter());
    const Dictionary expected{
        {"fullChargeCapacityMax", 2900},
        {"fullChargeCapacityMin", 2800},
        {"fullChargeCapacityAvg", 2850},
        {"temperatureMax", 41.5},
        {"temperatureMin", 12},
        {"temperatureAvg", Value()},
        {"upoStepper",
         Dictionary{
             {"state", Array{1, 0}},
             {"metrics", Array{Dictionary{{"BatteryShutdownTimestamp", "2024-03-01T12:00:00+00:00"}, {"Level", 3}},
                               Dictionary{{"Level", 4}}, 7}}}},
        {"batteryConfigDataReady", true},
        {"batteryConfig", Dictionary{{"chem", "AQI="}, {"cells", 2}}},
        {"shutdownLog",
         Array{shutdownRecord("2024-03-01T12:00:00+00:00", {{"previousUIPercent", 3}, {"upoReboot", true}})}},
        {"batteryCellDisconnectCount", 2},
        {"serviceBatteryWarning", 0},
        {"serviceBatteryFlags", 8},
        {"maximumCapacityPercent", -1},
        {"perfMitigationState", 3},
    };
    for (const auto &[key, value] : expected) {
        ASSERT_TRUE(attributes.count(key)) << key;
        EXPECT_EQ(attributes.at(key), value) << key << ": " << attributes.at(key).description();
    }
    EXPECT_EQ(attributes.at("serialNumber"), Value("F5D1234")); // the base's keys come first
    for (const auto &call : rig.powerLog->calls()) {
        EXPECT_EQ(call.client, 32) << call.name;
    }
    EXPECT_EQ(rig.powerLog->calls().size(), 5u);
    // The token taken to read the mitigation state has to be given back by the end of the report.
    EXPECT_EQ(rig.notify->openTokens(), 0u);
}

TEST(BatteryInternal, EachAnswerShapesOnlyItsOwnKeys) {
    const struct {
        const char *what;
        // Runs after the good answers are in place, so what it sets replaces one of them and the
        // rest stay good.
        std::function<void(Rig &)> arrange;
        Dictionary expected;
        std::vector<std::string> missing;
        const char *line;
    } cases[] = {
        {"the Dravik mode",
         [](Rig &rig) { rig.support->setDravikActive(true); },
         {{"serviceBatteryWarning", 0}, {"perfMitigationState", 3}},
         {std::begin(kPowerLogKeys), std::end(kPowerLogKeys)},
         nullptr},
        {"a capacity that is text",
         [](Rig &rig) {
             // Text is not converted, so "12" gives -1. The minimum is missing from this answer
             // and gives -1 as well, where a missing temperature gives null.
             rig.powerLog->set("BatteryQueryForCapacity", {Dictionary{{"fullChargeCapacityMax", "12"}}});
         },
         {{"fullChargeCapacityMax", -1}, {"fullChargeCapacityMin", -1}},
         {},
         nullptr},
        {"a stepper state that is no array",
         [](Rig &rig) {
             rig.powerLog->set("BatteryQueryForUPOStepper",
                               {Dictionary{{"State", Dictionary{}}, {"Metrics", Array{}}}});
         },
         {{"upoStepper", Dictionary{{"state", Value()}, {"metrics", Array{}}}}},
         {},
         "[ERROR] BatteryQueryForUPOStepper returned nil or unexpected class for state array"},
        {"a stepper time stamp that does not format",
         [](Rig &rig) {
             // The number 5 is no Date, so the time stamp is taken out of its entry. The entry
             // stays, as an empty dictionary.
             rig.powerLog->set(
                 "BatteryQueryForUPOStepper",
                 {Dictionary{{"State", Array{}}, {"Metrics", Array{Dictionary{{"BatteryShutdownTimestamp", 5}}}}}});
         },
         {{"upoStepper", Dictionary{{"state", Array{}}, {"metrics", Array{Dictionary{}}}}}},
         {},
         nullptr},
        {"an empty config list",
         [](Rig &rig) {
             // The ready flag is passed on as it came, 0 and not false, even though there is no
             // config to go with it.
             rig.powerLog->set("BatteryQueryForConfig", {Dictionary{{"dataReady", 0}, {"BatteryConfig", Array{}}}});
         },
         {{"batteryConfig", Value()}, {"batteryConfigDataReady", 0}},
         {},
         "[ERROR] BatteryQueryForConfig returned nil, unexpected class, or zero count for config array"},
        {"a config that stays unwritable",
         [](Rig &rig) {
             // Encoding turns bytes into text but leaves a Date alone, so the config cannot be
             // written even afterwards and is replaced by null. The ready flag is null because the
             // answer has none.
             rig.powerLog->set("BatteryQueryForConfig",
                               {Dictionary{{"BatteryConfig", Array{Dictionary{{"at", kNoon}}}}}});
         },
         {{"batteryConfig", Value()}, {"batteryConfigDataReady", Value()}},
         {},
         "Battery config is still not serializable, omitting."},
        {"no temperature answer",
         [](Rig &rig) { rig.powerLog->set("BatteryQueryForTemperature", {}); },
         {{"fullChargeCapacityMax", 2900}},
         {"temperatureMax", "temperatureMin", "temperatureAvg"},
         "[ERROR] BatteryQueryForTemperature returned nil"},
        {"no shutdown answer",
         [](Rig &rig) { rig.powerLog->set("BatteryQueryForShutdownData", {}); },
         {{"shutdownLog", Array{}}},
         {},
         "[ERROR] BatteryQueryForShutdownData returned nil"},
        {"8 bytes of cell disconnects",
         [](Rig &rig) {
             rig.write("registry", R"({"entries": [{"name": "QuentaSmartBattery", "properties":
                 {"BatteryCellDisconnectCount": {"$hex": "02 00 00 00 00 00 00 00 ff"}}}]})");
         },
         {{"batteryCellDisconnectCount", 2}},
         {},
         nullptr},
        {"a cell-disconnect count with the sign bit",
         [](Rig &rig) {
             // The highest byte comes last, so this is 0x8000000000000000, the most negative
             // 64-bit value. A negative count is left out.
             rig.write("registry", R"({"entries": [{"name": "QuentaSmartBattery", "properties":
                 {"BatteryCellDisconnectCount": {"$hex": "00 00 00 00 00 00 00 80"}}}]})");
         },
         {},
         {"batteryCellDisconnectCount"},
         nullptr},
        {"an empty cell-disconnect count",
         [](Rig &rig) {
             // No byte is copied over the starting value, which stays -1 and is therefore left
             // out.
             rig.write("registry", R"({"entries": [{"name": "QuentaSmartBattery", "properties":
                 {"BatteryCellDisconnectCount": {"$data": ""}}}]})");
         },
         {},
         {"batteryCellDisconnectCount"},
         nullptr},
        {"no internal power source",
         [](Rig &rig) { rig.power->setPowerSources(power::kPowerSourceInternal, Array{}); },
         {{"serviceBatteryWarning", -1}, {"serviceBatteryFlags", -1}, {"maximumCapacityPercent", -1}},
         {},
         "Power-source query failed, cannot gather power source information in ComponentBatteryInternalBase"},
        {"a check token refused",
         [](Rig &rig) { rig.notify->setRegisterStatus(notify::kStatusFailed); },
         {{"perfMitigationState", 0}},
         {},
         "notice_register_check failed in ComponentBatteryInternalBase: 1000000"},
        {"a state that cannot be read",
         [](Rig &rig) { rig.notify->setGetStateStatus(notify::kStatusInvalidToken); },
         {{"perfMitigationState", 0}},
         {},
         "notice_get_state failed in ComponentBatteryInternalBase: 2"},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.write("registry", kRegistry);
        answerPowerLog(rig);
        c.arrange(rig);
        log::CaptureSink capture;
        const Dictionary attributes = report(reporter());
        for (const auto &[key, value] : c.expected) {
            ASSERT_TRUE(attributes.count(key)) << c.what << ": " << key;
            EXPECT_EQ(attributes.at(key), value) << c.what << ": " << key << " " << attributes.at(key).description();
        }
        for (const auto &key : c.missing) {
            EXPECT_FALSE(attributes.count(key)) << c.what << ": " << key;
        }
        if (c.line) {
            EXPECT_TRUE(capture.contains(c.line)) << c.what;
        }
    }
}

// The count fills a 64-bit value that starts with every byte 0xFF, so an answer shorter than 8
// bytes keeps a negative value and is left out.
TEST(BatteryInternal, CellDisconnectCountIsReadOverAllOnes) {
    const struct {
        const char *property; // the registry property's JSON, or none
        // Absent when the count must be withheld. The single byte 05 gives 0xFFFFFFFFFFFFFF05,
        // which is -251, whereas eight zero bytes give a valid 0.
        std::optional<int64_t> count;
    } cases[] = {
        {R"({"$hex": "02 00 00 00 00 00 00 00"})", 2},
        {R"({"$hex": "02 00 00 00 00 00 00 00 ff"})", 2}, // the first 8 bytes
        {R"({"$hex": "ff ff ff ff ff ff ff 7f"})", INT64_MAX},
        {R"({"$hex": "00 00 00 00 00 00 00 00"})", 0},
        {R"({"$hex": "02 00 00 00"})", std::nullopt}, // 0xFFFFFFFF00000002
        {R"({"$hex": "02 00 00 00 00 00 00"})", std::nullopt},
        {R"({"$hex": "05"})", std::nullopt},
        {R"({"$data": ""})", std::nullopt}, // all ones: -1
        {R"({"$hex": "00 00 00 00 00 00 00 80"})", std::nullopt},
        {"7", 7}, // a registry number reads as its 8 bytes
        {nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
        Rig rig;
        const std::string properties =
            c.property ? std::string(R"({"BatteryCellDisconnectCount": )") + c.property + "}" : "{}";
        rig.write("registry", R"({"entries": [{"name": "QuentaSmartBattery", "properties": )" + properties + "}]}");
        const auto count = reporter()->batteryCellDisconnectCount();
        const char *what = c.property ? c.property : "(none)";
        // Stops on a mismatch, which keeps the dereference of c.count below from reaching an empty
        // optional.
        ASSERT_EQ(count.has_value(), c.count.has_value()) << what;
        if (count) {
            EXPECT_EQ(*count, Value(*c.count)) << what;
        }
    }
}

TEST(BatteryInternal, ASilentPowerLogQueryCostsOnlyItsOwnKeys) {
    Rig rig;
    rig.write("registry", kRegistry);
    answerPowerLog(rig);
    rig.powerLog->set("BatteryQueryForTemperature", {Dictionary{{"TemperatureMax", 1}}, 0ms, true});
    // The list in this answer is empty too, so the later check shows that the key is present after
    // a timeout, unlike the temperature keys.
    rig.powerLog->set("BatteryQueryForShutdownData", {Dictionary{{"BatteryShutdownData", Array{}}}, 0ms, true});
    log::CaptureSink capture;
    Dictionary attributes;
    {
        // The wait of 100 ms is the 0.1 s named in the log line below, so changing one means
        // changing the other.
        auto battery = reporter(100ms);
        attributes = report(battery);
    } // released while two of its tasks still wait
    EXPECT_FALSE(attributes.count("temperatureMax"));
    EXPECT_EQ(attributes.at("shutdownLog"), Value(Array{}));
    EXPECT_EQ(attributes.at("fullChargeCapacityMax"), Value(2900));
    EXPECT_TRUE(attributes.count("upoStepper"));
    EXPECT_TRUE(capture.contains("Power-log queries did not all answer within 0.1 s"));
    // The silent ones return now; their late results go nowhere.
    const Dictionary before = attributes;
    rig.powerLog->releaseSilent();
    // Five returns are the three prompt queries and the two just released.
    ASSERT_TRUE(rig.powerLog->waitReturned(5, 5s));
    // A query that has returned still leaves its task to handle the result. The pause gives a
    // stray write time to happen before the comparison.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(attributes, before);
}

TEST(BatteryInternal, ALatePowerLogAnswerStillFitsTheWait) {
    Rig rig;
    rig.write("registry", kRegistry);
    answerPowerLog(rig);
    // The delay of 100 ms is twice kShortWait, so the answer would be missed if the power-log
    // queries went by the first wait in place of the second.
    rig.powerLog->set("BatteryQueryForTemperature", {Dictionary{{"TemperatureMax", 1}}, 100ms});
    const Dictionary attributes = report(reporter(5s));
    EXPECT_EQ(attributes.at("temperatureMax"), Value(1));
}

TEST(ShutdownLog, RecordsFromTheAnsweredEntries) {
    // RaTable_1 to RaTable_15 fill the 15 slots and DLOG_0 to DLOG_19 the 20 samples, so the keys
    // here hit both ends. RaTable_16 lies past the end and its 9 must appear nowhere. A reboot
    // value of 2 counts as true.
    const Dictionary full{{"BatteryShutdownTimestamp", kNoon},
                          {"UISOC", 40},
                          {"Temperature", 25.5},
                          {"RaTable_1", 7},
                          {"RaTable_15", 8},
                          {"RaTable_16", 9},
                          {"DLOG_0", -100},
                          {"DLOG_19", -120},
                          {"UpoReboot", 2},
                          {"RSS", 12}};
    Dictionary fullRecord = shutdownRecord(
        "2024-03-01T12:00:00+00:00",
        {{"previousUIPercent", 40}, {"temperature", 25.5}, {"steadyStateResistance", 12}, {"upoReboot", true}});
    // RaTable_1 lands in slot 0, one lower than its number, whereas DLOG_0 keeps its number.
    fullRecord["rawRaData"].array()->front() = 7;
    fullRecord["rawRaData"].array()->back() = 8;
    fullRecord["averageCurrentSamples"].array()->front() = -100;
    fullRecord["averageCurrentSamples"].array()->back() = -120;
    // 61 s after noon, so minutes and seconds both change: 12:01:01.
    const Date later{kNoon.secondsSinceReferenceDate + 61};
    auto list = [](Array entries) { return Dictionary{{"BatteryShutdownData", std::move(entries)}}; };
    auto stamped = [](Value stamp, Dictionary more = {}) {
        more["BatteryShutdownTimestamp"] = std::move(stamp);
        return Value(std::move(more));
    };
    // An entry whose time stamp is missing or does not format gives no record, and neither does
    // one that is no dictionary. The entries around it still count.
    const struct {
        const char *what;
        std::optional<Dictionary> answer;
        Array records;
        const char *line;
    } cases[] = {
        {"three entries, the second without a time stamp",
         list({full, Dictionary{{"UISOC", 1}}, stamped(later)}),
         {fullRecord, shutdownRecord("2024-03-01T12:01:01+00:00")},
         "BatteryQueryForShutdownData: "},
        {"reboots of 0 and of text",
         list({stamped(kNoon, {{"UpoReboot", 0}}), stamped(kNoon, {{"UpoReboot", "1"}})}),
         {shutdownRecord("2024-03-01T12:00:00+00:00", {{"upoReboot", false}}),
          shutdownRecord("2024-03-01T12:00:00+00:00")},
         nullptr},
        {"time stamps that do not format, and entries that are no dictionary",
         list({stamped("2024"), 5, stamped(Date{std::numeric_limits<double>::infinity()})}),
         {},
         nullptr},
        {"an empty list", list({}), {}, nullptr},
        {"no list", Dictionary{}, {}, "BatteryShutdownData is empty"},
        {"no answer", std::nullopt, {}, "[ERROR] BatteryQueryForShutdownData returned nil"},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.powerLog->set("BatteryQueryForShutdownData", {c.answer});
        log::CaptureSink capture;
        // Something is in the array beforehand to show that the records are appended and earlier
        // contents stay.
        Array records{Value("kept")};
        size_t formatted = 0;
        // The callback gets each finished record, and what it returns is stored. Returning the
        // record unchanged lets the test compare it directly.
        WQShutdownLog().addShutdownLogToArray(records, [&](Dictionary record) {
            ++formatted;
            return Value(std::move(record));
        });
        Array expected{Value("kept")};
        expected.insert(expected.end(), c.records.begin(), c.records.end());
        EXPECT_EQ(records, expected) << c.what << ": " << Value(records).description();
        EXPECT_EQ(formatted, c.records.size()) << c.what;
        if (c.line) {
            EXPECT_TRUE(capture.contains(c.line)) << c.what;
        }
        // The message belongs to an answer without the list; an empty list is a normal result and
        // must not log it.
        EXPECT_EQ(capture.contains("BatteryShutdownData is empty"), std::string(c.what) == "no list") << c.what;
    }
    EXPECT_EQ(WQShutdownLog::nullableIntegerNumberWithNumber(Value(12.7)), Value(12));
    // Text gives null here, where integerNumberWithNumber of the base gives -1.
    EXPECT_EQ(WQShutdownLog::nullableIntegerNumberWithNumber(Value("12")), Value());
    EXPECT_FALSE(WQShutdownLog::isValidNumber(std::nullopt));
}

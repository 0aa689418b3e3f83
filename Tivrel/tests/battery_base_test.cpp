/*
 * Checks what the base battery reporter puts into its attribute dictionary when the registry, the
 * power-management queries and the device properties are replaced by the fakes of a Rig. A test
 * builds the Rig first, writes registry JSON and query answers into it, then makes a reporter and
 * lets populateAttributes fill a dictionary. A null value and an absent key count as different
 * results, so the tables state them separately. Log lines are read from a CaptureSink that has to
 * exist before the report runs.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "ComponentBatteryInternalBase.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "report_rig.h"

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::Delivery;
using platform::testing::FakePowerManagement;
using tivrel::testing::Rig;

namespace {

// The limit a reporter sets on the wait for its queries. Silent and held answers use it up, so a
// larger value slows these tests, while one too small would let prompt answers miss it.
constexpr auto kShortWait = 100ms;

// The battery's registry nodes, each given as the JSON of its properties (empty: no node).
std::string batteryNodes(const std::string &powerSource, const std::string &charger = R"({})",
                         const std::string &pmu = R"({"BrakelPMUBootErrorClear": 0, "BrakelPMUBootUPOCounter": 4})",
                         bool smc = true) {
    std::string entries;
    // The comma goes in front of an entry once there is text before it, so leaving out the first
    // node still gives valid JSON.
    auto add = [&](const std::string &entry) { entries += (entries.empty() ? "" : ",") + entry; };
    if (!powerSource.empty()) {
        add(R"({"name": "battery", "class": "QuentaPMPowerSource", "superclasses": ["BrakelPMPowerSource"],
                "properties": )" +
            powerSource + "}");
    }
    if (!charger.empty()) {
        add(R"({"name": "charger", "class": "BrakelPlatformDevice", "properties": )" + charger + "}");
    }
    if (!pmu.empty()) {
        add(R"({"name": "pmu", "class": "QuentaPMU", "properties": )" + pmu + "}");
    }
    if (smc) {
        add(R"({"name": "smc", "class": "QuentaSMC"})");
    }
    return R"({"entries": [)" + entries + "]}";
}

// The two serial numbers differ so that a test can tell which one wins, here "Serial". The
// capacities sit at two levels, 2950 at the top and 2900 under BatteryData, and end up in
// different keys. The bytes come out as Base64: 01 02 03 becomes "AQID" and ff 00 becomes "/wA=".
constexpr const char *kPowerSource = R"({
  "Serial": "F5D1234", "BatterySerialNumber": "other", "NominalChargeCapacity": 2950,
  "BatteryData": {"MaxCapacity": 2900, "CycleCount": 212, "DesignCapacity": 3100, "Voltage": 4000,
                  "LifetimeData": {"Raw": {"$hex": "01 02 03"}}, "RaTableRaw": {"$hex": "ff 00"}},
  "InductiveChargingParameters": {"coil": 1}
})";

std::shared_ptr<ComponentBatteryInternalBase> reporter() {
    return std::make_shared<ComponentBatteryInternalBase>(kShortWait);
}

FakePowerManagement::Query answer(Dictionary answer) { return {power::kSuccess, std::move(answer)}; }

// Types 0, 1 and 2 are reported as wired, wireless and discharging. Every map carries its own type
// number as "bins", so two maps that swapped places would show up in a comparison.
void answerAllQueries(Rig &rig) {
    rig.power->setCycleCountData(answer({{"batteryCycleCountData", Dictionary{{"counts", Array{1, 2}}}}}));
    for (int type = 0; type < 3; ++type) {
        rig.power->setHeatMap(type, answer({{"batteryHeatMapData", Dictionary{{"bins", type}}}}));
    }
}

} // namespace

TEST(BatteryInternalBase, ReadsTheNodesQueriesAndDeviceProperties) {
    Rig rig;
    // The factory id is cut at its first zero byte: 41 42 43 followed by five zeros is reported as
    // "ABC".
    rig.write("registry", batteryNodes(kPowerSource, R"({"battery-factory-id": {"$hex": "41 42 43 00 00 00 00 00"}})"));
    // The level goes in as the number 87 and is expected back as the text "87", while the two
    // flags stay booleans.
    rig.setDevice(
        {{"BatteryIsCharging", true}, {"BatteryCurrentCapacity", 87}, {"ExternalPowerSourceConnected", false}});
    answerAllQueries(rig);
    auto battery = reporter();
    EXPECT_TRUE(battery->isPresent());
    Dictionary attributes;
    battery->populateAttributes(attributes);
    const Dictionary expected{
        {"serialNumber", "F5D1234"},
        {"nominalChargeCapacity", 2950},
        {"fullChargeCapacity", 2900},
        {"cycleCount", 212},
        {"designCapacity", 3100},
        {"lifetimeDataRaw", "AQID"},
        {"rawRaData", "/wA="},
        {"cycleCountHistory", Dictionary{{"counts", Array{1, 2}}}},
        {"heatMap", Dictionary{{"wired", Dictionary{{"bins", 0}}},
                               {"wireless", Dictionary{{"bins", 1}}},
                               {"discharging", Dictionary{{"bins", 2}}}}},
        {"inductiveChargingParameters", Dictionary{{"coil", 1}}},
        {"isBatteryCharging", true},
        {"currentBatteryLevel", "87"},
        {"isExternalPowerConnected", false},
        {"upoCount", 4},
        {"fbsn", "ABC"},
    };
    EXPECT_EQ(Value(attributes).description(), Value(expected).description());
    EXPECT_EQ(attributes, expected);
}

TEST(BatteryInternalBase, NodesAndPropertiesThatAreMissingOrOdd) {
    // The factory id cases pin down when it becomes null: no zero byte to end it, a byte above
    // 0x7F (41 C3 A9 00 is refused although it is valid UTF-8), or a value that is text. A zero in
    // first place is accepted and gives an empty string.
    const struct {
        const char *what;
        std::string registry;
        // A null Value here still requires the key to be there; a key that must be absent belongs
        // in the next list.
        Dictionary expected; // these keys, with these values
        std::vector<std::string> missing;
        // Follows from the serial number: the six characters of "B-7755" count as a battery, but
        // the three of "ABC" do not, although that serial is still reported.
        bool present;
    } cases[] = {
        {"no power-source node",
         batteryNodes("", "", ""),
         {{"serialNumber", Value()},
          {"lifetimeDataRaw", ""},
          {"rawRaData", ""},
          {"upoCount", Value()},
          {"fbsn", Value()}},
         {"nominalChargeCapacity", "fullChargeCapacity", "cycleCount", "designCapacity", "inductiveChargingParameters"},
         false},
        {"\"Serial\" a number",
         batteryNodes(R"({"Serial": 5, "BatterySerialNumber": "B-7755"})"),
         {{"serialNumber", "B-7755"}, {"lifetimeDataRaw", ""}},
         {"nominalChargeCapacity", "fullChargeCapacity"},
         true},
        {"a three-letter serial", batteryNodes(R"({"Serial": "ABC"})"), {{"serialNumber", "ABC"}}, {}, false},
        {"\"Raw\" that is no data",
         batteryNodes(R"({"BatteryData": {"LifetimeData": {"Raw": "AQID"}, "RaTableRaw": 7}})"),
         {{"lifetimeDataRaw", ""}, {"rawRaData", ""}},
         {},
         false},
        {"a factory id without a zero byte",
         batteryNodes("{}", R"({"battery-factory-id": {"$hex": "41 42 43 44"}})"),
         {{"fbsn", Value()}},
         {},
         false},
        {"a factory id with a byte above 0x7F",
         batteryNodes("{}", R"({"battery-factory-id": {"$hex": "41 C3 A9 00"}})"),
         {{"fbsn", Value()}},
         {},
         false},
        {"a factory id that is text",
         batteryNodes("{}", R"({"battery-factory-id": "ABC"})"),
         {{"fbsn", Value()}},
         {},
         false},
        {"an empty factory id up to its zero",
         batteryNodes("{}", R"({"battery-factory-id": {"$hex": "00 41"}})"),
         {{"fbsn", ""}},
         {},
         false},
        // The charger's second description, when there is no first.
        {"the SMC's charger",
         R"({"entries": [{"name": "smc-charger", "class": "QuentaSMCInterface",
                          "properties": {"battery-factory-id": {"$hex": "5a 00"}}}]})",
         {{"fbsn", "Z"}},
         {},
         false},
        // The extra property is read on its own: a value that is no dictionary is removed.
        {"inductive parameters that are no dictionary",
         batteryNodes(R"({"InductiveChargingParameters": [1]})"),
         {},
         {"inductiveChargingParameters"},
         false},
    };
    for (const auto &c : cases) {
        // The serial number is kept across reporters, yet the cases expect different ones, so each
        // case needs its own Rig rather than one shared by the loop.
        Rig rig;
        rig.write("registry", c.registry);
        answerAllQueries(rig);
        auto battery = reporter();
        Dictionary attributes;
        battery->populateAttributes(attributes);
        for (const auto &[key, value] : c.expected) {
            ASSERT_TRUE(attributes.count(key)) << c.what << ": " << key;
            EXPECT_EQ(attributes.at(key), value) << c.what << ": " << key;
        }
        for (const auto &key : c.missing) {
            EXPECT_FALSE(attributes.count(key)) << c.what << ": " << key;
        }
        EXPECT_EQ(battery->isPresent(), c.present) << c.what;
    }
}

TEST(BatteryInternalBase, TheSerialNumberIsReadOnceAndKeptEvenWhenThereWasNone) {
    Rig rig;
    rig.write("registry", batteryNodes(""));
    // This first reporter is gone at the end of the statement, so the null it found must be kept
    // somewhere that outlives it for the later checks to hold.
    EXPECT_EQ(reporter()->serialNumber(), Value());
    // A power source appears later in the process: every reporter keeps the first answer.
    registry::ServiceDescription source;
    source.name = "battery";
    source.className = "BrakelPMPowerSource";
    source.properties = {{"Serial", "LATE-0001"}};
    // The order matters: registered before the first read, this node would supply "LATE-0001" as
    // the serial.
    auto registration = registry::registerService(source);
    auto battery = reporter();
    EXPECT_EQ(battery->serialNumber(), Value());
    // Presence goes by the kept serial number and not by the node, which is registered at this
    // point.
    EXPECT_FALSE(battery->isPresent());
    EXPECT_TRUE(battery->getGasGaugeData()); // the node itself is read afresh
}

TEST(BatteryInternalBase, QueriesThatFailTimeOutOrAnswerBadlyLeaveTheirKeysOut) {
    struct Case {
        const char *what;
        std::optional<FakePowerManagement::Query> cycles;
        std::optional<FakePowerManagement::Query> wireless;
        std::optional<Value> history; // absent: no "cycleCountHistory"
        std::vector<std::string> maps;
        const char *line;
    };
    // The same good data is used for a success, an error status and a silent query. The success
    // yields "AQID"; in the other two the data must be ignored.
    const Dictionary dataInside{{"batteryCycleCountData", Dictionary{{"raw", Data{0x01, 0x02, 0x03}}}}};
    // Bytes are treated differently by the two queries: in cycle-count data they are encoded and
    // the key stays, in a heat map they make that map drop out. A Date cannot be encoded, so the
    // cycle count becomes null, while an answer of the wrong kind leaves the key out.
    const Case cases[] = {
        {"a silent wireless map",
         std::nullopt,
         FakePowerManagement::Query{power::kSuccess, {}, Delivery::Silent},
         Dictionary{{"counts", 1}},
         {"discharging", "wired"},
         "BrakelPM heat map query timed out for: wireless"},
        {"bytes in the cycle-count data",
         answer(dataInside),
         std::nullopt,
         Dictionary{{"raw", "AQID"}},
         {"discharging", "wired", "wireless"},
         "Encoding raw data object"},
        {"a cycle count that cannot be written",
         answer({{"batteryCycleCountData", Dictionary{{"at", Date{0}}}}}),
         std::nullopt,
         Value(),
         {"discharging", "wired", "wireless"},
         "Could not serialize cycle count data"},
        {"a cycle count of the wrong kind",
         answer({{"batteryCycleCountData", Array{}}}),
         std::nullopt,
         std::nullopt,
         {"discharging", "wired", "wireless"},
         "Cycle count data not found or not in the right format"},
        {"a cycle-count error",
         FakePowerManagement::Query{static_cast<power::Status>(0xE00002BC), dataInside},
         std::nullopt,
         std::nullopt,
         {"discharging", "wired", "wireless"},
         "Fetching cycle count data resulted in error: 0xe00002bc"},
        {"a silent cycle count",
         FakePowerManagement::Query{power::kSuccess, dataInside, Delivery::Silent},
         std::nullopt,
         std::nullopt,
         {"discharging", "wired", "wireless"},
         "BrakelPM cycle count history query timed out"},
        {"a heat-map error",
         std::nullopt,
         FakePowerManagement::Query{5, {{"batteryHeatMapData", Dictionary{}}}},
         Dictionary{{"counts", 1}},
         {"discharging", "wired"},
         "Fetching heat map resulted in error [wireless]: 0x5"},
        {"a heat map with bytes",
         std::nullopt,
         answer({{"batteryHeatMapData", Dictionary{{"b", Data{1}}}}}),
         Dictionary{{"counts", 1}},
         {"discharging", "wired"},
         "Could not serialize heat map [wireless]"},
        {"a heat map missing",
         std::nullopt,
         answer({}),
         Dictionary{{"counts", 1}},
         {"discharging", "wired"},
         "Heat map not found [wireless]."},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.write("registry", batteryNodes(kPowerSource));
        rig.power->setCycleCountData(c.cycles.value_or(answer({{"batteryCycleCountData", Dictionary{{"counts", 1}}}})));
        for (int type = 0; type < 3; ++type) {
            rig.power->setHeatMap(type, answer({{"batteryHeatMapData", Dictionary{{"bins", type}}}}));
        }
        // Has to come after the loop above, which sets an ordinary answer for the wireless type as
        // well.
        if (c.wireless) {
            rig.power->setHeatMap(power::kHeatMapWireless, *c.wireless);
        }
        log::CaptureSink capture;
        Dictionary attributes;
        reporter()->populateAttributes(attributes);
        if (c.history) {
            ASSERT_TRUE(attributes.count("cycleCountHistory")) << c.what;
            EXPECT_EQ(attributes.at("cycleCountHistory"), *c.history) << c.what;
        } else {
            EXPECT_FALSE(attributes.count("cycleCountHistory")) << c.what;
        }
        std::vector<std::string> maps;
        // The "heatMap" key is expected even when a map failed, since one bad map costs its own
        // entry and not the others.
        for (const auto &[name, map] : *attributes.at("heatMap").dictionary()) {
            maps.push_back(name);
            EXPECT_TRUE(json::isJSONRepresentable(map));
        }
        EXPECT_EQ(maps, c.maps) << c.what;
        EXPECT_TRUE(capture.contains(c.line)) << c.what;
    }
}

TEST(BatteryInternalBase, WithoutTheSMCNeitherQueryRuns) {
    Rig rig;
    rig.write("registry", batteryNodes(kPowerSource, "{}", "{}", false));
    answerAllQueries(rig);
    log::CaptureSink capture;
    Dictionary attributes;
    reporter()->populateAttributes(attributes);
    EXPECT_FALSE(attributes.count("cycleCountHistory"));
    EXPECT_FALSE(attributes.count("heatMap"));
    // Shows that the queries were not started at all; a missing key alone would not prove it, as a
    // failed cycle-count query leaves its key out too.
    EXPECT_EQ(rig.power->queriesStarted(), 0u);
    EXPECT_TRUE(capture.contains(log::Level::Default, "SMC not found, skipping heat map and cycle count history."));
}

TEST(BatteryInternalBase, ACompletionAfterItsWaitIsIgnoredEvenOnceTheReporterIsGone) {
    Rig rig;
    rig.write("registry", batteryNodes(kPowerSource));
    answerAllQueries(rig);
    // Held completions stay back until deliverHeld is called, so both waits run out during the
    // report. The wireless and discharging maps still answer normally.
    rig.power->setCycleCountData(
        {power::kSuccess, {{"batteryCycleCountData", Dictionary{{"late", 1}}}}, Delivery::Held});
    rig.power->setHeatMap(power::kHeatMapWired,
                          {power::kSuccess, {{"batteryHeatMapData", Dictionary{}}}, Delivery::Held});
    Dictionary attributes;
    {
        // The block destroys the reporter before the completions run, so these must not depend on
        // it being alive.
        auto battery = reporter();
        battery->populateAttributes(attributes);
    }
    EXPECT_FALSE(attributes.count("cycleCountHistory"));
    EXPECT_FALSE(attributes.at("heatMap").find("wired"));
    const Dictionary before = attributes;
    const size_t completed = rig.power->deliveries().completed();
    EXPECT_EQ(rig.power->deliveries().deliverHeld(), 2u);
    // Without this wait the comparison could run before the late completions had a chance to
    // change anything.
    ASSERT_TRUE(rig.power->deliveries().waitCompleted(completed + 2));
    EXPECT_EQ(attributes, before);
}

TEST(BatteryInternalBase, NumberAndTextHelpers) {
    // Fractions are cut towards zero (-3.9 gives -3), true counts as 1, and text, an array or an
    // absent value gives -1. Text is refused even when it reads as a number, as "12" does.
    const struct {
        std::optional<Value> in;
        Value out;
    } integers[] = {{Value("12"), Value(-1)}, {Value(12.7), Value(12)},  {Value(-3.9), Value(-3)},
                    {Value(true), Value(1)},  {std::nullopt, Value(-1)}, {Value(Array{}), Value(-1)}};
    for (const auto &c : integers) {
        EXPECT_EQ(ComponentBatteryInternalBase::integerNumberWithNumber(c.in), c.out)
            << (c.in ? c.in->description() : "(absent)");
    }
    // Items are cut down to 16 bits: 70000 - 65536 = 4464. An item without digits gives 0, and the
    // 20-digit one gives -1, which is what the low 16 bits of the largest 64-bit integer amount
    // to.
    EXPECT_EQ(ComponentBatteryInternalBase::_stringToSInt16Array("1, 70000,-3,x,99999999999999999999", ","),
              (Array{1, 4464, -3, 0, -1}));
    // Empty text counts as one empty item, so the result holds a single 0 and is not an empty
    // array.
    EXPECT_EQ(ComponentBatteryInternalBase::_stringToSInt16Array("", ";"), Array{0});
    // The encoding has to go down through both arrays and dictionaries: the byte FF becomes
    // "/w==", empty data becomes an empty string, and numbers and text pass through unchanged.
    const Value nested(Dictionary{{"a", Array{Data{0xFF}, 2, Dictionary{{"b", Data{}}}}}, {"c", "text"}});
    EXPECT_EQ(ComponentBatteryInternalBase::_encodeDataInObject(nested),
              Value(Dictionary{{"a", Array{"/w==", 2, Dictionary{{"b", ""}}}}, {"c", "text"}}));
}

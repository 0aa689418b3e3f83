/*
 * Runs the display, multi-touch and ComponentBryn reporters against scripted hardware and compares
 * what they report and log. The tests are mostly tables: a row describes a device, a fresh fixture
 * or fake is built from it, and the reporter's presence, attributes and log lines are compared
 * with the row. The helpers at the top write the registry text for a fake EEPROM driver whose two
 * regions feed the BIM records. The reporters take no arguments and find the fixtures through
 * shared platform state, so a fixture has to be in place before its reporter is asked.
 */
#include <gtest/gtest.h>

#include "DisplayReporters.h"
#include "platform/log.h"
#include "platform/testing/fake_multitouch.h"
#include "platform/testing/fixture_root.h"
#include "reporter_run.h"

using namespace platform;
using namespace tivrel::testing;
namespace pt = platform::testing;

namespace {

// A record as the layout gives it: version 2, header 0x11, timestamp 0x0102030405060708, scores
// (0x10, 0x20, 0x30), (0x100, 0x200, 0x300), (0x1000, 0x2000, 0xFFFF), crc 0xDEADBEEF.
constexpr const char *kRecord = "02 11 08 07 06 05 04 03 02 01 10 00 20 00 30 00 00 01 00 02 00 03 "
                                "00 10 00 20 FF FF EF BE AD DE";

// Builds the dictionary that a parsed kRecord should equal. The parameters are the fields that a
// truncated record changes: cut to 20 bytes, it loses the third median score, the maximum scores
// and the crc, while everything before them stays the same.
Dictionary record(Array medianScores = {Value(0x100), Value(0x200), Value(0x300)},
                  Array maxScores = {Value(0x1000), Value(0x2000), Value(0xFFFF)}, int64_t crc = 0xDEADBEEF) {
    // Multi-byte fields are little-endian in the bytes: 08 07 06 05 04 03 02 01 reads as
    // 0x0102030405060708, and EF BE AD DE as 0xDEADBEEF. The crc is passed as int64_t because that
    // value does not fit a signed 32-bit integer.
    return {{"version", Value(2)},
            {"header", Value(0x11)},
            {"timestamp", Value(int64_t{0x0102030405060708})},
            {"scoreMin", Array{Value(0x10), Value(0x20), Value(0x30)}},
            {"scoreMed", std::move(medianScores)},
            {"scoreMax", std::move(maxScores)},
            {"crc", Value(crc)}};
}

// The EEPROM driver answering sizes (method 2) and reads (method 1) for regions 0 and 1.
std::string eeprom(const std::string &methods, const std::string &open = "") {
    // The open text is spliced in directly before the methods key, so a non-empty value must be a
    // complete member with its trailing comma, as in the openStatus row.
    return deviceTree({}, R"({"name": "eeprom", "class": "QuentaEmbeddedTouchEEPROMDriver", "userClients": {"0": {)" +
                              open + R"("methods": {)" + methods + "}}}}");
}

// Scripts the size answer for region n. A byte takes two hex digits and a space, except that the
// last has no space, so kRecord's 95 characters give (95 + 1) / 3 = 32 bytes. Extra or trailing
// spaces would make the size wrong.
std::string region(int n, const std::string &bytes) {
    const size_t size = (bytes.size() + 1) / 3;
    return "{\"scalarInput\": [" + std::to_string(n) + "], \"scalarOutput\": [" + std::to_string(size) + "]}";
}

// Scripts the read answer for region n. Size and read are separate answers, so a row can make them
// disagree or leave one out.
std::string read(int n, const std::string &bytes) {
    return "{\"scalarInput\": [" + std::to_string(n) + "], \"structOutput\": {\"$hex\": \"" + bytes + "\"}}";
}

// The normal script, in which both regions give a size that matches their bytes. Rows that test a
// driver failure spell out the method lists by hand instead.
std::string regions(const std::string &zero, const std::string &one) {
    return "\"2\": [" + region(0, zero) + "," + region(1, one) + "], \"1\": [" + read(0, zero) + "," + read(1, one) +
           "]";
}

// Swaps the two digits of the version byte and keeps the space after them, so the record's length
// does not change. The replacement must be exactly two hex digits.
std::string withFirstByte(const char *first) { return std::string(first) + std::string(kRecord).substr(2); }

} // namespace

// Names have to match whole: "lcd" and "edp" count as a panel, but the near misses "lcd0", "ed"
// and "BrakelDP" do not.
TEST(DisplayReporters, PresentWithTheServiceOrAnEntry) {
    const struct {
        std::string registry;
        bool present;
    } cases[] = {
        {deviceTree({}, R"({"name": "BrakelDPDevice"})"), true},
        {deviceTree({"lcd"}), true},
        {deviceTree({"edp"}), true},
        {deviceTree({"lcd0", "ed", "BrakelDP"}), false},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", c.registry);
        // The sink must exist before isPresent runs, because the error is logged during that call.
        // It is expected exactly when the answer is no.
        log::CaptureSink capture;
        EXPECT_EQ(ComponentDisplay().isPresent(), c.present) << c.registry;
        EXPECT_EQ(capture.contains(log::Level::Error, "LCD NOT found."), !c.present);
    }
}

// A mode array is read as two pairs whose products are the canvas dimensions: 375 * 2 = 750 and
// 667 * 2 = 1334. The last canvas decides, so the same two sizes in the other order are not
// zoomed. A standard array of three numbers, or a string among the zoomed numbers, gives false
// even though the canvas would match.
TEST(DisplayReporters, ZoomedWhenTheLastCanvasIsTheZoomedSize) {
    auto modes = [](Array standard, Array zoomed) {
        return Dictionary{{"pKiAhcU3nRsm0IJvBPqg4w", Dictionary{{"default", standard}, {"zoomed", zoomed}}}};
    };
    const Array four{Value(375), Value(2), Value(667), Value(2)};
    // In the last two rows 0.1 as a float widens to about 0.10000000149011612, and ten times that
    // in double precision is 1.0000000149011612. A canvas of 1 therefore fails and the longer
    // number matches; multiplying in float would round back to 1.
    const struct {
        Dictionary properties;
        const char *display; // null: none
        bool zoomed;
    } cases[] = {
        {modes(four, four), R"([[1, 1], [750, 1334]])", true},
        {modes(four, four), R"([[750, 1334], [1, 1]])", false},
        {modes({Value(1), Value(2), Value(3)}, four), R"([[750, 1334]])", false},
        {modes(four, {Value(375), Value(2), Value(667), Value("2")}), R"([[750, 1334]])", false},
        {modes(four, four), R"([])", false},
        {modes(four, four), nullptr, false},
        {{}, R"([[750, 1334]])", false},
        // The zoomed numbers are 32-bit floats: 0.1 is not 0.1 once widened.
        {modes(four, {Value(0.1), Value(10), Value(1), Value(1)}), R"([[1, 1]])", false},
        {modes(four, {Value(0.1), Value(10), Value(1), Value(1)}), R"([[1.0000000149011612, 1]])", true},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        // A null display writes no file at all, which is a different case from a display whose
        // canvas list is empty.
        if (c.display) {
            root.write("display", std::string(R"({"mainDisplay": "d", "frameBuffers": {"d": {"canvasSizes": )") +
                                      c.display + "}}}");
        }
        // The properties are set after the fixture write because a write resets them.
        setDevice(c.properties);
        EXPECT_EQ(ComponentDisplay().zoomed(), c.zoomed) << (c.display ? c.display : "no display");
    }
}

// A serial is accepted as raw data made of ASCII bytes: one 0x80 rejects the whole value, and a
// string property is refused even with the right text. A rejected or missing serial keeps its key
// with a null value.
TEST(DisplayReporters, PanelSerialIsASCIIBytes) {
    const struct {
        std::optional<Value> property;
        Value serial;
    } cases[] = {
        {Value(Data{'P', 'N', '1'}), Value("PN1")},
        {Value(Data{'P', 0x80}), Value()},
        {Value("PN1"), Value()},
        {std::nullopt, Value()},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        setDevice(c.property ? Dictionary{{"ZIJGL6rYEi1uL6uUaPWGqw", *c.property}} : Dictionary{});
        Dictionary attributes;
        ComponentDisplay().populateAttributes(attributes);
        // The whole dictionary is compared, so this also shows that no BIM key appears when the
        // fixture has no EEPROM driver.
        EXPECT_EQ(attributes, (Dictionary{{"isZoomed", Value(false)}, {"serialNumber", c.serial}}));
    }
}

// Region 0 becomes BIM1 and region 1 becomes BIM2, and each can fail alone, leaving null beside
// the good record. When neither gives a record the result is nullopt, not a dictionary of two
// nulls.
TEST(DisplayReporters, BIMRecordsFromTheTwoRegions) {
    const std::string invalidVersion = withFirstByte("FF");
    // Ten bytes take 29 characters, so substr(29) resumes at the space before the eleventh byte,
    // where the scores begin. The version stays valid, which leaves the all-FF timestamp as the
    // reason for refusal.
    const std::string invalidTime = "02 11 FF FF FF FF FF FF FF FF" + std::string(kRecord).substr(29);
    // Twenty bytes take 20 * 3 - 1 = 59 characters. Version, header, timestamp and minimum scores
    // use 16 of them, leaving four bytes for the first two median scores.
    const std::string short20 = std::string(kRecord).substr(0, 20 * 3 - 1);
    const char *invalid = "Invalid BIM data retrieved. This unit likely has not run long enough to have dumped BIM "
                          "data to the EEPROM.";
    // Status codes are decimal in the script and hexadecimal in the log: 3758097084 is 0xE00002BC
    // and 3758097093 is 0xE00002C5. The oversized row still scripts a readable record for region
    // 0, so its null comes from the size alone.
    const struct {
        std::string registry;
        std::optional<Dictionary> bim;
        const char *logged;
        size_t times;
    } cases[] = {
        {eeprom(regions(kRecord, invalidVersion)), Dictionary{{"BIM1", record()}, {"BIM2", Value()}}, invalid, 1},
        {eeprom(regions(invalidTime, kRecord)), Dictionary{{"BIM1", Value()}, {"BIM2", record()}}, invalid, 1},
        {eeprom(regions(invalidVersion, invalidTime)), std::nullopt, invalid, 2},
        // 20 bytes: the rest (from the third median score on) reads as zero.
        {eeprom(regions(short20, invalidVersion)),
         Dictionary{{"BIM1", record({Value(0x100), Value(0x200), Value(0)}, {Value(0), Value(0), Value(0)}, 0)},
                    {"BIM2", Value()}},
         invalid, 1},
        {eeprom(R"("2": [{"scalarInput": [0], "scalarOutput": [0]}, )" + region(1, kRecord) + R"(], "1": [)" +
                read(1, kRecord) + "]"),
         Dictionary{{"BIM1", Value()}, {"BIM2", record()}},
         "The returned regions size was 0. This device likely has TouchEEPROM FACTORY_DATA misconfigured.", 1},
        {eeprom(R"("2": [{"scalarInput": [0], "return": 3758097084, "scalarOutput": [9]}, )" + region(1, kRecord) +
                R"(], "1": [)" + read(1, kRecord) + "]"),
         Dictionary{{"BIM1", Value()}, {"BIM2", record()}},
         "BrakelConnectCallMethod() failed for get size with 0xe00002bc. size returned is 9 \n", 1},
        {eeprom("\"2\": [" + region(0, kRecord) + "," + region(1, kRecord) + R"(], "1": [{"scalarInput": [0], )" +
                R"("return": 5}, )" + read(1, kRecord) + "]"),
         Dictionary{{"BIM1", Value()}, {"BIM2", record()}},
         "BrakelConnectCallMethod() to read data failed with 0x00000005", 1},
        // A size past 1 MiB is refused, never allocated.
        {eeprom(R"("2": [{"scalarInput": [0], "scalarOutput": [2097152]}, )" + region(1, kRecord) + R"(], "1": [)" +
                read(0, kRecord) + "," + read(1, kRecord) + "]"),
         Dictionary{{"BIM1", Value()}, {"BIM2", record()}}, "Failed to malloc 2097152 bytes", 1},
        {eeprom("", R"("openStatus": 3758097093, )"), std::nullopt,
         "Unable to create the driver connect with error E00002C5", 1},
        {deviceTree({}), std::nullopt, "Unable to create the QuentaEmbeddedTouchEEPROMDriver service", 1},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", c.registry);
        log::CaptureSink capture;
        ComponentDisplay display;
        auto bim = display.retrieveBIMData();
        EXPECT_EQ(bim, c.bim) << c.registry;
        // Counted before populateAttributes runs, so that lines logged by that later call cannot
        // change the number.
        EXPECT_EQ(capture.count(c.logged), c.times) << c.registry;
        Dictionary attributes;
        display.populateAttributes(attributes);
        // Without any record the BIM key is left out, unlike serialNumber, which stays with a null
        // value.
        EXPECT_EQ(attributes.count("BIM"), c.bim ? 1u : 0u);
    }
}

// The table above compares one-byte and two-byte fields with plain int values and they are equal,
// so equality does not reveal a number's width. It is checked separately here.
TEST(DisplayReporters, RecordNumbersKeepTheirFieldWidths) {
    // These ten bytes end right after the timestamp. The scores and the crc are therefore filled
    // in as zero, yet must still have the widths of their fields.
    Data bytes = {2, 0x11, 8, 7, 6, 5, 4, 3, 2, 1};
    auto parsed = ComponentDisplay::parseBIMData(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("version").numberWidth(), 1);
    EXPECT_EQ(parsed->at("header").numberWidth(), 1);
    EXPECT_EQ(parsed->at("timestamp").numberWidth(), 8);
    EXPECT_EQ((*parsed->at("scoreMin").array())[2].numberWidth(), 2);
    EXPECT_EQ(parsed->at("crc").numberWidth(), 4);
    EXPECT_EQ(parsed->at("crc"), Value(0));
    EXPECT_FALSE(ComponentDisplay::parseBIMData(std::nullopt));
    // Empty data still gives a record, whereas absent data gives none.
    EXPECT_TRUE(ComponentDisplay::parseBIMData(Data{}));
}

// Separates a missing property, which is no error, from an unreadable or missing registry entry
// and from a missing device, which log two different errors. The attribute is there in every row,
// with null when no count was found.
TEST(DisplayReporters, ResetCountFromTheTouchControllersEntry) {
    const struct {
        const char *registry;
        bool device;
        Value count;
        const char *logged;
    } cases[] = {
        {R"({"entries": [{"name": "mt", "properties": {"ResetCount": {"$int": 3, "$width": 4}}}]})", true, Value(3),
         nullptr},
        {R"({"entries": [{"name": "mt", "properties": {"Other": 1}}]})", true, Value(), nullptr},
        {R"({"entries": [{"name": "mt", "propertiesReadable": false, "properties": {"ResetCount": 3}}]})", true,
         Value(), "Error: BrakelRegistryEntryCreateVXProperties failure for QuentaMultitouchSPI."},
        {R"({"entries": []})", true, Value(),
         "Error: BrakelRegistryEntryCreateVXProperties failure for QuentaMultitouchSPI."},
        {R"({"entries": []})", false, Value(), "Error: Could not create default MTDevice."},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", c.registry);
        multitouch::Description description;
        // Ties the fake device to the fixture entry named "mt"; with an empty entries list this
        // name leads nowhere.
        description.registryEntry = "mt";
        pt::ScopedFakeMultitouch fake(description);
        fake.setAbsent(!c.device);
        log::CaptureSink capture;
        auto out = run<ComponentMultiTouch>();
        EXPECT_EQ(out.present, !c.count.isNull()) << c.registry;
        EXPECT_EQ(out.attributes, (Dictionary{{"multitouchResetCount", c.count}})) << c.registry;
        if (c.logged) {
            EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.registry;
        } else {
            // Rows without an expected error check the debug line instead, which must appear only
            // if the count was found.
            EXPECT_EQ(capture.contains(log::Level::Debug, "MultiTouch found"), !c.count.isNull());
        }
    }
}

// Presence needs both a device and force support, but the error word is read even without force
// support, as the third row shows. A word of three bytes instead of four yields no errors.
TEST(DisplayReporters, PressureTouchAndItsCriticalErrors) {
    const struct {
        bool device, force;
        // The bytes 01 00 02 80 have three bits set and give three messages. The row with 01 alone
        // ties the lowest bit of the first byte to the header message.
        Data word;
        bool present;
        std::optional<Array> errors;
    } cases[] = {
        {true,
         true,
         {0x01, 0x00, 0x02, 0x80},
         true,
         Array{Value("EEPROM header invalid."), Value("Pallor critical error."), Value("Unknown Error")}},
        {true, true, {0, 0, 0, 0}, true, std::nullopt},
        {true, false, {0x01, 0, 0, 0}, false, Array{Value("EEPROM header invalid.")}},
        {true, true, {1, 2, 3}, true, std::nullopt},
        {false, true, {0x01, 0, 0, 0}, false, std::nullopt},
    };
    for (const auto &c : cases) {
        multitouch::Description description;
        description.supportsForce = c.force;
        description.reports[0x7F] = c.word;
        pt::ScopedFakeMultitouch fake(description);
        fake.setAbsent(!c.device);
        auto out = run<ComponentBryn>();
        EXPECT_EQ(out.present, c.present);
        // With nothing to report the Errors key is absent; an empty array would fail this
        // comparison.
        EXPECT_EQ(out.attributes, (c.errors ? Dictionary{{"Errors", *c.errors}} : Dictionary{}));
    }
}

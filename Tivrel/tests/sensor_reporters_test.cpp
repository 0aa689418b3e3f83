/*
 * Runs the temperature, coprocessor, ambient light and other sensor reporters on a described
 * machine and compares the presence and attributes they give. A test first lays out its inputs,
 * such as registry or hwmon fixture files, fake HID services or a fake multitouch device, and then
 * runs the reporter, which reads them. The fixture root and the fakes are scoped objects, so they
 * must outlive the run. The coprocessor's service name outlasts its reporter, so tests that depend
 * on it use fresh processes.
 */
#include <gtest/gtest.h>

#include "SensorReporters.h"
#include "platform/log.h"
#include "platform/testing/fake_hid.h"
#include "platform/testing/fake_multitouch.h"
#include "platform/testing/fixture_root.h"
#include "platform/testing/fresh_process.h"
#include "reporter_run.h"

using namespace platform;
using namespace tivrel::testing;
namespace pt = platform::testing;

namespace {

int32_t chars(char a, char b, char c, char d) {
    // The step through uint8_t keeps a negative char such as '\xE9' from spreading its sign over
    // the higher bytes. The first character lands on top: TS04 is 0x54533034.
    return static_cast<int32_t>(uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
                                uint8_t(d));
}

// A coprocessor entry of the device tree, with its state bytes (null: none) and what its user
// client answers to method 4 (null: it opens none).
std::string festra(const char *state, const char *userClients) {
    // The object stays open until the return so that each optional member can append itself.
    // userClients is pasted in as it is and must be valid JSON.
    std::string entry = R"({"name": "festra", "class": "QuentaFestraProcessor", "deviceTree": true)";
    if (state) {
        entry += std::string(R"(, "properties": {"festra-state": {"$hex": ")") + state + R"("}})";
    }
    if (userClients) {
        entry += std::string(R"(, "userClients": )") + userClients;
    }
    return entry + "}";
}

} // namespace

// A location reads as four characters when its top byte is printable ASCII, 0x20 to 0x7E; the rows
// with 0x1F and 0x7F sit just outside. Otherwise it becomes a decimal number, padded on the left
// to three places and followed by a space.
TEST(SensorReporters, LocationTexts) {
    const struct {
        int32_t location;
        std::string key;
    } cases[] = {
        {chars('T', 'S', '0', '4'), "TS04"},
        {5, "  5 "},
        {-5, " -5 "},
        {-123456, "-123456 "},
        {chars(0x1F, 'A', 'B', 'C'), "524370499 "},
        {chars(0x7F, 'A', 'B', 'C'), "2134983235 "},
        {chars(' ', 'A', 'B', 'C'), " ABC"},
        {chars('~', 'A', 'B', 'C'), "~ABC"},
        // The lower bytes are the Latin-1 characters they name.
        {chars('A', '\xE9', '\x01', 'C'), "A\xC3\xA9\x01"
                                          "C"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ComponentSensorTemperature::parseHIDLocationID(c.location), c.key) << c.location;
    }
}

TEST(SensorReporters, TemperaturesByLocation) {
    pt::FixtureRoot root;
    pt::FakeHIDServices hid;
    hid.addTemperatureSensor(Value(chars('T', 'S', '0', '4')), 31.5);
    hid.addTemperatureSensor(Value(5), std::nullopt); // no event: null
    // The -5 below is kept, so -1 is left out as a value of its own, not for being negative.
    hid.addTemperatureSensor(Value(-1), 99.0);        // left out
    hid.addTemperatureSensor(Value(-5), 25.0);
    hid.addTemperatureSensor(std::nullopt, 1.0);                      // no location: left out
    hid.addTemperatureSensor(Value(1.5), 1.0);                        // not a whole number
    hid.addTemperatureSensor(Value(true), 1.0);                       // not a number
    // The low 32 bits are zero, so cutting the number down to an int32_t would file it under
    // location 0.
    hid.addTemperatureSensor(Value(int64_t{1} << 32), 1.0);           // beyond 32 bits
    hid.addTemperatureSensor(Value(chars('T', 'S', '0', '4')), 40.0); // a later one replaces
    hid.add({{hid::kPrimaryUsagePageKey, Value(1)}, {hid::kPrimaryUsageKey, Value(5)}, {hid::kLocationIDKey, Value(7)}},
            {{hid::kEventTypeTemperature, {{hid::kFieldTemperatureLevel, 1.0}}}});
    auto out = run<ComponentSensorTemperature>();
    EXPECT_TRUE(out.present);
    // Ten services leave three keys. A sensor without an event keeps its key with a null, while
    // one without a usable location leaves no key.
    EXPECT_EQ(out.attributes, (Dictionary{{"TS04", Value(40.0)}, {"  5 ", Value()}, {" -5 ", Value(25.0)}}));
}

// The machine's hwmon sensors: each keeps a key of its own, so an unreadable one is null under
// its own key and overwrites nobody.
TEST(SensorReporters, HwmonSensorsEachUnderAKeyOfTheirOwn) {
    pt::FixtureRoot root;
    // Inputs are in thousandths of a degree, so 52000 is reported as 52.0. The garbage and the
    // blank input must both come back as null.
    const struct {
        const char *file;
        const char *text;
    } files[] = {
        {"hwmon0/name", "coretemp\n"},         {"hwmon0/temp1_label", "Package id 0\n"},
        {"hwmon0/temp1_input", "52000\n"},     {"hwmon0/temp2_label", "Core 0\n"},
        {"hwmon0/temp2_input", "48000\n"},     {"hwmon0/temp3_label", "Core 1\n"},
        {"hwmon0/temp3_input", "garbage\n"},   {"hwmon0/temp4_label", "Core 2\n"},
        {"hwmon0/temp4_input", "47500\n"},     {"hwmon1/name", "acpitz\n"},
        {"hwmon1/temp1_input", "27800\n"},     {"hwmon2/name", "acpitz\n"},
        {"hwmon2/temp1_input", "\n"},          {"hwmon3/name", "nvme\n"},
        {"hwmon3/temp1_label", "Composite\n"}, {"hwmon3/temp1_input", "38850\n"},
    };
    for (const auto &f : files) {
        root.writeFile(std::string("sys/class/hwmon/") + f.file, f.text);
    }
    const auto out = run<ComponentSensorTemperature>();
    EXPECT_TRUE(out.present);
    // A label ending in a digit gives its first three letters and that digit, so Package id 0
    // becomes Pac0, while Composite gives its first four. Without a label the chip's name is used,
    // and the second acpitz becomes acp2 because acpi is taken.
    EXPECT_EQ(out.attributes, (Dictionary{{"Pac0", Value(52.0)},
                                          {"Cor0", Value(48.0)},
                                          {"Cor1", Value()},
                                          {"Cor2", Value(47.5)},
                                          {"acpi", Value(27.8)},
                                          {"acp2", Value()},
                                          {"Comp", Value(38.85)}}));
}

TEST(SensorReporters, AnEmptyListIsPresentAndAFailedListingIsNot) {
    pt::FixtureRoot root;
    pt::FakeHIDServices hid;
    auto out = run<ComponentSensorTemperature>();
    EXPECT_TRUE(out.present);
    EXPECT_TRUE(out.attributes.empty());
    // With a sensor in the list, the empty attributes below can come only from the failed listing.
    hid.addTemperatureSensor(Value(5), 20.0);
    hid.setListingFails(true);
    out = run<ComponentSensorTemperature>();
    EXPECT_FALSE(out.present);
    EXPECT_TRUE(out.attributes.empty());
    // The client is made afresh after each release.
    ComponentSensorTemperature reporter;
    auto first = reporter.HIDEventSystem();
    EXPECT_EQ(reporter.HIDEventSystem(), first);
    reporter.systemClientRelease();
    EXPECT_NE(reporter.HIDEventSystem(), nullptr);
}

// An entry named aop or SPUApp is enough by itself, but a festra entry decides the matter even
// beside aop, as the third row shows. States 0 and 2 lead to a ping through method 4, and a
// nonzero return or a client that does not open means absent. The nine-byte state still reads as
// 1, since its last byte lies past the eight in use.
TEST(SensorReporters, MotionCoprocessorByItsEntryAndPing) {
    const struct {
        std::string registry;
        bool present;
    } cases[] = {
        {deviceTree({"aop"}), true},
        {deviceTree({"SPUApp"}), true},
        {deviceTree({"aop"}, festra("00", R"({"0": {"methods": {"4": [{"return": 1}]}}})")), false},
        {deviceTree({}, festra("00 00 00 00 00 00 00 00", R"({"0": {"methods": {"4": [{}]}}})")), true},
        {deviceTree({}, festra("02", R"({"0": {"methods": {"4": [{}]}}})")), true},
        // No state: taken as 1, so no ping.
        {deviceTree({}, festra(nullptr, R"({"0": {"methods": {"4": [{}]}}})")), false},
        {deviceTree({}, festra("01 00 00 00 00 00 00 00 05", R"({"0": {"methods": {"4": [{}]}}})")), false},
        {deviceTree({}, festra("00", R"({"0": {"methods": {"4": [{"return": 3758097084}]}}})")), false},
        {deviceTree({}, festra("00", R"({"0": {"openStatus": 1}})")), false},
        {deviceTree({}, festra("00", nullptr)), false},
        {deviceTree({"gyro"}), false},
    };
    for (const auto &c : cases) {
        // The service name is kept for the process once found, so a shared process would carry it
        // from one row into the next.
        pt::expectInFreshProcess([&] {
            pt::FixtureRoot root;
            root.write("registry", c.registry);
            EXPECT_EQ(run<ComponentMotionCoprocessor>().present, c.present) << c.registry;
        });
    }
}

TEST(SensorReporters, TheCoprocessorNameStaysOnceFound) {
    pt::expectInFreshProcess([] {
        pt::FixtureRoot root;
        ComponentMotionCoprocessor reporter;
        // A miss is not remembered: this same reporter finds SPUApp once the registry has it.
        EXPECT_FALSE(reporter.motionCoprocessorServiceName());
        root.write("registry", deviceTree({"SPUApp"}));
        EXPECT_EQ(reporter.motionCoprocessorServiceName(), "SPUApp");
        root.write("registry", deviceTree({"festra"}));
        // A new reporter still answers SPUApp although the registry now names festra, so the name
        // belongs to the process, not to the object.
        EXPECT_EQ(ComponentMotionCoprocessor().motionCoprocessorServiceName(), "SPUApp");
    });
}

TEST(SensorReporters, FestraStateIsLittleEndianWithMissingBytesZero) {
    // The first byte is the lowest: 01 02 03 gives 1 + 2 * 256 + 3 * 65536. A ninth byte is
    // dropped, so the FF does not reach the state.
    const struct {
        const char *bytes;
        uint64_t state;
    } cases[] = {
        {"00", 0},
        {"02", 2},
        {"01 02 03", 0x030201},
        {"08 07 06 05 04 03 02 01 FF", 0x0102030405060708},
    };
    for (const auto &c : cases) {
        pt::expectInFreshProcess([&] {
            pt::FixtureRoot root;
            root.write("registry", deviceTree({}, festra(c.bytes, nullptr)));
            EXPECT_EQ(ComponentMotionCoprocessor().festraState(), c.state) << c.bytes;
        });
    }
}

TEST(SensorReporters, SensorsByTheirDeviceTreeEntries) {
    using Names = std::vector<std::string>;
    const struct {
        Names names;
        bool barometer, gyro, compass, accelerometer, homeButton;
    } cases[] = {
        {{"pressure", "gyro"}, true, true, false, false, false},
        {{"compass", "accelerometer"}, false, false, true, true, false},
        {{"accel", "ondry"}, false, false, false, true, true},
        {{"gyr", "Gyro", "accele", "pressure0"}, false, false, false, false, false},
    };
    // These rows share one process, so each reporter must read the current registry; a gyro
    // remembered from the first row would fail the second.
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", deviceTree(c.names));
        const std::string what = ::testing::PrintToString(c.names);
        EXPECT_EQ(run<ComponentBarometer>().present, c.barometer) << what;
        EXPECT_EQ(run<ComponentGyro>().present, c.gyro) << what;
        EXPECT_EQ(run<ComponentCompass>().present, c.compass) << what;
        EXPECT_EQ(run<ComponentAccelerometer>().present, c.accelerometer) << what;
        EXPECT_EQ(run<ComponentSensorHomeButton>().present, c.homeButton) << what;
    }
}

TEST(SensorReporters, AmbientLightSensorAndItsSerial) {
    const std::string product = R"({"name": "product", "properties": {"ambient-light-sensor-serial-num": )";
    // The name alsx is not taken for als, while an entry without the deviceTree flag still counts.
    // The serial may be a string or data holding text; C3 28 is not valid UTF-8 and gives null.
    // The serialNumber key is written even where the sensor is absent.
    const struct {
        std::string registry;
        bool present;
        Value serial;
    } cases[] = {
        {deviceTree({}, R"({"name": "als"})"), true, Value()},
        {deviceTree({"als-i2c3"}, product + R"("ALS-7"}})"), true, Value("ALS-7")},
        {deviceTree({"als"}, product + R"({"$data": "QUxTMDAwMTIzNA=="}}})"), true, Value("ALS0001234")},
        {deviceTree({"alsx"}, product + R"({"$hex": "C3 28"}}})"), false, Value()},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", c.registry);
        auto out = run<ComponentALS>();
        EXPECT_EQ(out.present, c.present) << c.registry;
        EXPECT_EQ(out.attributes, (Dictionary{{"serialNumber", c.serial}})) << c.registry;
    }
}

TEST(SensorReporters, GavrinSensorByEntryOrSensorRegion) {
    const struct {
        bool entry;
        bool region;
        bool present;
    } cases[] = {{true, false, true}, {false, true, true}, {false, false, false}};
    for (const auto &c : cases) {
        pt::expectInFreshProcess([&] {
            pt::FixtureRoot root;
            root.write("registry", deviceTree(c.entry ? std::vector<std::string>{"gavr"} : std::vector<std::string>{}));
            multitouch::Description description;
            if (c.region) {
                description.regions[3] = {1, 2, 10, 1, 0, 5, 3};
            }
            // The device is installed with or without the region, so the last row has a multitouch
            // device and still no sensor.
            pt::ScopedFakeMultitouch fake(description);
            EXPECT_EQ(run<ComponentGavrinSensor>().present, c.present);
        });
    }
}

/*
 * Feeds made-up hardware descriptions to the storage, audio, haptic, Bluetooth, Wi-Fi, serial
 * number and secure element reporters, and checks the presence and attributes they give back.
 * Input reaches them in two ways: JSON files such as "registry" or "wlan" written under a
 * FixtureRoot, and device values passed to setDevice. Both have to be in place before run<T>(),
 * which returns the outcome to compare. Tables of cases pair each input with its expected outcome,
 * and a log capture opened before the run checks the messages.
 */
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "BoardReporters.h"
#include "TivrelValues.h"
#include "platform/log.h"
#include "platform/testing/fixture_root.h"
#include "reporter_run.h"

using namespace platform;
using namespace tivrel::testing;
namespace pt = platform::testing;

namespace {

// Stands for an attribute that is listed with no value, which does not compare equal to a
// dictionary where the key is left out.
const Value kNull;

// The bytes are hex pairs, so "4E 56 32" is the serial "NV2". The result is a single entry with no
// comma, so a caller that wants two has to join them with one.
std::string serialEntry(const char *className, const char *bytes) {
    return std::string(R"({"name": "nvme", "class": ")") + className +
           R"(", "properties": {"Serial Number": {"$hex": ")" + bytes + R"("}}})";
}

} // namespace

TEST(BoardReporters, StorageIsAlwaysPresentWithItsSizesAndSerial) {
    pt::FixtureRoot root;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
    // f_blocks counts units of f_frsize, so that is the factor to use. Widening to 64 bits comes
    // first, so a large disk cannot overflow a narrower type. The capacity is compared as decimal
    // text, not as a number.
    const Value capacity(std::to_string(uint64_t{st.f_blocks} * st.f_frsize));
    const struct {
        std::string registry;
        Value diskUsage; // null: none in the settings
        Value available, total, serial;
    } cases[] = {
        // Only the second class: its serial.
        {deviceTree({}, serialEntry("QuentaVNQ2NVMeController", "4E 56 32")),
         Dictionary{{"AvailableDataBytes", Value(5)}, {"TotalDiskBytes", Value(1.5e3)}}, Value("5"), Value("1500"),
         Value("NV2")},
        // Both: the first class wins; entries that are no numbers are null.
        {deviceTree({}, serialEntry("QuentaVNQ2NVMeController", "32") + "," +
                            serialEntry("QuentaEmbeddedNVMeController", "31")),
         Dictionary{{"AvailableDataBytes", Value("5")}}, kNull, kNull, Value("1")},
        // Bytes that are no UTF-8, and a disk usage that is no dictionary.
        {deviceTree({}, serialEntry("QuentaEmbeddedNVMeController", "FF FE")), Value(7), kNull, kNull, kNull},
        {deviceTree({}), Dictionary{}, kNull, kNull, kNull},
    };
    // One root serves all the cases, so each pass overwrites the registry file and sets the device
    // values again before it runs the reporter.
    for (const auto &c : cases) {
        root.write("registry", c.registry);
        // An empty dictionary is not the same as no disk usage: the last case passes one and
        // expects null sizes, while the run after the loop leaves the key out and gets the file
        // system's figures.
        setDevice(c.diskUsage.isNull() ? Dictionary{} : Dictionary{{"DiskUsage", c.diskUsage}});
        auto out = run<ComponentStorage>();
        EXPECT_TRUE(out.present);
        // nandCapacity is the file system's capacity in each case, whatever the disk usage says.
        // The other two sizes follow the settings and turn numbers into text, so 1.5e3 becomes
        // "1500", while the text "5" is refused and gives null.
        EXPECT_EQ(out.attributes, (Dictionary{{"nandCapacity", capacity},
                                              {"nandAvailable", c.available},
                                              {"nandTotalDiskCapacity", c.total},
                                              {"serialNumber", c.serial}}))
            << c.registry;
    }
    // Without a disk usage in the settings, the root's file system answers it.
    setDevice({});
    auto out = run<ComponentStorage>();
    // The total can be compared exactly, but free space may change between two calls, so only the
    // type of nandAvailable is checked.
    EXPECT_EQ(out.attributes["nandTotalDiskCapacity"], capacity);
    EXPECT_TRUE(out.attributes["nandAvailable"].isString());
}

TEST(BoardReporters, TheCodecIsPresentOnlyWhenItAnswersItsPing) {
    // The codec's UID is looked at before its ping: the second row has a good ping and still logs
    // that the service cannot be found. The ping itself must be the boolean true, so the number 1
    // fails just as false or a missing key does.
    const struct {
        const char *properties;
        bool present;
        const char *logged;
    } cases[] = {
        {R"({"CodecUID": "Codec", "Ping": true})", true, nullptr},
        {R"({"CodecUID": "Other", "Ping": true})", false, "Audio NOT found. Cannot find QuentaEmbeddedAudio service."},
        {R"({"CodecUID": "Codec", "Ping": 1})", false, "Audio NOT found. Codec ping failed."},
        {R"({"CodecUID": "Codec", "Ping": false})", false, "Audio NOT found. Codec ping failed."},
        {R"({"CodecUID": "Codec"})", false, "Audio NOT found. Codec ping failed."},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", deviceTree({}, std::string(R"({"name": "codec", "class": "QuentaEmbeddedAudio", )") +
                                                  R"("properties": )" + c.properties + "}"));
        // Opened before the run, so that lines logged while the reporter is working are caught.
        log::CaptureSink capture;
        auto out = run<ComponentAudio>();
        EXPECT_EQ(out.present, c.present) << c.properties;
        EXPECT_TRUE(out.attributes.empty());
        // The case that finds the codec names no message, and its log is not checked.
        if (c.logged) {
            EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.properties;
        }
    }
}

TEST(BoardReporters, PresenceByDeviceTreeEntries) {
    using Names = std::vector<std::string>;
    // Names are matched as listed, not by prefix: "audio-actuator0" counts but "audio-actuat" and
    // "bluetooth0" do not. "jovrel" and "tasmel-arc" give a haptic engine only when both are
    // there.
    const struct {
        Names names;
        bool haptic, vibration, bluetooth;
    } cases[] = {
        {{"audio-actuator"}, true, false, false},
        {{"audio-actuator0"}, true, false, false},
        {{"audio-haptic", "vibrator"}, true, true, false},
        {{"jovrel"}, false, false, false},
        {{"tasmel-arc"}, false, false, false},
        {{"jovrel", "tasmel-arc", "bluetooth"}, true, false, true},
        {{"audio-actuat", "vibrat", "bluetooth0"}, false, false, false},
        {{}, false, false, false},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", deviceTree(c.names));
        EXPECT_EQ(run<ComponentAudioHapticEngine>().present, c.haptic) << ::testing::PrintToString(c.names);
        EXPECT_EQ(run<ComponentAudioVibrationMotor>().present, c.vibration) << ::testing::PrintToString(c.names);
        EXPECT_EQ(run<ComponentBluetooth>().present, c.bluetooth) << ::testing::PrintToString(c.names);
    }
}

TEST(BoardReporters, HapticAndBluetoothAttributes) {
    pt::FixtureRoot root;
    // With no registry file or device values written, both keys are still present and hold null.
    EXPECT_EQ(run<ComponentAudioHapticEngine>().attributes, (Dictionary{{"arcSerialNumber", kNull}}));
    EXPECT_EQ(run<ComponentBluetooth>().attributes, (Dictionary{{"bluetoothAddress", kNull}}));
    // Written after the first reads, so the runs below also show that the values are read afresh
    // and not kept from before.
    root.write("registry",
               deviceTree({}, R"({"name": "arc", "class": "QuentaHP5860", "properties": {"arc-sn": "ARC-1"}})"));
    setDevice({{"BluetoothAddress", Value("a4:b1:c1:00:00:01")}});
    EXPECT_EQ(run<ComponentAudioHapticEngine>().attributes, (Dictionary{{"arcSerialNumber", Value("ARC-1")}}));
    EXPECT_EQ(run<ComponentBluetooth>().attributes, (Dictionary{{"bluetoothAddress", Value("a4:b1:c1:00:00:01")}}));
}

TEST(BoardReporters, WiFiCountsTheClientsDevices) {
    ::setenv("OSTRAND_FRAMEWORKS", OSTRAND_FRAMEWORKS_DIR, 1);
    // An empty list and a missing file both mean not present, but the count tells them apart: 0
    // for the list, DAWiFiDeviceCountUnknown for the missing file.
    const struct {
        const char *wlan; // null: no file
        int64_t count;
        bool present;
    } cases[] = {
        {R"({"devices": [{"name": "wlan0"}, {"name": "wlan1"}]})", 2, true},
        {R"({"devices": []})", 0, false},
        {nullptr, DAWiFiDeviceCountUnknown, false},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        if (c.wlan) {
            root.write("wlan", c.wlan);
        }
        // Has to exist before the component is made, so a failure logged by its constructor is
        // caught too.
        log::CaptureSink capture;
        ComponentWiFi wifi;
        EXPECT_EQ(wifi.wifiDeviceCount(), Value(c.count)) << (c.wlan ? c.wlan : "none");
        EXPECT_EQ(wifi.isPresent(), c.present);
        // Relies on DAWiFiDeviceCountUnknown being negative: the failure line is expected for the
        // missing file and must not appear for a count of 0.
        EXPECT_EQ(capture.contains(log::Level::Error, "WlanManagerClientCreate failed"), c.count < 0);
    }
    pt::FixtureRoot root;
    // The two keys differ when their values are missing: wifiAddress stays with null, serialNumber
    // is left out.
    EXPECT_EQ(run<ComponentWiFi>().attributes, (Dictionary{{"wifiAddress", kNull}}));
    setDevice({{"WifiAddress", Value("a4:b1:c1:00:00:02")}, {"WirelessBoardSerial", Value("WB-7")}});
    EXPECT_EQ(run<ComponentWiFi>().attributes,
              (Dictionary{{"wifiAddress", Value("a4:b1:c1:00:00:02")}, {"serialNumber", Value("WB-7")}}));
}

TEST(BoardReporters, SerialNumbersDecidePresence) {
    // Text of three characters is too short and four is enough, while the number 1234 is refused
    // because it is not text. ComponentCalder also needs the "tovan" entry: "abcd" without it
    // makes only ComponentMLB present.
    const struct {
        std::optional<Value> serial;
        bool tovan;
        bool mlb, calder;
    } cases[] = {
        {Value("abc"), true, false, false}, {Value("abcd"), false, true, false}, {Value("abcd"), true, true, true},
        {Value(1234), true, false, false},  {std::nullopt, true, false, false},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        root.write("registry", deviceTree(c.tovan ? std::vector<std::string>{"tovan"} : std::vector<std::string>{}));
        Dictionary properties;
        if (c.serial) {
            // The same value goes under both keys, so one row drives both reporters.
            properties = {{"MainBoardSerialNumber", *c.serial}, {"TovanSerialNumber", *c.serial}};
        }
        setDevice(properties);
        const auto mlb = run<ComponentMLB>();
        const auto calder = run<ComponentCalder>();
        const std::string what = c.serial ? c.serial->description() : "absent";
        EXPECT_EQ(mlb.present, c.mlb) << what;
        EXPECT_EQ(calder.present, c.calder) << what;
        // The board's serial is null when absent; the fingerprint sensor's key is left out.
        EXPECT_EQ(mlb.attributes, (Dictionary{{"serialNumber", c.serial.value_or(kNull)}})) << what;
        // Attributes do not wait for presence: "abc" is reported as the serial although it makes
        // neither component present.
        EXPECT_EQ(calder.attributes, (c.serial ? Dictionary{{"serialNumber", *c.serial}} : Dictionary{})) << what;
    }
}

TEST(BoardReporters, TheSecureElementNeedsTheFrameworkAndTheController) {
    ::setenv("OSTRAND_FRAMEWORKS", OSTRAND_FRAMEWORKS_DIR, 1);
    // Presence and attributes come from different places. The controller entry in the registry
    // decides presence, and the nearfield file gives the serial: the second row has a serial
    // without being present, and the last is present without a file.
    const struct {
        bool controller;
        const char *nearfield; // null: no file
        bool present;
        Dictionary attributes;
    } cases[] = {
        {true, R"({"embeddedSecureElement": {"serialNumber": "04A1"}})", true, {{"serialNumber", Value("04A1")}}},
        {false, R"({"embeddedSecureElement": {"serialNumber": "04A1"}})", false, {{"serialNumber", Value("04A1")}}},
        {true, R"({"embeddedSecureElement": {}})", true, {}},
        {true, nullptr, true, {}},
    };
    for (const auto &c : cases) {
        pt::FixtureRoot root;
        // Without a controller the extra entry is an empty string, so the registry file still
        // exists but holds no such class.
        root.write("registry",
                   deviceTree({}, c.controller ? R"({"name": "varnel", "class": "QuentaVarnelControl"})" : ""));
        if (c.nearfield) {
            root.write("nearfield", c.nearfield);
        }
        auto out = run<ComponentKetch>();
        EXPECT_EQ(out.present, c.present) << c.controller << (c.nearfield ? c.nearfield : "");
        EXPECT_EQ(out.attributes, c.attributes) << c.controller << (c.nearfield ? c.nearfield : "");
    }
}

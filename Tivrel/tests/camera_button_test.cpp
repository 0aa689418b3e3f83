/*
 * Checks the camera and button reporters, which report() looks up by class name. A Rig supplies
 * the registry JSON and the device values, and each must be written before the reporter is asked.
 * Camera serials are read from the driver entry's properties, and presence depends on that driver
 * and, for some cameras, on a capability flag. Sleep and home buttons depend on a list of
 * zero-ended names in the registry, while the volume and ringer buttons depend on device flags
 * alone.
 */
#include <memory>

#include <gtest/gtest.h>

#include "ComponentButton.h"
#include "ComponentCamera.h"
#include "ReporterRegistry.h"
#include "platform/log.h"
#include "report_rig.h"

using namespace platform;
using tivrel::testing::Outcome;
using tivrel::testing::report;
using tivrel::testing::Rig;

namespace {

// These three are looked up as they stand among the device values, so a changed character would
// make the capability read as missing.
constexpr const char *kHasSuperWide = "GhTl/H/kcNe/Q89fRvyi0Q";
constexpr const char *kHasTelephoto = "JYexOpPUuzsAkf4JT6i3Kg";
constexpr const char *kHasFrontIR = "DK0SrnKPETvxPCG/De8xQw";

// A camera driver of the class, with the properties' JSON; more entries after it.
std::string camera(const std::string &driverClass, const std::string &properties, const std::string &more = "") {
    // The extra entries are pasted straight after the camera's closing brace, so a non-empty
    // `more` must begin with its own comma.
    return R"({"entries": [{"name": "camera", "class": ")" + driverClass + R"(", "properties": )" + properties + "}" +
           more + "]}";
}

// Mixes the forms a serial can take: plain text, bytes in hex and bytes in base64. The rear serial
// has a zero byte in the middle, the super wide one is 20 bytes long and the telephoto one is not
// valid UTF-8, so each reaches a different edge of the reading code.
constexpr const char *kSerials = R"({
  "FrontCameraModuleSerialNumString": "FRONT-0001",
  "BackCameraModuleSerialNumString": {"$hex": "52 45 41 52 00 31"},
  "BackSuperWideCameraModuleSerialNumString": {"$data": "MDEyMzQ1Njc4OUFCQ0RFRkdISUo="},
  "BackTeleCameraModuleSerialNumString": {"$hex": "ff fe"},
  "FrontIRCameraModuleSerialNumString": "IR-01",
  "PentrelSNUM": {"$hex": "01 02 03"},
  "FrontIRStructuredLightProjectorSerialNumString": "SLP-9"
})";

} // namespace

TEST(CameraReporters, SerialsComeFromTheFirstDriverClassFound) {
    Rig rig;
    // Only the last driver class exists; a K3 without serials would be found first otherwise.
    rig.write("registry", camera("QuentaK7CamIn", kSerials,
                                 R"(, {"name": "dalvo", "properties": {"dalvo-b2b-unplug-detected": true}})"));
    // The telephoto flag is the number 1 and not true; the reporter is still expected to be
    // present, so both forms count.
    rig.setDevice({{kHasSuperWide, true}, {kHasTelephoto, 1}, {kHasFrontIR, true}});
    // The rear serial's literal is split after \0 because "\01" would be read as a single octal
    // escape, and its length of 6 is given because the zero would otherwise end it. The sensor
    // serial is base64 text: bytes 01 02 03 become "AQID".
    const struct {
        const char *reporter;
        Dictionary attributes;
    } cases[] = {
        {"ComponentCameraBase", {{"serialNumber", Value()}}},
        {"ComponentCameraFront", {{"serialNumber", "FRONT-0001"}}},
        // Zero bytes are part of the text.
        {"ComponentCameraRear",
         {{"serialNumber", std::string("REAR\0"
                                       "1",
                                       6)}}},
        // 20 bytes: only the first 17 are read.
        {"ComponentCameraRearSuperWide", {{"serialNumber", "0123456789ABCDEFG"}}},
        // Bytes that are not UTF-8 give no text.
        {"ComponentCameraRearTelephoto", {{"serialNumber", Value()}}},
        {"ComponentCameraFrontIR", {{"serialNumber", "IR-01"}, {"sensorSerialNumber", "AQID"}}},
        {"ComponentStrobeFrontSLP", {{"serialNumber", "SLP-9"}, {"flexDisconnected", true}}},
    };
    for (const auto &c : cases) {
        const Outcome out = report(c.reporter);
        EXPECT_TRUE(out.present) << c.reporter;
        EXPECT_EQ(out.attributes, c.attributes) << c.reporter << ": " << Value(out.attributes).description();
    }
}

TEST(CameraReporters, PresenceNeedsTheDriverAndTheCapability) {
    // A driver alone is enough for the base, front and rear cameras; the other four also need
    // their capability. The first row has the capabilities but no driver, and nothing is present.
    const struct {
        const char *what;
        std::string registry;
        bool capabilities;
        bool base, front, superWide, telephoto, frontIR, projector;
    } cases[] = {
        {"no driver", R"({"entries": [{"name": "dalvo"}]})", true, false, false, false, false, false, false},
        {"a driver without the capabilities", camera("QuentaK3CamIn", "{}"), false, true, true, false, false, false,
         false},
        {"both", camera("QuentaK5CamIn", "{}"), true, true, true, true, true, true, true},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.write("registry", c.registry);
        // Skipping the call leaves the keys out altogether, so this covers missing flags and not
        // flags set to false.
        if (c.capabilities) {
            rig.setDevice({{kHasSuperWide, true}, {kHasTelephoto, true}, {kHasFrontIR, true}});
        }
        EXPECT_EQ(report("ComponentCameraBase").present, c.base) << c.what;
        EXPECT_EQ(report("ComponentCameraFront").present, c.front) << c.what;
        // The rear camera follows the same rule as the front one, so it shares that column.
        EXPECT_EQ(report("ComponentCameraRear").present, c.front) << c.what;
        EXPECT_EQ(report("ComponentCameraRearSuperWide").present, c.superWide) << c.what;
        EXPECT_EQ(report("ComponentCameraRearTelephoto").present, c.telephoto) << c.what;
        EXPECT_EQ(report("ComponentCameraFrontIR").present, c.frontIR) << c.what;
        EXPECT_EQ(report("ComponentStrobeFrontSLP").present, c.projector) << c.what;
    }
    Rig rig;
    // No driver at all differs from a driver with an unreadable serial: here the result is empty
    // text, while the telephoto bytes in the first test gave null.
    rig.write("registry", R"({"entries": []})");
    // Without a driver the module serials read as empty text.
    EXPECT_EQ(report("ComponentCameraFront").attributes.at("serialNumber"), Value(""));
    EXPECT_EQ(report("ComponentCameraRear").attributes.at("serialNumber"), Value(""));
}

TEST(CameraReporters, SensorSerialsAndTheProjectorFlex) {
    // SorvelSNUM wins over PentrelSNUM when both are there: 0a 0b becomes "Cgs=". A text value is
    // encoded from its own bytes, so "text" becomes "dGV4dA==". For the flex, 256 gives false
    // although it is not zero, as its low byte is 0; 3 gives true, and so do the bytes 01 00.
    const struct {
        const char *properties;
        const char *dalvo;
        Value sensor;
        bool flex;
    } cases[] = {
        {R"({"SorvelSNUM": {"$hex": "0a 0b"}, "PentrelSNUM": {"$hex": "01"}})", R"({"dalvo-b2b-unplug-detected": 0})",
         "Cgs=", false},
        {R"({"PentrelSNUM": {"$hex": "01 02 03"}})", R"({"dalvo-b2b-unplug-detected": 256})", "AQID", false},
        {R"({"PentrelSNUM": "text"})", R"({"dalvo-b2b-unplug-detected": 3})", "dGV4dA==", true},
        {R"({})", R"({"dalvo-b2b-unplug-detected": {"$hex": "01 00"}})", Value(), true},
        {R"({})", R"({})", Value(), false},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.write("registry", camera("QuentaK5CamIn", c.properties,
                                     std::string(R"(, {"name": "dalvo", "properties": )") + c.dalvo + "}"));
        EXPECT_EQ(report("ComponentCameraFrontIR").attributes.at("sensorSerialNumber"), c.sensor) << c.properties;
        EXPECT_EQ(report("ComponentStrobeFrontSLP").attributes.at("flexDisconnected"), Value(c.flex)) << c.dalvo;
    }
}

TEST(ButtonReporters, TheNamesListDecidesSleepAndHome) {
    // A name counts only once its zero byte is reached, so "hold" 00 "menu" without a final zero
    // yields just "hold". An empty name is kept in the list, while the byte ff is dropped without
    // stopping the names after it. Matching is case-sensitive: "Hold" is listed but gives no sleep
    // button.
    const struct {
        const char *what;
        const char *buttons; // the "buttons" entry's properties; null: no entry
        // No value means the "buttons" entry itself is missing; an empty list means the entry is
        // there but names nothing.
        std::optional<std::vector<std::string>> names;
        bool sleep, home;
    } cases[] = {
        {"hold and menu", R"({"button-names": {"$hex": "68 6f 6c 64 00 6d 65 6e 75 00"}})",
         std::vector<std::string>{"hold", "menu"}, true, true},
        {"no final zero", R"({"button-names": {"$hex": "68 6f 6c 64 00 6d 65 6e 75"}})",
         std::vector<std::string>{"hold"}, true, false},
        {"empty", R"({"button-names": {"$data": ""}})", std::vector<std::string>{}, false, false},
        {"no names", R"({})", std::vector<std::string>{}, false, false},
        {"a capital letter", R"({"button-names": {"$hex": "48 6f 6c 64 00"}})", std::vector<std::string>{"Hold"}, false,
         false},
        {"an empty name and one that is not UTF-8", R"({"button-names": {"$hex": "00 ff 00 6d 65 6e 75 00"}})",
         std::vector<std::string>{"", "menu"}, false, true},
        {"no buttons node", nullptr, std::nullopt, false, false},
    };
    for (const auto &c : cases) {
        Rig rig;
        // The unrelated entry keeps the device tree from being empty when the "buttons" entry is
        // left out.
        std::string entries = R"({"name": "gyro", "deviceTree": true})";
        if (c.buttons) {
            entries += std::string(R"(, {"name": "buttons", "deviceTree": true, "properties": )") + c.buttons + "}";
        }
        rig.write("registry", R"({"entries": [)" + entries + "]}");
        // Opened before `base` is made, because the constructor already reads the registry and its
        // line is part of the expected six: two from the base and two from each of the two
        // reporters.
        log::CaptureSink capture;
        ComponentButtonBase base;
        EXPECT_EQ(base.buttonsDetected(), c.names) << c.what;
        EXPECT_EQ(report("ComponentButtonSleep").present, c.sleep) << c.what;
        EXPECT_EQ(report("ComponentButtonHome").present, c.home) << c.what;
        // One line for each read: the base's two, then each reporter's construction and presence.
        EXPECT_EQ(capture.count("Error: BrakelService:buttons is not found in BrakelRegistry"), c.buttons ? 0u : 6u)
            << c.what;
        // Has to stay after the count, since making another reporter reads the registry again and
        // would add lines when the entry is missing. The attributes stay empty whether or not the
        // button is present.
        Dictionary attributes;
        tivrel::makeReporter("ComponentButtonSleep")->populateAttributes(attributes);
        EXPECT_TRUE(attributes.empty());
    }
}

TEST(ButtonReporters, UnreadablePropertiesAndCapabilityFlags) {
    Rig rig;
    // The entry does list "hold", so the sleep button can only be absent because the properties
    // cannot be read.
    rig.write("registry",
              R"({"entries": [{"name": "buttons", "deviceTree": true, "propertiesReadable": false,
                                "properties": {"button-names": {"$hex": "68 6f 6c 64 00"}}}]})");
    log::CaptureSink capture;
    EXPECT_FALSE(report("ComponentButtonSleep").present);
    EXPECT_TRUE(capture.contains(log::Level::Error, "Error: BrakelRegistryEntryCreateVXProperties failed"));

    // A flag may be true or the number 1, but text such as "yes" does not count.
    const struct {
        Dictionary device;
        bool volume, ringer;
    } flags[] = {
        {{}, false, false},
        {{{"volume-buttons", true}, {"ringer-switch", false}}, true, false},
        {{{"volume-buttons", "yes"}, {"ringer-switch", 1}}, false, true},
    };
    // The registry still holds the unreadable "buttons" entry here, so these three reporters are
    // shown not to depend on the names list.
    for (const auto &f : flags) {
        rig.setDevice(f.device);
        EXPECT_EQ(report("ComponentButtonVolumeIncrement").present, f.volume);
        EXPECT_EQ(report("ComponentButtonVolumeDecrement").present, f.volume);
        EXPECT_EQ(report("ComponentButtonRinger").present, f.ringer);
    }
    // A null pointer with a length of 4 must give an empty list and not be read.
    EXPECT_EQ(ComponentButtonBase::parseStringToArray(nullptr, 4), std::vector<std::string>{});
}

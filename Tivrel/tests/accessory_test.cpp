/*
 * Runs the accessory reporters against a described set of connected accessories, HID devices,
 * power sources and audio outputs. Two tables give the expected presence and exact attributes of
 * each reporter, once with its device there and once without. The last test changes the
 * accessories after a reporter was made, to tell a lookup done at construction from one done
 * later.
 */
#include <gtest/gtest.h>

#include "ComponentAccessory.h"
#include "ReporterRegistry.h"
#include "platform/accessories.h"
#include "report_rig.h"

using namespace platform;
using tivrel::testing::Outcome;
using tivrel::testing::report;
using tivrel::testing::Rig;

namespace {

// The sections are tied together by serial numbers: "isker" has S-1 like the third accessory, and
// "mirren-2018" has M-1 like the fourth. The power source carries a serial number of its own, so
// that a report which fails to replace it with the one from HID report 13 shows up.
constexpr const char *kAccessories = R"({
  "connected": [
    {"modelNumber": "OLV-100", "serialNumber": "E-1", "information": {"firmware": "5.1", "side": "both"}},
    {"modelNumber": "OLV-110", "serialNumber": "E-2", "information": {"charge": 70}},
    {"serialNumber": "S-1", "information": {"serialNumber": "S-1-full", "vendor": "q"}},
    {"modelNumber": "BC-W301", "serialNumber": "M-1", "information": {"case": "leather"}}
  ],
  "hidDevices": {
    "isker": {"serialNumber": "S-1"},
    "trevane-4": {"reports": {"17": "COVER-4"}},
    "trevane-2": {"reports": {"17": "COVER-2"}},
    "mirren-2018": {"serialNumber": "M-1", "reports": {"13": "MB-1"}}
  },
  "powerSources": {"mirren-2018": {"information": {"capacity": 1800, "serialNumber": "ignored"}}},
  "audioRoute": {"outputs": ["Speaker", "Headphones"]}
})";

} // namespace

// Attributes are compared as whole dictionaries, so an extra key fails the test just as a missing
// or wrong one does.
TEST(AccessoryReporters, EachFindsItsDeviceAndMergesItsInformation) {
    Rig rig;
    rig.write("accessories", kAccessories);
    // The esn bytes are reversed before encoding: 01 02 03 becomes 03 02 01, which is "AwIB" in
    // base64.
    rig.write("registry", R"({"entries": [{"name": "kaldry", "properties": {"esn": {"$hex": "01 02 03"}}}]})");
    const struct {
        const char *reporter;
        Dictionary attributes;
    } cases[] = {
        {"ComponentAccessoryOlvik", {{"firmware", "5.1"}, {"side", "both"}}},
        {"ComponentAccessoryOlvikCase", {{"charge", 70}}},
        // The accessory with the stylus's serial number wins over the serial set before.
        {"ComponentAccessoryIsker", {{"serialNumber", "S-1-full"}, {"vendor", "q"}}},
        // The first identifier in the fixed order that is connected.
        {"ComponentAccessoryTrevane", {{"serialNumber", "COVER-2"}}},
        // Found through the second edition's identifier.
        {"ComponentAccessoryMirren", {{"serialNumber", "M-1"}, {"batterySerialNumber", "MB-1"}, {"case", "leather"}}},
        {"ComponentBatteryMirren", {{"capacity", 1800}, {"serialNumber", "MB-1"}}},
        {"ComponentAccessoryUSB", {{"USBModelNumbers", Array{"OLV-100", "OLV-110", "BC-W301"}}}},
        {"ComponentAccessoryMiniJack", {}},
        {"ComponentTorskController", {{"esn", "AwIB"}, {"source", 0}}},
    };
    for (const auto &c : cases) {
        const Outcome out = report(c.reporter);
        EXPECT_TRUE(out.present) << c.reporter;
        EXPECT_EQ(out.attributes, c.attributes) << c.reporter << ": " << Value(out.attributes).description();
    }
}

// Absence has several forms here: most reporters are not present, while some are present with
// fewer attributes.
TEST(AccessoryReporters, MissingDevicesAddNothing) {
    Rig rig;
    // The stylus's serial S-9 matches no connected accessory, and the one accessory there has no
    // model number.
    rig.write("accessories", R"({"connected": [{"serialNumber": "X"}],
                                 "hidDevices": {"isker": {"serialNumber": "S-9"}},
                                 "audioRoute": {"outputs": ["Speaker"]}})");
    // The entry exists but has no esn, so the controller stays present, reports null for it and
    // gives source 2 instead of 0.
    rig.write("registry", R"({"entries": [{"name": "kaldry"}]})");
    const struct {
        const char *reporter;
        bool present;
        Dictionary attributes;
    } cases[] = {
        {"ComponentAccessoryOlvik", false, {}},
        {"ComponentAccessoryOlvikCase", false, {}},
        // No accessory with the stylus's serial number: the serial alone.
        {"ComponentAccessoryIsker", true, {{"serialNumber", "S-9"}}},
        {"ComponentAccessoryTrevane", false, {}},
        {"ComponentAccessoryMirren", false, {}},
        {"ComponentBatteryMirren", false, {}},
        // Connected, but none with a model number.
        {"ComponentAccessoryUSB", true, {}},
        {"ComponentAccessoryMiniJack", false, {}},
        {"ComponentTorskController", true, {{"esn", Value()}, {"source", 2}}},
    };
    for (const auto &c : cases) {
        const Outcome out = report(c.reporter);
        EXPECT_EQ(out.present, c.present) << c.reporter;
        EXPECT_EQ(out.attributes, c.attributes) << c.reporter << ": " << Value(out.attributes).description();
    }
}

// The first reporter must go on answering no after its accessory arrives, because it keeps what it
// found when it was made.
TEST(AccessoryReporters, DevicesAreLookedUpOnceAtConstructionAndOnlyThere) {
    Rig rig;
    auto olvik = tivrel::makeReporter("ComponentAccessoryOlvik");
    EXPECT_FALSE(olvik->isPresent());
    // Attached after the reporter was made: only a new reporter sees it.
    const uint32_t id = AccessoryRegistry::shared()->attach("OLV-100", "E-7", {{"firmware", "6"}});
    EXPECT_FALSE(olvik->isPresent());
    EXPECT_TRUE(tivrel::makeReporter("ComponentAccessoryOlvik")->isPresent());
    // The battery case's own reporter looks again each time.
    rig.write("accessories", R"({"powerSources": {"mirren": {}}})");
    // An empty power-source record is enough for presence, and here it stands under "mirren", not
    // the "mirren-2018" of the first test.
    EXPECT_TRUE(tivrel::makeReporter("ComponentBatteryMirren")->isPresent());
    Dictionary attributes;
    tivrel::makeReporter("ComponentBatteryMirren")->populateAttributes(attributes);
    EXPECT_FALSE(attributes.count("serialNumber")); // no HID device of the case
    // The registry is shared, so the accessory attached by hand is taken out again.
    AccessoryRegistry::shared()->detach(id);
    // The input is not a palindrome, so bytes left in their order would fail; no bytes at all give
    // no bytes back.
    EXPECT_EQ(ComponentTorskController::reverseByteOrder({1, 2, 3}), (Data{3, 2, 1}));
    EXPECT_TRUE(ComponentTorskController::reverseByteOrder({}).empty());
}

/*
 * Tests the devices that the "accessories" fixture describes: connected accessories in the shared
 * registry, HID devices and power sources by identifier, and the audio route. A test writes the
 * JSON file into a FixtureRoot and then asks the public calls, which follow the file as it is at
 * that moment. A file with any fault counts as no file at all.
 */
#include <gtest/gtest.h>

#include "platform/accessories.h"
#include "platform/accessory_devices.h"
#include "platform/audio_session.h"
#include "platform/log.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
using namespace platform::diagnostics;
namespace pt = platform::testing;

namespace {

constexpr const char *kAccessories = R"({
  "connected": [{"modelNumber": "OLV-100", "serialNumber": "E1", "information": {"firmware": "1.2"}},
                {"serialNumber": "S1", "information": {"kind": "stylus"}}],
  "hidDevices": {"isker": {"serialNumber": "S1", "reports": {"17": "cover", "13": "battery"}}},
  "powerSources": {"mirren": {"information": {"charge": 80}}},
  "audioRoute": {"outputs": ["Speaker", "Headphones"]}
})";

} // namespace

TEST(AccessoryDevices, TheFixturesAccessoriesAreConnectedFirstInTheProcessRegistry) {
    pt::FixtureRoot root;
    auto registry = AccessoryRegistry::shared();
    // Attached before the file is written, yet listed after the file's two accessories below: the
    // order is by source, not by time.
    const uint32_t attached = registry->attach("BC-W301", "C1", {});
    root.write("accessories", kAccessories);
    auto connected = registry->connectedAccessories();
    ASSERT_EQ(connected.size(), 3u);
    EXPECT_EQ(connected[0].modelNumber, "OLV-100");
    // The second entry has no model number, which gives an empty optional and not an empty string.
    EXPECT_EQ(connected[1].modelNumber, std::nullopt);
    EXPECT_EQ(connected[1].serialNumber, "S1");
    EXPECT_EQ(connected[2].connectionID, attached);
    EXPECT_NE(connected[0].connectionID, connected[1].connectionID);

    auto earphones = EADevice::deviceWithModelNumber(kWQOlvikModelNumber);
    ASSERT_TRUE(earphones);
    EXPECT_EQ(earphones->information(), (Dictionary{{"firmware", "1.2"}}));
    // Found by its serial number although it came from attach and not from the file.
    ASSERT_TRUE(EADevice::deviceWithSerialNumber("C1"));
    EXPECT_FALSE(EADevice::deviceWithModelNumber(kWQOlvikCaseModelNumber));

    // Read again, the file's accessories are replaced; the attached one stays.
    root.write("accessories", R"({"connected": [{"modelNumber": "OLV-110"}]})");
    connected = registry->connectedAccessories();
    ASSERT_EQ(connected.size(), 2u);
    // The new file has one accessory, so the list shrinks from three to two; entries from the
    // earlier file don't linger.
    EXPECT_EQ(connected[0].modelNumber, "OLV-110");
    EXPECT_EQ(connected[1].connectionID, attached);
    // The shared registry lasts as long as the process, so an accessory left attached would show
    // up in later tests that expect an empty list.
    EXPECT_TRUE(registry->detach(attached));
    // A registry of its own never lists them.
    EXPECT_TRUE(AccessoryRegistry().connectedAccessories().empty());
}

TEST(AccessoryDevices, HIDAndPowerSourceDevicesAnswerByIdentifier) {
    pt::FixtureRoot root;
    root.write("accessories", kAccessories);
    auto stylus = IOHIDDevice::deviceWithDeviceIdentifier(kWQIODeviceIsker);
    ASSERT_TRUE(stylus);
    EXPECT_EQ(stylus->serialNumber(), "S1");
    // Reports are keyed by decimal text in the file, "17", and asked for by number.
    EXPECT_EQ(stylus->stringFromHIDReport(17), "cover");
    EXPECT_EQ(stylus->stringFromHIDReport(12), std::nullopt);
    // This identifier is listed under powerSources, so the HID lookup doesn't find it, while the
    // power source lookup below does.
    EXPECT_FALSE(IOHIDDevice::deviceWithDeviceIdentifier(kWQIODeviceMirren));
    auto battery = PowerSourceDevice::deviceWithDeviceIdentifier(kWQIODeviceMirren);
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->serialNumber(), std::nullopt);
    EXPECT_EQ(battery->information(), (Dictionary{{"charge", 80}}));
    ASSERT_EQ(audio::currentRouteOutputs().size(), 2u);
    // The outputs keep the file's order, with "Headphones" second.
    EXPECT_EQ(audio::currentRouteOutputs()[1].portType, audio::kPortHeadphones);
}

TEST(AccessoryDevices, ABadFileIsIgnoredWhole) {
    // In order: an unknown key beside a good accessory, a report number of 256, a report that
    // isn't text, an output that isn't text, a route without outputs, and an array at the top. The
    // first shows that even the good entry is dropped.
    const char *bad[] = {
        R"({"connected": [{"modelNumber": "OLV-100"}, {"model": "x"}]})",
        R"({"hidDevices": {"isker": {"reports": {"256": "x"}}}})",
        R"({"hidDevices": {"isker": {"reports": {"1": 2}}}})",
        R"({"audioRoute": {"outputs": [1]}})",
        R"({"audioRoute": {}})",
        R"([])",
    };
    for (const char *file : bad) {
        pt::FixtureRoot root;
        log::CaptureSink capture;
        root.write("accessories", file);
        // Every kind of device is asked for, whichever section holds the fault, since one bad
        // section must empty them all.
        EXPECT_TRUE(AccessoryRegistry::shared()->connectedAccessories().empty()) << file;
        EXPECT_FALSE(IOHIDDevice::deviceWithDeviceIdentifier(kWQIODeviceIsker)) << file;
        EXPECT_TRUE(audio::currentRouteOutputs().empty()) << file;
        EXPECT_TRUE(capture.contains(log::Level::Error, "fixture accessories ignored")) << file;
    }
}

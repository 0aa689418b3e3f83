/*
 * Checks the multitouch device and the display when both are described by JSON fixture files, and
 * a fake device that can be told to fail. A test writes a fixture under a temporary root and then
 * asks for the default device or display, which is built from that file. A missing or malformed
 * fixture gives no device or display, and a malformed one is also logged as an error. The fake
 * takes its description from code instead and stays in place for its scope.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/display.h"
#include "platform/log.h"
#include "platform/multitouch.h"
#include "platform/testing/fake_multitouch.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// Report ids are hex strings in either letter case, so 0xa9 answers a request for 0xA9. Keys under
// answers are whole requests, byte by byte.
constexpr const char *kDevice = R"({
  "registryEntry": "multitouch", "firmwareVersion": 468, "startResult": 0, "powered": true,
  "supportsForce": true,
  "reports": {"0x7F": {"$hex": "00 00 02 80"}, "0x2D": {"$hex": "EE"}, "0xa9": {"$hex": "01"}},
  "answers": {"60 B1 02 00 00 00 00 00": {"$hex": "12 34 56"}},
  "regions": {"3": {"$hex": "01 02 0A 01 00 05 03"}}
})";

// Reads one report into a buffer of the given capacity and cuts it to the length the device
// reported. As read starts at 0, a failure that leaves it alone gives empty data; pass status to
// learn the cause.
Data get(multitouch::Device &device, uint8_t id, uint32_t capacity, multitouch::Status *status = nullptr) {
    Data buffer(capacity);
    uint32_t read = 0;
    const multitouch::Status s = device.getReport(id, buffer.data(), capacity, read);
    if (status) {
        *status = s;
    }
    buffer.resize(read);
    return buffer;
}

} // namespace

TEST(MultitouchFixture, TheDefaultDeviceAnswersFromTheFile) {
    pt::FixtureRoot root;
    root.write("multitouch", kDevice);
    root.write("registry", R"({"entries": [{"name": "multitouch", "properties": {"ResetCount": 4}}]})");
    auto device = multitouch::createDefaultDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->start(0x10000001), multitouch::kSuccess);
    // The fixture gives the version in decimal: 468 is 0x1d4.
    EXPECT_EQ(device->firmwareVersion(), 0x1d4u);
    EXPECT_TRUE(device->supportsForce());
    EXPECT_EQ(device->registryService()->property("ResetCount"), Value(4));

    EXPECT_EQ(get(*device, 0x7F, 4), (Data{0x00, 0x00, 0x02, 0x80}));
    EXPECT_EQ(get(*device, 0x7F, 2), (Data{0x00, 0x00})); // stops at the capacity
    EXPECT_EQ(get(*device, 0xA9, 1), Data{0x01});
    multitouch::Status status;
    EXPECT_TRUE(get(*device, 0xC4, 128, &status).empty());
    EXPECT_EQ(status, multitouch::kNoAnswer);

    // 0x2D answers the last 0x2C request, else its own entry.
    EXPECT_EQ(get(*device, 0x2D, 128), Data{0xEE});
    // These eight bytes match the key under answers in kDevice, so the next read of 0x2D returns
    // 12 34 56 in place of its own EE.
    const uint8_t chipId[] = {0x60, 0xB1, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(device->setReport(0x2C, chipId, sizeof chipId), multitouch::kSuccess);
    EXPECT_EQ(get(*device, 0x2D, 128), (Data{0x12, 0x34, 0x56}));
    // The cast to a reference throws if the device is of another type, so the test cannot go on
    // with a wrong one.
    auto &scripted = dynamic_cast<multitouch::ScriptedDevice &>(*device);
    EXPECT_EQ(scripted.sets().size(), 1u);

    std::array<uint8_t, multitouch::kRegionSize> region{};
    EXPECT_EQ(device->sensorRegion(3, region), multitouch::kSuccess);
    EXPECT_EQ(region[2], 0x0A);
    // Region 2 is not in the fixture, so the call must fail instead of handing back the buffer as
    // it was.
    EXPECT_NE(device->sensorRegion(2, region), multitouch::kSuccess);
}

TEST(MultitouchFixture, MissingOrBadFilesMeanNoDevice) {
    pt::FixtureRoot root;
    EXPECT_FALSE(multitouch::createDefaultDevice());
    // Each text breaks a single rule, and the log must name the place by its pointer. For example,
    // 0x100 does not fit the one byte of a report id, and "6" is half a hex byte.
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {R"({"reports": {"0x100": {"$hex": "00"}}})", "/reports/0x100: not a report id"},
        {R"({"reports": {"0x7F": "00"}})", "/reports/0x7F: not data"},
        {R"({"regions": {"3": {"$hex": "01 02"}}})", "/regions/3: not 7 bytes"},
        {R"({"answers": {"6": {"$hex": "01"}}})", "/answers/6: not a request"},
        {R"({"firmwareVersion": -1})", "/firmwareVersion: out of range"},
        {R"({"firmware": 1})", "/firmware: unknown key"},
        {R"({"powered": 1})", "/powered: not a boolean"},
    };
    for (const auto &c : cases) {
        root.write("multitouch", c.text);
        // A fresh sink for each case keeps an earlier error from satisfying a later check.
        log::CaptureSink capture;
        EXPECT_FALSE(multitouch::createDefaultDevice()) << c.text;
        EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.text;
    }
}

TEST(MultitouchFake, InjectsFailuresAndCallsBackOnItsOwnThread) {
    multitouch::Description d;
    d.reports[0x7F] = {1, 2, 3, 4};
    pt::ScopedFakeMultitouch fake(d);
    auto device = multitouch::createDefaultDevice();
    ASSERT_TRUE(device);
    fake.last()->failGet(0x7F, registry::kError);
    multitouch::Status status;
    EXPECT_TRUE(get(*device, 0x7F, 4, &status).empty());
    EXPECT_EQ(status, registry::kError);

    // The callback is passed as a plain function with a context pointer, so the lambda cannot
    // capture; static variables can be used without that.
    static std::thread::id callbackThread;
    static int32_t received;
    device->registerGavrinChangedCallback(
        [](multitouch::Device *, int32_t value, void *) {
            callbackThread = std::this_thread::get_id();
            received = value;
        },
        nullptr);
    // The value is checked right after this call, so emitGavrinValue must not return before the
    // callback on the other thread has finished.
    EXPECT_TRUE(fake.last()->emitGavrinValue(-7));
    EXPECT_EQ(received, -7);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    fake.setAbsent(true);
    EXPECT_FALSE(multitouch::createDefaultDevice());
    // The refused creation is not recorded, so the first device remains the only one.
    EXPECT_EQ(fake.created().size(), 1u);
}

TEST(DisplayFixture, MainDisplayAndItsCanvasSizes) {
    pt::FixtureRoot root;
    EXPECT_FALSE(display::mainDisplayName());
    EXPECT_FALSE(display::openFrameBuffer("disp0"));
    root.write("display", R"({"mainDisplay": "disp0",
        "frameBuffers": {"disp0": {"canvasSizes": [[750, 1334], [1170.5, 2532]]}, "tv": {"canvasSizes": []}}})");
    EXPECT_EQ(display::mainDisplayName(), "disp0");
    auto fb = display::openFrameBuffer("disp0");
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->canvasSizes().back(), (std::pair<double, double>{1170.5, 2532}));
    // An empty size list is valid and still gives a frame buffer, unlike a name that the file does
    // not list.
    EXPECT_TRUE(display::openFrameBuffer("tv")->canvasSizes().empty());
    EXPECT_FALSE(display::openFrameBuffer("other"));

    // The faults are a name that is not a string, a size with one number instead of two, and an
    // unknown key.
    for (const char *bad : {R"({"mainDisplay": 1})", R"({"frameBuffers": {"a": {"canvasSizes": [[1]]}}})",
                            R"({"frameBuffers": {"a": {"sizes": []}}})"}) {
        root.write("display", bad);
        log::CaptureSink capture;
        EXPECT_FALSE(display::mainDisplayName()) << bad;
        EXPECT_FALSE(display::openFrameBuffer("a")) << bad;
        EXPECT_TRUE(capture.contains(log::Level::Error, "fixture display ignored")) << bad;
    }
}

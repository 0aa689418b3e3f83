// The bundle as a HID host loads it: its library dlopen'd, its plug-in found by class name and
// attached to a scripted controller; reports in, events and the idle disconnect out.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/hid.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/runtime.h"
#include "platform/testing/fresh_process.h"
#include "platform/testing/manual_timers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace hid = platform::hid;
using platform::Dictionary;
using platform::Value;
using Report = std::vector<uint8_t>;

constexpr const char *kLibrary = MARREK_BUNDLE "/libmarrek.so";
constexpr const char *kSendFailure = "Unable to send output report to Ostrel controller.";

// Product 261 is the one the bundle's matching rules accept; 262 gives a controller they reject.
// The serial number is there so that a test can check that the plug-in withholds it from clients.
Dictionary controllerProperties(int productID = 261) {
    return {{hid::kVendorIDKey, Value(12090)},        {hid::kProductIDKey, Value(productID)},
            {hid::kManufacturerKey, Value("Quenta")}, {hid::kProductKey, Value("Ostrel")},
            {hid::kTransportKey, Value("Bluetooth")}, {hid::kPrimaryUsagePageKey, Value(1)},
            {hid::kPrimaryUsageKey, Value(5)},        {"SerialNumber", Value("OS-0001")}};
}

// Collects what the plug-in dispatches. Events can come in on the thread that handles reports
// while the test thread takes them, hence the mutex around both. take empties the list, so a call
// returns just the events since the previous one.
class RecordingDispatcher final : public hid::EventDispatcher {
public:
    void dispatchEvent(const hid::NumericEvent &event) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fEvents.push_back(event);
    }
    std::vector<hid::NumericEvent> take() {
        std::lock_guard<std::mutex> lock(fMutex);
        return std::exchange(fEvents, {});
    }

private:
    std::mutex fMutex;
    std::vector<hid::NumericEvent> fEvents;
};

// A report with the buttons byte, axes at rest and the ten motion values given.
Report report(uint8_t buttons = 0, uint8_t axis1 = 127, uint8_t axis2 = 127, std::array<int16_t, 10> motion = {}) {
    Report r(23, 0);
    r[0] = axis1;
    r[1] = axis2;
    r[2] = buttons;
    // Ten values of two bytes fill offsets 3 to 22, the rest of the report, low byte first. The
    // cast to uint16_t keeps the bit pattern of negative values: -32768 is written as 00 80, and
    // 1000 at index 9 puts E8 at offset 21 and 03 at offset 22.
    for (size_t i = 0; i < motion.size(); ++i) {
        r[3 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(motion[i]) & 0xFF);
        r[4 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(motion[i]) >> 8);
    }
    return r;
}

// Motion values: accelerometer x y z, gyroscope x y z, orientation x y z w.
std::array<int16_t, 10> motion(std::initializer_list<std::pair<size_t, int16_t>> values) {
    std::array<int16_t, 10> m{};
    for (const auto &[index, value] : values) {
        m[index] = value;
    }
    return m;
}

// Drives one plug-in from the test thread with three things under control: the clock, moved by
// hand through fTime; the report queue, drained by feed; and the main queue, run by a thread of
// its own. A test normally calls attach, feeds reports, advances the clock and then looks at the
// events and the set-report calls. The loaded bundle is shared by the suite; the rest is new for
// each test.
class MarrekTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        ASSERT_TRUE(host().load(MARREK_BUNDLE, &error)) << error;
    }
    static hid::ServicePluginHost &host() {
        static auto *instance = new hid::ServicePluginHost;
        return *instance;
    }

    void SetUp() override {
        fMainLoop = std::thread([] { platform::runMainLoop(); });
        fController = hid::ScriptedReportSource::create(controllerProperties());
    }
    // The order matters. Cancelling comes first and the empty sync then waits for what it queued,
    // because the cancel handler writes to fCancelCalls through a raw this. The stop is posted
    // rather than called, so main-queue work posted earlier runs before it, and the thread is
    // joined because destroying a joinable std::thread ends the process.
    void TearDown() override {
        if (fPlugin) {
            fPlugin->cancel();
        }
        fQueue->sync([] {});
        fPlugin.reset();
        platform::DispatchQueue::main()->async([] { platform::stopMainLoop(); });
        fMainLoop.join();
    }

    // Failure is reported with EXPECT and a null return, as ASSERT cannot leave a function that
    // returns a value; callers assert on the result. fPlugin keeps a second reference, so TearDown
    // can cancel the plug-in even when a test ends early.
    std::shared_ptr<hid::ServicePlugin> attach(Dictionary settings = {}) {
        std::string error;
        auto attached = host().attach(
            fController->service(), fQueue, fDispatcher, [this] { ++fCancelCalls; }, settings, &error);
        EXPECT_TRUE(attached) << error;
        if (!attached) {
            return nullptr;
        }
        EXPECT_EQ(attached->score, 100);
        fPlugin = attached->plugin;
        return fPlugin;
    }
    // Pushes the report and waits until the plug-in has handled it.
    std::vector<hid::NumericEvent> feed(const Report &r, uint32_t reportID = 0) {
        fController->pushReport(reportID, r);
        // An empty block on the queue that handles reports returns after the work queued before
        // it, so take sees the events of this report without a sleep.
        fQueue->sync([] {});
        return fDispatcher->take();
    }
    size_t disconnects() const { return fController->setReportCalls().size(); }

    platform::testing::TempStateRoot fRoot;
    platform::testing::ScopedManualTime fTime;
    std::thread fMainLoop;
    std::shared_ptr<platform::DispatchQueue> fQueue = platform::DispatchQueue::create("marrek-test.reports");
    std::shared_ptr<RecordingDispatcher> fDispatcher = std::make_shared<RecordingDispatcher>();
    std::shared_ptr<hid::ScriptedReportSource> fController;
    std::shared_ptr<hid::ServicePlugin> fPlugin;
    std::atomic<int> fCancelCalls{0};
};

// Fields compared exactly in kind (integer or double) and value.
using Fields = std::map<uint32_t, hid::FieldValue>;
struct Expected {
    uint32_t type;
    Fields fields;
};

// A case sets the previous state with before, sends report after a pause of 200 s, and is judged
// twice: by its events and by whether the idle check 130 s later disconnects. Bits 0, 1 and 2 have
// a field each (0x230005, 0x23000F, 0x230006), bits 3 and 4 share 0x230007, and bits 5 and 6 make
// separate events, bit 5 first.
TEST_F(MarrekTest, ReportSequencesGiveTheirEvents) {
    // Raw bytes are compared, not scaled values: axis 1 going from 128 to 129 scales to 0.0 both
    // times and still gives an event. The last case sends 10 bytes, so motion value 9 at offsets
    // 21 and 22 keeps its 1000; were the tail zeroed, a motion container would come as well. Byte
    // 200 scales to 2 * 200 / 255 - 1, about 0.5686, and the expected literal has the rounding of
    // single precision.
    const struct Case {
        const char *name;
        std::vector<Report> before;
        Report report;
        std::vector<Expected> events;
        bool resetsIdle;
    } cases[] = {
        {"axis 1 inside the dead zone",
         {report(0, 128)},
         report(0, 129),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 0}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"bit 5 pressed", {}, report(0x20), {{3, {{0x30000, 12}, {0x30001, 233}, {0x30002, 1}, {0x30004, 1}}}}, true},
        {"bit 5 released",
         {report(0x20)},
         report(0),
         {{3, {{0x30000, 12}, {0x30001, 233}, {0x30002, 0}, {0x30004, 1}}}},
         true},
        {"bit 6 pressed", {}, report(0x40), {{3, {{0x30000, 12}, {0x30001, 234}, {0x30002, 1}, {0x30004, 1}}}}, true},
        {"bits 5 and 6 together",
         {},
         report(0x60),
         {{3, {{0x30000, 12}, {0x30001, 233}, {0x30002, 1}, {0x30004, 1}}},
          {3, {{0x30000, 12}, {0x30001, 234}, {0x30002, 1}, {0x30004, 1}}}},
         true},
        {"bit 7 is not used", {}, report(0x80), {}, false},
        {"bit 0",
         {},
         report(0x01),
         {{35, {{0x230005, 1}, {0x230006, 0}, {0x230007, 0}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"bit 1",
         {},
         report(0x02),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 0}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 1}}}},
         true},
        {"bit 2",
         {},
         report(0x04),
         {{35, {{0x230005, 0}, {0x230006, 1}, {0x230007, 0}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"bit 3",
         {},
         report(0x08),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 1}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"bit 4",
         {},
         report(0x10),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 1}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"bits 3 and 4",
         {},
         report(0x18),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 1}, {0x23000D, 0.0}, {0x23000E, 0.0}, {0x23000F, 0}}}},
         true},
        {"axes at their ends",
         {},
         report(0, 0, 255),
         {{35, {{0x230005, 0}, {0x230006, 0}, {0x230007, 0}, {0x23000D, -1.0}, {0x23000E, 1.0}, {0x23000F, 0}}}},
         true},
        {"an unchanged report", {report(0x21, 10, 20)}, report(0x21, 10, 20), {}, false},
        {"a 30-byte report is cut to 23",
         {report(0x01)},
         [] {
             Report r = report(0x01);
             // Fills just the seven added bytes with 0xAB. The first 23 equal the report before,
             // so neither an event nor an idle reset may follow.
             r.resize(30, 0xAB);
             return r;
         }(),
         {},
         false},
        {"a 10-byte report is merged over the last",
         {report(0, 127, 127, motion({{9, 1000}}))},
         Report{200, 127, 0, 0, 0, 0, 0, 0, 0, 0},
         {{35,
           {{0x230005, 0},
            {0x230006, 0},
            {0x230007, 0},
            {0x23000D, 0.5686274766921997},
            {0x23000E, 0.0},
            {0x23000F, 0}}}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fController = hid::ScriptedReportSource::create(controllerProperties());
        fTime.advance(1000); // a fresh plug-in at a fresh time
        auto plugin = attach();
        ASSERT_TRUE(plugin);
        const uint64_t sender = fController->service()->registryID();
        // Uses up the change of both axes from 0 to 127; without it that change would appear among
        // the events of the first report in the case and, for the bit 7 case, give an event where
        // none is expected.
        feed(report()); // at rest, from the zero-filled start
        for (const Report &r : c.before) {
            feed(r);
        }
        fTime.advance(200);
        const auto events = feed(c.report);
        ASSERT_EQ(events.size(), c.events.size());
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, c.events[i].type);
            EXPECT_EQ(events[i].fields, c.events[i].fields);
            EXPECT_EQ(events[i].flags, 1u);
            EXPECT_EQ(events[i].senderID, sender);
            EXPECT_EQ(events[i].timestamp, fTime.clock().absoluteTicks());
        }
        // Made 200 s before the report: idle at the 330 s check unless the report was activity.
        fTime.advance(130);
        EXPECT_EQ(disconnects(), c.resetsIdle ? 0u : 1u);
        plugin->cancel();
        fPlugin.reset();
    }
}

TEST_F(MarrekTest, ReportsWithANonZeroIDAreIgnored) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    feed(report());
    for (uint32_t id : {1u, 2u, 255u}) {
        EXPECT_TRUE(feed(report(0x01), id).empty()) << id;
    }
    // Nothing of them was kept: the same report with ID 0 is a change.
    EXPECT_EQ(feed(report(0x01)).size(), 1u);
}

TEST_F(MarrekTest, AxisBytesScaleWithADeadZone) {
    // The expected values are single-precision results widened to double. Byte 1 gives 2 / 255 -
    // 1, about -0.9922. The dead zone covers bytes 125 to 129, where the formula would give values
    // such as -0.0039 for 127. It is centred on 127 while the scale is centred on 127.5, so the
    // first values outside differ in size: -0.0275 at 124 and 0.0196 at 130.
    const struct {
        uint8_t byte;
        double value;
    } cases[] = {{0, -1.0},  {1, -0.99215686321258545},   {124, -0.027450978755950928}, {125, 0.0}, {127, 0.0},
                 {129, 0.0}, {130, 0.019607901573181152}, {254, 0.99215686321258545},   {255, 1.0}};
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        feed(report(0x01)); // axis 2 moves away and back so every case makes an event
        const auto events = feed(report(0, c.byte));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].fields.at(0x23000D), hid::FieldValue(c.value));
    }
}

TEST_F(MarrekTest, MotionChangesGiveOneContainerWithTheSequence) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    const uint64_t sender = fController->service()->registryID();
    // A change in one motion group sends all three children again, the unchanged ones with their
    // held values. Raw ends map to round numbers: for the gyroscope 65535 * 800 / 13107 - 2000 is
    // 2000, for the accelerometer 65535 * 32 / 65535 - 16 is 16. Orientation has no offset, so
    // -32768 / 32767 goes slightly past -1.
    const struct {
        std::array<int16_t, 10> motion;
        Fields gyroscope, accelerometer, orientation;
    } cases[] = {
        {motion({{0, -32768}, {1, -32768}, {2, 32767}, {3, -32768}, {4, -32768}, {5, 32767}, {9, 32767}}),
         {{0x140000, -2000.0}, {0x140001, -2000.0}, {0x140002, 2000.0}},
         {{0xD0000, -16.0}, {0xD0001, -16.0}, {0xD0002, 16.0}},
         {{hid::kFieldOrientationQuaternionW, 1.0},
          {hid::kFieldOrientationQuaternionX, 0.0},
          {hid::kFieldOrientationQuaternionY, 0.0},
          {hid::kFieldOrientationQuaternionZ, 0.0}}},
        // The accelerometer alone, then the orientation alone.
        {motion({{0, 32767}, {1, -32768}, {2, 32767}, {3, -32768}, {4, -32768}, {5, 32767}, {9, 32767}}),
         {{0x140000, -2000.0}, {0x140001, -2000.0}, {0x140002, 2000.0}},
         {{0xD0000, 16.0}, {0xD0001, -16.0}, {0xD0002, 16.0}},
         {{hid::kFieldOrientationQuaternionW, 1.0},
          {hid::kFieldOrientationQuaternionX, 0.0},
          {hid::kFieldOrientationQuaternionY, 0.0},
          {hid::kFieldOrientationQuaternionZ, 0.0}}},
        {motion({{0, 32767},
                 {1, -32768},
                 {2, 32767},
                 {3, -32768},
                 {4, -32768},
                 {5, 32767},
                 {6, -32768},
                 {7, 16384},
                 {9, -32767}}),
         {{0x140000, -2000.0}, {0x140001, -2000.0}, {0x140002, 2000.0}},
         {{0xD0000, 16.0}, {0xD0001, -16.0}, {0xD0002, 16.0}},
         {{hid::kFieldOrientationQuaternionW, -1.0},
          {hid::kFieldOrientationQuaternionX, -1.0000305175781250},
          {hid::kFieldOrientationQuaternionY, 0.50001525878906250},
          {hid::kFieldOrientationQuaternionZ, 0.0}}},
    };
    // Moves the axes to rest so that the cases change motion values alone. Its own motion values
    // are 0 like the starting state, so it makes no container and the sequence still begins at 0.
    feed(report());
    int64_t sequence = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(sequence);
        const auto events = feed(report(0, 127, 127, c.motion));
        ASSERT_EQ(events.size(), 1u);
        const hid::NumericEvent &container = events[0];
        EXPECT_EQ(container.type, 1u);
        EXPECT_EQ(container.fields, (Fields{{0x10000, 0xFF00}, {0x10001, 59}, {0x10002, 1}}));
        EXPECT_EQ(container.flags, 0u);
        EXPECT_EQ(container.senderID, sender);
        ASSERT_EQ(container.children.size(), 3u);
        const hid::NumericEvent &gyroscope = container.children[0], &accelerometer = container.children[1],
                                &orientation = container.children[2];
        // The sequence number is the same in the gyroscope and accelerometer children of one
        // container and rises by one with the next; the orientation child carries none, so its
        // table entry is compared as it stands.
        Fields gyroscopeFields = c.gyroscope, accelerometerFields = c.accelerometer;
        gyroscopeFields[0x140005] = sequence;
        accelerometerFields[0xD0005] = sequence;
        EXPECT_EQ(gyroscope.type, 20u);
        EXPECT_EQ(gyroscope.fields, gyroscopeFields);
        EXPECT_EQ(accelerometer.type, 13u);
        EXPECT_EQ(accelerometer.fields, accelerometerFields);
        EXPECT_EQ(orientation.type, hid::kEventTypeOrientation);
        EXPECT_EQ(orientation.fields, c.orientation);
        EXPECT_EQ(orientation.options, 1u);
        EXPECT_EQ(orientation.flags, 0u);
        for (const auto &child : container.children) {
            EXPECT_EQ(child.senderID, sender);
        }
        ++sequence;
    }
}

TEST_F(MarrekTest, OnlyGyroscopeStepsBeyondTheThresholdsAreActivity) {
    // A raw step is worth 800 / 13107, about 0.061. For x and y the limit lies between 122 steps
    // (7.45) and 123 (7.51), for z between 491 (29.97) and 492 (30.03), and the sign does not
    // matter. The accelerometer row shows that even a step of 30000 is no activity.
    const struct {
        size_t axis; // 3, 4, 5: gyroscope x, y, z
        int16_t step;
        bool activity;
    } cases[] = {{3, 122, false}, {3, 123, true}, {4, -122, false}, {4, -123, true},
                 {5, 491, false}, {5, 492, true}, {5, -492, true},  {0, 30000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " step " << c.step);
        fController = hid::ScriptedReportSource::create(controllerProperties());
        fTime.advance(1000);
        auto plugin = attach();
        ASSERT_TRUE(plugin);
        feed(report());
        // Starts from 100 so that the step is measured from the previous report, not from zero:
        // 122 more makes 222, yet is no activity.
        feed(report(0, 127, 127, motion({{c.axis, 100}})));
        fTime.advance(200);
        EXPECT_EQ(feed(report(0, 127, 127, motion({{c.axis, static_cast<int16_t>(100 + c.step)}}))).size(), 1u);
        fTime.advance(130);
        EXPECT_EQ(disconnects(), c.activity ? 0u : 1u);
        plugin->cancel();
        fPlugin.reset();
    }
}

TEST_F(MarrekTest, IdleControllerIsDisconnectedOnceAtTheFirstCheckAfterTheTimeout) {
    platform::log::CaptureSink capture;
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    // Quiet time has to exceed 300 s, so the check at exactly 300 s does nothing and the one at
    // 330 s disconnects. The timer ends with that attempt, which is why another 3000 s add no
    // second call and nothing is pending.
    fTime.advance(299);
    EXPECT_EQ(disconnects(), 0u);
    fTime.advance(1); // the check at 300 s: not more than the timeout
    EXPECT_EQ(disconnects(), 0u);
    fTime.advance(30);
    EXPECT_EQ(fController->setReportCalls(), (std::vector<hid::SetReportCall>{{2, 0, {0x01}}}));
    EXPECT_TRUE(capture.contains("disconnectIfIdle disconnecting..."));
    fTime.advance(3000);
    EXPECT_EQ(disconnects(), 1u);
    EXPECT_TRUE(fTime.timers().pending().empty());
    EXPECT_FALSE(capture.contains(kSendFailure));
}

TEST_F(MarrekTest, FailedDisconnectIsLoggedAndNotRetried) {
    platform::log::CaptureSink capture;
    fController->setSetReportError("the controller is gone");
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    fTime.advance(330);
    // A failed call is recorded as well, so the count is 1 here and stays 1: the attempt itself
    // ends the checks, whatever its result.
    EXPECT_EQ(disconnects(), 1u);
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, kSendFailure));
    fTime.advance(3000);
    EXPECT_EQ(disconnects(), 1u);
    EXPECT_EQ(capture.count(kSendFailure), 1u);
}

TEST_F(MarrekTest, HostSettingsShortenTheIdleWaits) {
    // Checks fall at 0.5, 1.0, 1.5, 2.0 and 2.5 s. At 2.0 the quiet time equals the timeout and is
    // not more than it, so the disconnect waits for 2.5. These numbers are exact in binary, so the
    // comparison does not hang on rounding.
    auto plugin = attach({{"IdleTimeout", Value(2.0)}, {"IdleCheckInterval", Value(0.5)}});
    ASSERT_TRUE(plugin);
    EXPECT_EQ(fTime.timers().pending(), (std::vector<double>{0.5}));
    fTime.advance(2.0);
    EXPECT_EQ(disconnects(), 0u);
    fTime.advance(0.5);
    EXPECT_EQ(disconnects(), 1u);
}

TEST_F(MarrekTest, PreferenceTurnsIdleDetectionOff) {
    // Set before attach, so that it is in place when the plug-in would make its timer: the created
    // count of 0 shows there is none, not one that is ignored.
    ASSERT_TRUE(platform::Preferences::suite("com.quenta.GameController.HID")
                    ->setValue("OstrelDisableIdleDetection", Value(true)));
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    EXPECT_EQ(fTime.timers().createdCount(), 0u);
    fTime.advance(10000);
    EXPECT_EQ(disconnects(), 0u);
    EXPECT_EQ(plugin->propertyForKey("OstrelDisableIdleDetection", nullptr), Value(true));
}

TEST_F(MarrekTest, DebugPropertyDescribesThePlugin) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    auto connection = std::make_shared<hid::Connection>("test");
    const auto debug = [&] { return plugin->propertyForKey("ServicePluginDebug", connection); };
    EXPECT_EQ(debug(), Value(Dictionary{{"PluginName", Value("OstrelHIDServicePlugin")},
                                        {"cancelHandler", Value(true)},
                                        {"dispatchQueue", Value(true)},
                                        {"activated", Value(true)},
                                        {"clientAdded", Value(false)},
                                        {"OstrelDisableIdleDetection", Value(false)}}));
    plugin->clientNotification(connection, true);
    EXPECT_EQ(debug()->find("clientAdded")->boolValue(), true);
    plugin->clientNotification(connection, false);
    EXPECT_EQ(debug()->find("clientAdded")->boolValue(), false);
    EXPECT_EQ(plugin->description(), "OstrelHIDServicePlugin");
}

TEST_F(MarrekTest, ClientsReachOnlyTheDeviceIdentity) {
    platform::log::setThreshold(platform::log::Level::Debug);
    platform::log::CaptureSink capture;
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    const Dictionary properties = controllerProperties();
    for (const char *key :
         {"VendorID", "ProductID", "Manufacturer", "Product", "Transport", "PrimaryUsagePage", "PrimaryUsage"}) {
        EXPECT_EQ(plugin->propertyForKey(key, nullptr), properties.at(key)) << key;
    }
    EXPECT_EQ(plugin->propertyForKey("SerialNumber", nullptr), std::nullopt);
    EXPECT_EQ(plugin->propertyForKey("NoSuchKey", nullptr), std::nullopt);
    EXPECT_TRUE(capture.contains(platform::log::Level::Debug, "SerialNumber is not readable"));
    for (const char *key : {"SerialNumber", "VendorID", "ReportInterval"}) {
        EXPECT_FALSE(plugin->setProperty(Value(1), key, nullptr)) << key;
    }
    EXPECT_TRUE(capture.contains(platform::log::Level::Debug, "VendorID is not writable"));
    EXPECT_EQ(plugin->propertyForKey("VendorID", nullptr), Value(12090));
    platform::log::setThreshold(platform::log::Level::Default);
}

TEST_F(MarrekTest, EventMatchingAnswersOnlyConsumerKeys) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    // The type must be the integer 3: another number, the string "3" and a missing dictionary get
    // no answer. The reply is expected to carry fixed numbers, not the clock or the sender of this
    // controller.
    const Dictionary keys{{"EventType", Value(3)}}, pointer{{"EventType", Value(1)}}, text{{"EventType", Value("3")}};
    auto event = plugin->eventMatching(&keys, nullptr);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, 3u);
    EXPECT_EQ(event->timestamp, 1234u);
    EXPECT_EQ(event->senderID, 5678u);
    EXPECT_TRUE(event->fields.empty());
    EXPECT_EQ(plugin->eventMatching(&pointer, nullptr), std::nullopt);
    EXPECT_EQ(plugin->eventMatching(&text, nullptr), std::nullopt);
    EXPECT_EQ(plugin->eventMatching(nullptr, nullptr), std::nullopt);
}

TEST_F(MarrekTest, CancelCallsTheHostsHandlerOnceAndStopsReports) {
    platform::log::CaptureSink capture;
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    plugin->cancel();
    plugin->cancel();
    fQueue->sync([] {});
    EXPECT_EQ(fCancelCalls, 1);
    EXPECT_EQ(capture.count("cancel calling cancel handler"), 1u);
    EXPECT_TRUE(feed(report(0x01)).empty());
    EXPECT_TRUE(fTime.timers().pending().empty());
    fTime.advance(1000);
    EXPECT_EQ(disconnects(), 0u);
}

TEST_F(MarrekTest, EventsWithoutADispatcherAreDropped) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    // Both strong references have to go for the plug-in's weak one to expire. The new dispatcher
    // gives feed something to read but is unknown to the plug-in until setEventDispatcher, so the
    // first report ends nowhere.
    auto kept = fDispatcher;
    fDispatcher.reset();
    kept.reset(); // the plug-in holds it weakly: gone now
    fDispatcher = std::make_shared<RecordingDispatcher>();
    EXPECT_TRUE(feed(report(0x01)).empty());
    plugin->setEventDispatcher(fDispatcher);
    EXPECT_EQ(feed(report(0x00)).size(), 1u); // the drop still moved the previous report on
}

TEST_F(MarrekTest, PluginReleasedWhileReportsArrive) {
    auto plugin = attach();
    ASSERT_TRUE(plugin);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (uint8_t i = 0; !stop; ++i) {
            fController->pushReport(0, report(i & 0x7F));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    plugin.reset();
    fPlugin.reset(); // the last reference goes while reports are queued
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pusher is joined before the queue is drained, so no report can come in after the sync,
    // and the open count then shows that releasing the plug-in without cancel closed the device.
    stop = true;
    pusher.join();
    fQueue->sync([] {});
    EXPECT_EQ(fController->openDeviceCount(), 0u);
}

TEST_F(MarrekTest, HostAttachesOnlyTheMatchedController) {
    // Fails at the matching rules, before a plug-in is asked for; the bare service below passes
    // them and fails when the plug-in is made, which is why the two messages differ.
    auto other = hid::ScriptedReportSource::create(controllerProperties(262));
    EXPECT_TRUE(host().matches(*fController->service()));
    EXPECT_FALSE(host().matches(*other->service()));
    std::string error;
    EXPECT_FALSE(host().attach(other->service(), fQueue, fDispatcher, nullptr, {}, &error));
    EXPECT_EQ(error, "the matching rules of OstrelHIDServicePlugin do not select the service");
    // A service that matches but has no controller behind it: no plug-in.
    auto bare = hid::Service::create(controllerProperties());
    EXPECT_FALSE(host().attach(bare, fQueue, fDispatcher, nullptr, {}, &error));
    EXPECT_EQ(error, "OstrelHIDServicePlugin made no plug-in for the service");
}

TEST(MarrekBundle, BadBundlesAreRefusedWithTheReason) {
    platform::testing::TempStateRoot root;
    const std::string folder = root.path() + "/broken.bundle";
    std::filesystem::create_directories(folder);
    // The property list is readable and names a library that is not in the folder, so loading gets
    // as far as the library; the second path fails earlier, for want of a folder.
    std::ofstream(folder + "/bundle.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>BundleExecutable</key><string>libmissing.so</string>
<key>HIDServicePluginClass</key><string>OstrelHIDServicePlugin</string>
<key>HIDServiceMatching</key><dict/>
</dict></plist>)";
    hid::ServicePluginHost host;
    std::string error;
    EXPECT_FALSE(host.load(folder, &error));
    EXPECT_NE(error.find("libmissing.so"), std::string::npos) << error;
    EXPECT_FALSE(host.load(root.path() + "/none.bundle", &error));
    EXPECT_NE(error.find("no bundle folder"), std::string::npos) << error;
}

TEST(MarrekBundle, ExportedFunctionsSetTheLogAndAskForAnInternalBuild) {
    // A separate process is needed because the channel's category, the device properties and the
    // stored build answer are process-wide: other tests would see the changes, and an earlier call
    // could have fixed the answer already.
    platform::testing::expectInFreshProcess([] {
        struct Internal : platform::DeviceProperties {
            bool internal;
            explicit Internal(bool i) : internal(i) {}
            std::optional<Value> query(const std::string &q) const override {
                return q == "InternalBuild" ? std::optional<Value>(Value(internal)) : std::nullopt;
            }
        };
        void *library = platform::runtime::open(kLibrary, platform::runtime::Binding::Immediate);
        ASSERT_NE(library, nullptr);
        auto get =
            reinterpret_cast<const platform::log::Channel *(*)()>(platform::runtime::symbol(library, "getGCHIDLogger"));
        auto set =
            reinterpret_cast<void (*)(const char *)>(platform::runtime::symbol(library, "setGCHIDLoggerCategory"));
        auto internal = reinterpret_cast<bool (*)()>(platform::runtime::symbol(library, "gcHID_isInternalBuild"));
        ASSERT_TRUE(get && set && internal && platform::runtime::symbol(library, "OstrelPluginInit"));
        // Loading the library ran its initialiser.
        EXPECT_EQ(get()->subsystem(), "com.quenta.GameController.HID");
        EXPECT_EQ(get()->category(), "Ostrel");
        set("Other");
        EXPECT_EQ(get()->category(), "Other");
        // Has to be in place before the first call of internal, whose answer is kept: after the
        // switch to false it still returns true.
        platform::setDeviceProperties(std::make_shared<Internal>(true));
        EXPECT_TRUE(internal());
        platform::setDeviceProperties(std::make_shared<Internal>(false));
        EXPECT_TRUE(internal()); // asked once
        platform::setDeviceProperties(nullptr);
    });
}

} // namespace

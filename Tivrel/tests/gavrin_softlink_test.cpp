/*
 * Tests the Gavrin sensor manager against a fake multitouch device, and the lazy loading of
 * frameworks and of the Wi-Fi client functions. The manager tests follow a handler from start,
 * through values emitted by the device, to stop, including a stop that arrives while the handler
 * is running. The shared manager and its fake device live for the whole process, so a test must
 * fetch the device before the manager and stop its updates before returning. The loading tests
 * count attempts and log lines to show that success and failure are both remembered.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "DAGavrinManager.h"
#include "DASoftLinking.h"
#include "platform/log.h"
#include "platform/nearfield.h"
#include "platform/testing/fake_multitouch.h"
#include "platform/testing/fixture_root.h"
#include "platform/testing/gate.h"

using namespace platform;
namespace pt = platform::testing;

namespace {

// The shared manager over a fake device that stays for the process, whichever test makes it.
std::shared_ptr<pt::FakeMultitouchDevice> sharedDevice() {
    // The static runs this block once. The scoped fake is needed only while sharedInstance first
    // creates the manager, which keeps the device it was given then. A test that called
    // sharedInstance before this function would create the manager without the fake.
    static std::shared_ptr<pt::FakeMultitouchDevice> device = [] {
        pt::ScopedFakeMultitouch fake;
        DAGavrinManager::sharedInstance();
        return fake.last();
    }();
    return device;
}

} // namespace

// The seven bytes of region 3 map in order to the seven fields, so the third byte, 0x0A, is ten
// rows. Each number keeps a width of one byte.
TEST(DAGavrinManager, SensorRegionFromTheRegionRecord) {
    multitouch::Description d;
    d.regions[3] = {0x01, 0x02, 0x0A, 0x01, 0x00, 0x05, 0x03};
    pt::ScopedFakeMultitouch fake(d);
    DAGavrinManager manager;
    EXPECT_EQ(manager.sensorRegion(), (Dictionary{{"sensorType", Value(1)},
                                                  {"startRow", Value(2)},
                                                  {"rows", Value(10)},
                                                  {"rowSkip", Value(1)},
                                                  {"startCol", Value(0)},
                                                  {"cols", Value(5)},
                                                  {"hardwareColoffset", Value(3)}}));
    EXPECT_EQ(manager.sensorRegion().at("rows").numberWidth(), 1);
    EXPECT_TRUE(fake.last()->starts().empty()); // created, not started

    d.regions.clear();
    // Region 2 holds a record of the right length, so the empty answer shows that region 3 is the
    // one looked up.
    d.regions[2] = {1, 1, 1, 1, 1, 1, 1};
    fake.setDescription(d);
    EXPECT_TRUE(DAGavrinManager().sensorRegion().empty());
    fake.setAbsent(true);
    EXPECT_TRUE(DAGavrinManager().sensorRegion().empty());
}

TEST(DAGavrinManager, UpdatesStartOnceAndStopOnlyWhenStarted) {
    auto device = sharedDevice();
    auto manager = DAGavrinManager::sharedInstance();
    ASSERT_EQ(manager->deviceRef(), device);
    // The device is shared between tests and its history may already hold entries, so the count is
    // compared with this starting value, not with zero.
    const size_t setsBefore = device->sets().size();
    EXPECT_FALSE(manager->stopGavrinSensorUpdates()); // touches nothing
    EXPECT_EQ(device->sets().size(), setsBefore);
    EXPECT_EQ(device->stops(), 0u);

    std::atomic<int> first{0}, second{0};
    std::atomic<bool> onOtherThread{false};
    const auto testThread = std::this_thread::get_id();
    ASSERT_TRUE(manager->startGavrinSensorUpdatesWithHandler([&](int32_t value, Date) {
        first = value;
        onOtherThread = std::this_thread::get_id() != testThread;
    }));
    EXPECT_FALSE(manager->startGavrinSensorUpdatesWithHandler([&](int32_t value, Date) { second = value; }));
    EXPECT_EQ(device->starts().back(), 0x10000000u);
    EXPECT_EQ(device->sets().back(), (multitouch::ScriptedDevice::Set{0xAC, {1}}));
    // The handler runs on another thread, yet its results are read straight afterwards with no
    // wait. This relies on the emit call returning only when the handler has finished.
    EXPECT_TRUE(device->emitGavrinValue(42));
    EXPECT_EQ(first, 42);
    EXPECT_EQ(second, 0); // the first handler stayed
    EXPECT_TRUE(onOtherThread);

    // The handler refers to this test's local variables and the manager outlives the test, so
    // updates have to be stopped before those variables go away.
    EXPECT_TRUE(manager->stopGavrinSensorUpdates());
    EXPECT_EQ(device->sets().back(), (multitouch::ScriptedDevice::Set{0xAC, {2}}));
    EXPECT_FALSE(device->hasGavrinCallback());
    EXPECT_FALSE(manager->updating());
    manager->handleNewGavrinValue(7); // a late value is dropped
    EXPECT_EQ(first, 42);
}

// Holds a handler in the middle of its call and shows that stop waits for it to return. Without
// that wait, a caller could free what the handler uses while it is still running.
TEST(DAGavrinManager, NoHandlerRunsAfterAStopReturns) {
    auto device = sharedDevice();
    auto manager = DAGavrinManager::sharedInstance();
    pt::Gate gate;
    std::atomic<int> calls{0};
    ASSERT_TRUE(manager->startGavrinSensorUpdatesWithHandler([&](int32_t, Date) {
        ++calls;
        gate.enterAndWait();
    }));
    // Emitting needs its own thread, because the call does not return while the gate holds the
    // handler.
    std::thread emitter([&] { device->emitGavrinValue(1); });
    // Stop must be called while the handler is known to be inside the gate; otherwise nothing
    // would be left for it to wait for.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] { EXPECT_TRUE(manager->stopGavrinSensorUpdates()); }));
    emitter.join();
    manager->handleNewGavrinValue(2);
    EXPECT_EQ(calls, 1);

    // A handler may stop the updates itself.
    ASSERT_TRUE(manager->startGavrinSensorUpdatesWithHandler([&](int32_t, Date) {
        ++calls;
        // Here stop is called from within the handler, so waiting for running handlers would mean
        // waiting for itself and never return.
        manager->stopGavrinSensorUpdates();
    }));
    EXPECT_TRUE(device->emitGavrinValue(3));
    EXPECT_FALSE(manager->updating());
    EXPECT_EQ(calls, 2);
}

// The first function gives the path and the second loads it, with a counter to show how often that
// happens. A failed load is remembered like a successful one: two questions to the absent
// framework still make one attempt.
TEST(SoftLinking, AFrameworkLoadsOnceAndAnAbsentOneFindsNoClass) {
    int loads = 0;
    SoftLinkedFramework biometric([] { return std::string(OSTRAND_FRAMEWORKS_DIR) + "/Biometric.so"; },
                                  [&](const std::string &path) {
                                      ++loads;
                                      return runtime::open(path, runtime::Binding::Lazy) != nullptr;
                                  });
    EXPECT_TRUE(biometric.isAvailable());
    EXPECT_TRUE(biometric.isAvailable());
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(biometric.frameworkClass("QBiometricIdentity"));

    // The class exists in the process, but through an absent framework it is not found.
    ASSERT_TRUE(runtime::open(std::string(OSTRAND_FRAMEWORKS_DIR) + "/NearField.so", runtime::Binding::Lazy));
    ASSERT_TRUE(runtime::lookupClass(nearfield::kSecureElementClassName));
    int absentLoads = 0;
    SoftLinkedFramework absent([] { return std::string("/nonexistent/NearField.so"); },
                               [&](const std::string &path) {
                                   ++absentLoads;
                                   return runtime::open(path, runtime::Binding::Lazy) != nullptr;
                               });
    EXPECT_FALSE(absent.frameworkClass(nearfield::kSecureElementClassName));
    EXPECT_FALSE(absent.isAvailable());
    EXPECT_EQ(absentLoads, 1);
}

TEST(SoftLinking, TheProcessFrameworksComeFromTheFrameworksFolder) {
    ::setenv("OSTRAND_FRAMEWORKS", OSTRAND_FRAMEWORKS_DIR, 1);
    // The folder variable is set before the first question, so that the lookup can see it.
    EXPECT_TRUE(DASoftLinking::isNfcFrameworkAvailable());
    // The lookup returns a general class object, and the cast gives access to
    // embeddedSecureElement. A null result means a missing class or one of another kind.
    auto cls = std::dynamic_pointer_cast<const nearfield::SecureElementClass>(
        DASoftLinking::nfcFrameworkClass(nearfield::kSecureElementClassName));
    ASSERT_TRUE(cls);
    pt::FixtureRoot root;
    root.write("nearfield", R"({"embeddedSecureElement": {"serialNumber": "SE-1"}})");
    EXPECT_EQ(cls->embeddedSecureElement()->serialNumber(), "SE-1");
    EXPECT_TRUE(DASoftLinking::isBiometricFrameworkAvailable());
    EXPECT_TRUE(DASoftLinking::biometricFrameworkClass("QBiometricIdentity"));
    // The framework is available, so this null is for the unknown class name.
    EXPECT_FALSE(DASoftLinking::biometricFrameworkClass("QNope"));
    ::unsetenv("OSTRAND_FRAMEWORKS");
}

TEST(WlanLinks, ResolveOnceAndAnswerNullForWhatIsMissing) {
    WlanLinks good([] { return std::string(TIVREL_TEST_WLAN_GOOD); });
    // The client and the device array come back as raw pointers that the caller owns, hence the
    // unique_ptr around each.
    std::unique_ptr<wlan::Client> client(good.WlanManagerClientCreate(nullptr, 0));
    ASSERT_TRUE(client);
    std::unique_ptr<Array> devices(good.WlanManagerClientCopyDevices(client.get()));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->size(), 3u);

    platform::log::CaptureSink capture;
    WlanLinks noCopy([] { return std::string(TIVREL_TEST_WLAN_NOCOPY); });
    std::unique_ptr<wlan::Client> other(noCopy.WlanManagerClientCreate(nullptr, 0));
    EXPECT_TRUE(other);
    EXPECT_FALSE(noCopy.WlanManagerClientCopyDevices(other.get()));
    // The second call gets the same null answer without a second log line, which the count of one
    // below confirms.
    EXPECT_FALSE(noCopy.WlanManagerClientCopyDevices(other.get()));
    EXPECT_EQ(capture.count("has no WlanManagerClientCopyDevices; WlanManagerClientCopyDevices answers nothing"), 1u);
    EXPECT_TRUE(capture.contains(platform::log::Level::Fault, TIVREL_TEST_WLAN_NOCOPY));

    int pathReads = 0;
    WlanLinks none([&] {
        ++pathReads;
        return std::string("/nonexistent/WlanClient.so");
    });
    // Three calls to two functions read the path once and log one failure between them, so the
    // failed open is remembered for the whole library and not for each function.
    EXPECT_FALSE(none.WlanManagerClientCreate(nullptr, 0));
    EXPECT_FALSE(none.WlanManagerClientCopyDevices(nullptr));
    EXPECT_FALSE(none.WlanManagerClientCreate(nullptr, 0));
    EXPECT_EQ(pathReads, 1);
    EXPECT_EQ(capture.count("cannot open the Wi-Fi framework /nonexistent/WlanClient.so"), 1u);
    EXPECT_EQ(capture.count("its functions answer nothing"), 1u);
    EXPECT_EQ(capture.count("Assertion"), 0u); // nothing claims an assertion that did not fire
}

/*
 * Runs the controller interface against a scripted driver and a small booter library copied into a
 * temporary state root. The fixture publishes the driver as a service and collects in vectors what
 * the interface hands to its callbacks. Most tests connect first, then script an answer or a
 * failure in the driver or the booter and check the result, the outputs and the log text. Events,
 * crashes and state changes are posted through the driver, so the tests drain it before they look
 * at what was collected. The booter's script lives inside the loaded library and can be reached
 * only while the interface keeps that library loaded.
 */
#include "libLumoIO/LumoControllerInterface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/fake_lumo_driver.h"
#include "platform/testing/temp_root.h"
#include "test_booter.h"

using Lumo::FirmwareState;
using Lumo::LumoControllerError;
using Lumo::LumoControllerInterface;
using platform::testing::FakeLumoDriver;
using platform::testing::FakeLumoService;
using Op = FakeLumoDriver::Op;

namespace {

// The log checks look for this status in lowercase hex, as 0xe00002bc.
constexpr platform::registry::Status kFailure = static_cast<platform::registry::Status>(0xE00002BC);

// Creates the directories first, since a fresh root may lack them, and overwrites an earlier copy,
// so that a test can exchange the library that SetUp() installed for another one.
void installBooter(const char *builtPath) {
    const std::filesystem::path target = platform::resolvePath(LumoControllerInterface::kBooterLibraryPath);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(builtPath, target, std::filesystem::copy_options::overwrite_existing);
}

// RTLD_NOLOAD makes dlopen() return a handle only if the library is already in the process, so
// asking does not load it. A handle found this way still takes a reference. Without the dlclose()
// the library would stay loaded after a disconnect and later checks would wrongly say true.
bool booterLoaded() {
    const std::string path = platform::resolvePath(LumoControllerInterface::kBooterLibraryPath);
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// Finds the script object inside the very library the interface has loaded. The dlclose() gives
// back only the reference taken here, and the interface's own keeps the code in place. Call it
// after a successful connect, and don't use the returned reference once the interface has
// disconnected.
TestBooterScript &booterScript() {
    const std::string path = platform::resolvePath(LumoControllerInterface::kBooterLibraryPath);
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << "booter not loaded";
    auto *instance = reinterpret_cast<decltype(&TestBooterScriptInstance)>(dlsym(handle, "TestBooterScriptInstance"));
    dlclose(handle);
    return *instance();
}

// Members are destroyed in reverse order, so `lumo` goes first, while the vectors its callbacks
// write to, the queue and the driver still exist, and the temporary root goes last. Keep `lumo` at
// the end when adding members. It is constructed before SetUp() copies the library, which works
// because the library is needed only from connect() on.
class ControllerInterface : public ::testing::Test {
protected:
    void SetUp() override { installBooter(TEST_BOOTER_PATH); }

    // Sets the three callbacks that connect() insists on besides the packet callback. Descriptors
    // are copied, so the checks can read them after the callback has returned, and a null
    // descriptor is counted apart instead of being stored.
    void setDebugCallbacks() {
        lumo.setCrashCallback([this](Lumo::_lumoCrashlogDescriptor *d) {
            if (d != nullptr) {
                crashes.push_back(*d);
            } else {
                ++nullCrashes;
            }
        });
        lumo.setFwStateChangeCallback([this](FirmwareState s) { states.push_back(s); });
        lumo.setErrorReportCallback(
            [this](LumoControllerError e, const void *, size_t size) { errors.emplace_back(e, size); });
    }
    // Tests that connect a second time, or that set the callbacks themselves, call lumo.connect()
    // directly.
    bool connect() {
        setDebugCallbacks();
        return lumo.connect(queue);
    }

    platform::testing::TempStateRoot root;
    platform::log::CaptureSink logs;
    std::shared_ptr<FakeLumoDriver> driver = std::make_shared<FakeLumoDriver>();
    // Optional so that a test can withdraw the service, or publish another driver or other options
    // in its place.
    std::optional<FakeLumoService> service{std::in_place, driver};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    // The flag is true for the reply to a send() and false for an event the driver posted by
    // itself.
    std::vector<std::pair<std::vector<uint8_t>, bool>> packets;
    std::vector<Lumo::_lumoCrashlogDescriptor> crashes;
    int nullCrashes = 0;
    std::vector<FirmwareState> states;
    std::vector<std::pair<LumoControllerError, size_t>> errors;
    // The packet callback can only be given here, at construction, which is why the test for a
    // missing one builds its own interface.
    LumoControllerInterface lumo{
        [this](std::vector<uint8_t> &bytes, bool isResponse) { packets.emplace_back(bytes, isResponse); }};
};

TEST_F(ControllerInterface, ConnectsDriverWithQueueAndAllFourCallbacks) {
    ASSERT_TRUE(connect());
    EXPECT_TRUE(lumo.isConnected());
    EXPECT_TRUE(lumo.isChipPresent());
    EXPECT_TRUE(logs.contains("lumo UCID property exists in registry"));
    EXPECT_TRUE(driver->hasQueue());
    for (Op op : {Op::RegisterEventCallback, Op::RegisterCrashCallback, Op::RegisterFirmwareStateCallback,
                  Op::RegisterErrorReportCallback}) {
        EXPECT_EQ(driver->calls(op), 1u);
    }
    EXPECT_TRUE(booterLoaded());
    // A second connect succeeds without doing the work again: the event callback's registration
    // count stays at 1.
    EXPECT_TRUE(lumo.connect(queue)); // already connected
    EXPECT_EQ(driver->calls(Op::RegisterEventCallback), 1u);

    // Disconnecting must also let go of the booter library, or a copy installed later would not be
    // the one in use.
    lumo.disconnect();
    EXPECT_FALSE(lumo.isConnected());
    EXPECT_FALSE(booterLoaded());
}

// A service without the property still connects. The absence shows only in isChipPresent() and in
// the log.
TEST_F(ControllerInterface, MissingUCIDDoesNotStopTheConnection) {
    service.reset();
    service.emplace(driver, FakeLumoService::Options{.withUCID = false});
    ASSERT_TRUE(connect());
    EXPECT_FALSE(lumo.isChipPresent());
    EXPECT_TRUE(logs.contains("lumo UCID property not found in registry"));
}

// Each row withholds one of the five things connect() requires, so the message names the one that
// is missing: the first row lacks the packet callback, the last the queue. The library is
// installed, so finding it unloaded afterwards is the result of the refusal and not of a missing
// file.
TEST(ControllerInterfaceConnect, RefusesWithoutEachCallbackBeforeLoadingAnything) {
    platform::testing::TempStateRoot root;
    installBooter(TEST_BOOTER_PATH);
    auto queue = platform::DispatchQueue::create("LumoQueue");
    struct Case {
        bool packet, crash, state, error, queue;
        const char *message;
    };
    const Case cases[] = {
        {false, true, true, true, true, "packet receive callback uninitialized"},
        {true, false, true, true, true, "crash callback needs to be registered first"},
        {true, true, false, true, true, "state change available callback needs to be registered first"},
        {true, true, true, false, true, "error reporting callback needs to be registered first"},
        {true, true, true, true, false, "invalid dispatch queue parameter"},
    };
    for (const Case &c : cases) {
        platform::log::CaptureSink logs;
        // The conditional turns nullptr into an empty PacketCallback, so both kinds of row go
        // through the same constructor.
        LumoControllerInterface lumo(c.packet ? LumoControllerInterface::PacketCallback([](auto &, bool) {}) : nullptr);
        if (c.crash) {
            lumo.setCrashCallback([](auto *) {});
        }
        if (c.state) {
            lumo.setFwStateChangeCallback([](auto) {});
        }
        if (c.error) {
            lumo.setErrorReportCallback([](auto, auto, auto) {});
        }
        EXPECT_FALSE(lumo.connect(c.queue ? queue : nullptr)) << c.message;
        EXPECT_TRUE(logs.contains(platform::log::Level::Error, c.message)) << c.message;
        EXPECT_FALSE(booterLoaded()) << c.message;
    }
}

// Breaks the connection at one step after another: finding the service, getting the driver,
// creating the plug-in, querying its interface, then each of the four registrations. One interface
// object goes through all the rows, so something left behind by a failed attempt would show in the
// next one or in the final connect that has to succeed.
TEST_F(ControllerInterface, EachConnectionStepFailsCleanly) {
    struct Case {
        std::optional<FakeLumoService::Options> options; // none: no "lumo" service
        // None means that the registrations succeed and the row fails through its service options.
        std::optional<Op> failingRegistration;
        const char *message;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "failed to find lumo service"},
        {FakeLumoService::Options{.withChild = false}, std::nullopt, "failed to get lumo driver: 0xe00002f0"},
        {FakeLumoService::Options{.plugInType = "00000000-0000-0000-0000-000000000000"}, std::nullopt,
         "creating lumo plugin interface failed: 0x"},
        {FakeLumoService::Options{.interfaceId = "00000000-0000-0000-0000-000000000000"}, std::nullopt,
         "failed to query lumo plugin interface"},
        {FakeLumoService::Options{}, Op::RegisterEventCallback, "failed to register event callback: 0xe00002bc"},
        {FakeLumoService::Options{}, Op::RegisterCrashCallback, "failed to register crashHandlerCallback: 0xe00002bc"},
        {FakeLumoService::Options{}, Op::RegisterFirmwareStateCallback,
         "failed to register fwStateChangeCallback: 0xe00002bc"},
        {FakeLumoService::Options{}, Op::RegisterErrorReportCallback,
         "failed to register errorReportCallback: 0xe00002bc"},
    };
    // Set once for the whole loop, because the callbacks stay with the interface across failed
    // connects.
    setDebugCallbacks();
    for (const Case &c : cases) {
        logs.clear();
        // The previous row's service has to go before the next attempt, or the row without options
        // would still find one.
        service.reset();
        // A new driver for each row keeps a failure scripted in one row from reaching the next.
        auto failing = std::make_shared<FakeLumoDriver>();
        if (c.failingRegistration) {
            failing->fail(*c.failingRegistration, kFailure);
        }
        if (c.options) {
            service.emplace(failing, *c.options);
        }
        EXPECT_FALSE(lumo.connect(queue)) << c.message;
        EXPECT_TRUE(logs.contains(platform::log::Level::Error, c.message)) << c.message;
        EXPECT_FALSE(lumo.isConnected()) << c.message;
        EXPECT_FALSE(booterLoaded()) << c.message;
    }
    // A later connect starts from scratch.
    service.reset();
    service.emplace(driver);
    EXPECT_TRUE(lumo.connect(queue));
}

// Covers two ways the library can be unusable: the file is gone, or it loads but lacks one symbol.
// In the second case the library must be unloaded again. The registration count of 0 after both
// attempts shows that the library is dealt with before the driver is given its event callback.
TEST_F(ControllerInterface, BooterLibraryMissingOrLackingASymbolFailsTheConnection) {
    std::filesystem::remove(platform::resolvePath(LumoControllerInterface::kBooterLibraryPath));
    EXPECT_FALSE(connect());
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "Failed to dlopen "));
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "unable to load booter library"));

    installBooter(TEST_BOOTER_NOGETCAL_PATH);
    logs.clear();
    EXPECT_FALSE(lumo.connect(queue));
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "Failed to dlsym LumoBooterGetCal, error: "));
    EXPECT_TRUE(logs.contains(platform::log::Level::Error, "unable to load booter library"));
    EXPECT_FALSE(lumo.isConnected());
    EXPECT_FALSE(booterLoaded());
    EXPECT_EQ(driver->calls(Op::RegisterEventCallback), 0u);

    // Without the library the fail-forward question gets the best answer there is.
    bool failedForward = true;
    EXPECT_TRUE(lumo.hasFailedForward(failedForward));
    EXPECT_FALSE(failedForward);
    EXPECT_TRUE(logs.contains("command not supported so we are answering to the best of our ability"));
}

// Tries both sides of each limit: replies of 3 and 113 bytes are refused, 4 and 112 are accepted.
// There is no drain here, because an accepted reply must already have gone through the packet
// callback when send() returns. A refused one makes send() fail and delivers nothing.
TEST_F(ControllerInterface, SendAcceptsReplies4To112BytesAndDeliversThemFirst) {
    ASSERT_TRUE(connect());
    struct Case {
        size_t length;
        bool accepted;
    };
    for (const Case c : {Case{0, false}, {3, false}, {4, true}, {112, true}, {113, false}}) {
        packets.clear();
        logs.clear();
        driver->commandReply.assign(c.length, 0x5A);
        const uint8_t command[] = {1, 2, 3, 4, 5};
        EXPECT_EQ(lumo.send(command, sizeof(command)), c.accepted) << c.length;
        if (c.accepted) {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0].first, std::vector<uint8_t>(c.length, 0x5A));
            EXPECT_TRUE(packets[0].second);
        } else {
            EXPECT_TRUE(packets.empty()) << c.length;
            EXPECT_TRUE(logs.contains(platform::format("invalid response (length: %zu)", c.length)));
        }
    }
    // The command bytes must reach the driver unchanged.
    EXPECT_EQ(driver->commands.back(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    driver->fail(Op::PerformCommand, kFailure);
    // The content of this command doesn't matter. The reply buffer serves as a source of 4
    // readable bytes, having been given 113 in the last case.
    EXPECT_FALSE(lumo.send(driver->commandReply.data(), 4));
    EXPECT_TRUE(logs.contains("PerformCommand failed: 0xe00002bc"));
}

// Events have the same limits as replies, but no caller is waiting for a result, so a bad one goes
// to the error callback with its size. Of the four lengths 3, 4, 112 and 113, the middle two
// arrive as packets, marked as not being responses.
TEST_F(ControllerInterface, EventsOutside4To112BytesAreReportedAsInvalid) {
    ASSERT_TRUE(connect());
    for (size_t length : {3, 4, 112, 113}) {
        driver->postEvent(std::vector<uint8_t>(length, 0x11));
    }
    // A length of 8 is within the limits, so it is the null pointer that makes this event invalid.
    // The claimed size is still reported.
    driver->postEventRaw(nullptr, 8);
    driver->drain();

    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].first.size(), 4u);
    EXPECT_EQ(packets[1].first.size(), 112u);
    EXPECT_FALSE(packets[0].second);
    // The errors are expected in the order in which the events were posted.
    const std::vector<std::pair<LumoControllerError, size_t>> expected = {
        {LumoControllerError::InvalidEventParameter, 3},
        {LumoControllerError::InvalidEventParameter, 113},
        {LumoControllerError::InvalidEventParameter, 8}};
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(logs.contains("invalid event parameter (size: 113)"));
}

// Raw numbers from the driver become enum values, and those without a meaning fall back to a
// catch-all. States 4 and 7 both arrive as Error, but 7 is also logged as unknown. Error code 10
// still has a name, while 11 and 200 become UnknownError.
TEST_F(ControllerInterface, FirmwareStatesAndErrorCodesAreMapped) {
    ASSERT_TRUE(connect());
    for (uint32_t state : {0u, 3u, 4u, 7u}) {
        driver->postFirmwareState(state);
    }
    for (uint32_t code : {0u, 10u, 11u, 200u}) {
        driver->postErrorReport(code, {1, 2});
    }
    driver->drain();
    EXPECT_EQ(states, (std::vector<FirmwareState>{FirmwareState::BootROM, FirmwareState::FirmwareCrashed,
                                                  FirmwareState::Error, FirmwareState::Error}));
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].first, LumoControllerError::FWPktSeqMismatch);
    EXPECT_EQ(errors[1].first, LumoControllerError::TULVPktError);
    EXPECT_EQ(errors[2].first, LumoControllerError::UnknownError);
    EXPECT_EQ(errors[3].first, LumoControllerError::UnknownError);
    // The size of the attached data is passed on even when the code is unknown.
    EXPECT_EQ(errors[3].second, 2u);
    EXPECT_TRUE(logs.contains("LumoControllerInterface::fwStateChangeCallback() unknown state: 0x7"));
    EXPECT_TRUE(logs.contains("errorReportCallback: UnknownError: 200"));

    // The query maps the same way.
    struct Case {
        uint8_t value;
        bool fails;
        FirmwareState expected;
    };
    // In the last row the driver holds 1, which would mean running, but the query itself fails.
    // The failure must win and give Error.
    for (const Case c : {Case{1, false, FirmwareState::FirmwareRunning},
                         {2, false, FirmwareState::FirmwareLogCollectionInProgress},
                         {4, false, FirmwareState::Error},
                         {1, true, FirmwareState::Error}}) {
        driver->firmwareState = c.value;
        // Passing kSuccess sets no failure, so each row states its own outcome and does not depend
        // on the one before.
        driver->fail(Op::GetFirmwareState, c.fails ? kFailure : platform::registry::kSuccess);
        EXPECT_EQ(lumo.getFirmwareState(), c.expected) << int(c.value);
    }
}

// The driver hands over raw bytes and the callback gets a parsed descriptor. With all other bytes
// zero, 0x40 at offset 8 reads as an AP log size of 64, and 1 at offset 43 as DSP core 1. A change
// to the descriptor's layout has to keep these offsets.
TEST_F(ControllerInterface, CrashReportReachesTheDebugManagerAndIsDroppedOnceItLetGo) {
    ASSERT_TRUE(connect());
    std::array<uint8_t, FakeLumoDriver::kCrashlogDescriptorSize> descriptor{};
    descriptor[8] = 0x40;  // AP crash log size 64
    descriptor[43] = 0x01; // DSP crash log core
    driver->postCrash(descriptor);
    driver->drain();
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].ap.crashlog.size, 64u);
    EXPECT_EQ(crashes[0].dsp.crashlog.core, 1u);

    // A driver that hands over no descriptor is told apart from one describing no logs.
    driver->postCrashRaw(nullptr);
    driver->drain();
    EXPECT_EQ(crashes.size(), 1u);
    EXPECT_EQ(nullCrashes, 1);

    // The callback may be emptied while connected, though connect() refuses to start without one.
    // The crash posted next must be dropped without a call through the empty function, so the
    // count stays at 1.
    lumo.setCrashCallback(nullptr);
    driver->postCrash(descriptor);
    driver->drain();
    EXPECT_EQ(crashes.size(), 1u);
}

// Each boot allocates a booter handle and must give it back. The result is true only if
// allocating, booting and destroying all succeed, and the report carries the booter's own return
// value, driver state and status register for the caller to examine.
TEST_F(ControllerInterface, BootChipRecordsTheBooterAnswerAndDestroysItsHandle) {
    ASSERT_TRUE(connect());
    TestBooterScript &script = booterScript();
    Lumo::LumoBootReport report;
    EXPECT_TRUE(lumo.bootChip(report));
    EXPECT_EQ(report.bootReturnValue, 0);
    EXPECT_EQ(report.driverState, 5u);
    EXPECT_EQ(report.bootStatusRegister, 6u);
    EXPECT_EQ(script.allocations, 1);
    EXPECT_EQ(script.destroys, 1);

    // A failed boot still fills in the report, here with the booter's -3.
    script.bootStatus = -3;
    EXPECT_FALSE(lumo.bootChip(report));
    EXPECT_EQ(report.bootReturnValue, -3);
    EXPECT_TRUE(logs.contains("lumo boot failed: -3, driver state 5, status reg 6"));

    // A handle that cannot be given back fails a boot that worked.
    script.bootStatus = 0;
    script.destroyResult = false;
    EXPECT_FALSE(lumo.bootChip(report));
    // The report keeps the boot's own 0, so a caller can tell a failed clean-up from a failed
    // boot.
    EXPECT_EQ(report.bootReturnValue, 0);
    EXPECT_TRUE(logs.contains("destroying LumoBooter failed"));

    // Destroying works again, so the failure below can come only from the allocation.
    script.destroyResult = true;
    script.allocateResult = false;
    EXPECT_FALSE(lumo.bootChip(report));
    EXPECT_TRUE(logs.contains("creating LumoBooter failed"));
}

// The booter's calibration status decides how many events the caller should wait for: 1 and 2 mean
// one event, 3 means two, and others such as 9 mean none. It is not a plain count of set bits,
// since 9 has two of them and still gives 0.
TEST_F(ControllerInterface, SendCalibrationCountsTheCalibrationEventsToExpect) {
    ASSERT_TRUE(connect());
    TestBooterScript &script = booterScript();
    struct Case {
        uint32_t calibrationStatus;
        uint8_t events;
    };
    for (const Case c : {Case{0, 0}, {1, 1}, {2, 1}, {3, 2}, {9, 0}}) {
        script.calibrationStatus = c.calibrationStatus;
        Lumo::LumoBootReport report;
        // Starts at 0xFF so that an expected 0 is known to have been written.
        uint8_t events = 0xFF;
        EXPECT_TRUE(lumo.sendCalibration(2, events, 77, 88, report));
        EXPECT_EQ(events, c.events) << c.calibrationStatus;
    }
    EXPECT_EQ(script.lastPassThrough, 77u);

    Lumo::LumoBootReport report;
    uint8_t events = 0;
    // A nonzero status from the booter fails the call and is kept in the report. Selection 7 does
    // not stop the call: the booter is still asked, but is given 0.
    script.sendCalStatus = 4;
    EXPECT_FALSE(lumo.sendCalibration(7, events, 0, 0, report));
    EXPECT_EQ(script.lastSelection, 0); // outside 1..3
    EXPECT_EQ(report.calibrationReturnValue, 4);
    EXPECT_TRUE(logs.contains("send calibration failed: 4"));
}

// Both queries return an empty result when the booter gives null. Handles are counted over the
// whole test, so a path that returns early on failure must destroy its handle as well.
TEST_F(ControllerInterface, PreflightAndCalibrationFilesComeFromTheBooter) {
    ASSERT_TRUE(connect());
    TestBooterScript &script = booterScript();
    auto info = lumo.preflight();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isDictionary());

    auto calibration = lumo.getCalibration(2);
    ASSERT_TRUE(calibration && calibration->data());
    EXPECT_EQ(*calibration->data(), (platform::Data{0xCA, 0x1B, 2}));

    // Selection 3 is within the range sendCalibration() takes, but it does not name a single file,
    // so it is refused here. The unchanged count shows that this happens before a handle is
    // allocated.
    const int allocations = script.allocations;
    EXPECT_FALSE(lumo.getCalibration(3));
    EXPECT_EQ(script.allocations, allocations);
    EXPECT_TRUE(logs.contains("please select a single cal file to retrieve"));

    script.preflightNull = true;
    script.getCalNull = true;
    EXPECT_FALSE(lumo.preflight());
    EXPECT_FALSE(lumo.getCalibration(1));
    EXPECT_TRUE(logs.contains("lumo preflight failed"));
    EXPECT_TRUE(logs.contains("failed to get cal file"));
    EXPECT_EQ(script.destroys, script.allocations);
}

// The booter's 1 means yes and 2 means no. With 0 there is no answer: the call fails and leaves
// the caller's variable alone, which is why it is set to true beforehand.
TEST_F(ControllerInterface, HasFailedForwardAnswersOneOrTwoOnly) {
    ASSERT_TRUE(connect());
    TestBooterScript &script = booterScript();
    bool failed = false;
    script.hasFailedForward = 1;
    EXPECT_TRUE(lumo.hasFailedForward(failed));
    EXPECT_TRUE(failed);
    script.hasFailedForward = 2;
    EXPECT_TRUE(lumo.hasFailedForward(failed));
    EXPECT_FALSE(failed);
    failed = true;
    script.hasFailedForward = 0;
    EXPECT_FALSE(lumo.hasFailedForward(failed));
    EXPECT_TRUE(failed);
}

// Values are stored as they are obtained, so after a failure the structure is only partly filled
// and must not be taken as complete.
TEST_F(ControllerInterface, ChipInfoStopsAtTheFirstFailingQuery) {
    ASSERT_TRUE(connect());
    Lumo::LumoChipInfo info;
    ASSERT_TRUE(lumo.getChipInfo(&info));
    EXPECT_EQ(info.UCID, driver->ucid);
    EXPECT_EQ(info.chipID, driver->chipId);
    EXPECT_EQ(info.boardID, driver->boardId);
    EXPECT_EQ(info.bootMode, driver->bootMode);
    EXPECT_EQ(info.prodMode, 1);
    EXPECT_EQ(info.secureMode, 1);
    EXPECT_EQ(info.securityDomain, 3);

    // The query itself succeeds, as the status 0 in the log shows, but a secure mode of 2 is not
    // accepted as a value.
    driver->secureMode = 2;
    // Cleared so that prodMode reads 0 only because it was not reached this time, and not 1 from
    // the call before.
    info = {};
    EXPECT_FALSE(lumo.getChipInfo(&info));
    EXPECT_TRUE(logs.contains("get secure mode failed: 0x00000000 secureMode: 0x2"));
    EXPECT_EQ(info.bootMode, driver->bootMode); // obtained before the failure
    EXPECT_EQ(info.prodMode, 0);

    // Valid again, so that the next failure comes from the board id.
    driver->secureMode = 1;
    driver->fail(Op::GetBoardId, kFailure);
    EXPECT_FALSE(lumo.getChipInfo(&info));
    EXPECT_TRUE(logs.contains("get board id failed: 0xe00002bc"));
    EXPECT_FALSE(lumo.getChipInfo(nullptr));
    EXPECT_TRUE(logs.contains("invalid parameter"));
}

// With no buffer and a capacity of 0 the call only asks for the size of the next log, and that log
// stays queued for the call that fetches it. A core without logs gives success and size 0, so
// callers have to look at the size and not only at the result.
TEST_F(ControllerInterface, CrashLogSizeQueryThenDequeue) {
    ASSERT_TRUE(connect());
    FakeLumoDriver::CrashLog log;
    log.header[13] = 1; // DSP core
    log.bytes.assign(300, 0xC3);
    driver->crashLogs[1].push_back(log);

    uint64_t size = 99;
    ASSERT_TRUE(lumo.DequeueCrashLog(1, nullptr, nullptr, 0, &size));
    EXPECT_EQ(size, 300u);
    ASSERT_TRUE(lumo.DequeueCrashLog(0, nullptr, nullptr, 0, &size));
    EXPECT_EQ(size, 0u);

    // The assignment inside the argument also sets `size` to 300, which the query for core 0 had
    // left at 0.
    std::vector<uint8_t> buffer(size = 300);
    Lumo::_lumoLogHeader header{};
    ASSERT_TRUE(lumo.DequeueCrashLog(1, &header, buffer.data(), buffer.size(), &size));
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(buffer, log.bytes);

    // A log of the other core than asked for is refused.
    log.header[13] = 0;
    driver->crashLogs[1].push_back(log);
    EXPECT_FALSE(lumo.DequeueCrashLog(1, &header, buffer.data(), buffer.size(), &size));
    EXPECT_TRUE(logs.contains("Expecting a crash log for core: 1. But, got a crash log for core: 0"));
    // Even a size query needs somewhere to put the size.
    EXPECT_FALSE(lumo.DequeueCrashLog(1, nullptr, nullptr, 0, nullptr));
    EXPECT_TRUE(logs.contains("Invalid arguments"));
}

// A driver that claims more bytes than the buffer it was given holds.
class OverclaimingDriver : public FakeLumoDriver {
public:
    // These overrides report success, write no data and claim more than they were given room for:
    // for a 16-byte buffer 17, 17 and 32 bytes.
    Status dequeueCrashLog(uint8_t, uint8_t *, uint8_t *, size_t capacity, uint64_t *size) override {
        *size = capacity + 1;
        return 0;
    }
    Status dequeueFirmwareLogs(uint8_t *, size_t capacity, uint64_t *count) override {
        *count = capacity + 1;
        return 0;
    }
    Status readCoreDump(uint8_t, uint32_t, size_t capacity, uint8_t *, uint64_t *count) override {
        *count = capacity * 2;
        return 0;
    }
};

// The driver's count is not taken on trust. A claim of 17 bytes for a buffer of 16 must fail and
// leave the count at 0, so a caller that loops up to the count stays within its buffer.
TEST_F(ControllerInterface, DriverCountsBeyondTheBufferAreRefused) {
    service.reset();
    auto overclaiming = std::make_shared<OverclaimingDriver>();
    service.emplace(overclaiming);
    ASSERT_TRUE(connect());
    std::vector<uint8_t> buffer(16);
    uint64_t count = 0;
    EXPECT_FALSE(lumo.DequeueCrashLog(0, nullptr, buffer.data(), buffer.size(), &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(lumo.dequeueFirmwareLogs(buffer.data(), buffer.size(), &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(lumo.readCoreDump(0, 0, buffer.size(), buffer.data(), &count));
    EXPECT_EQ(count, 0u);
}

// A driver that finds no core dump is a normal outcome: the call succeeds with a header size of 0.
// Another status is a real failure and is logged with the core number.
TEST_F(ControllerInterface, CoreDumpNotFoundCountsAsNoCoreDump) {
    ASSERT_TRUE(connect());
    Lumo::_lumoLogHeader header{};
    driver->fail(Op::GetCoreDumpInfo, platform::registry::kNotFound);
    EXPECT_TRUE(lumo.getCoreDumpInfo(0, &header));
    EXPECT_EQ(header.size, 0u);
    driver->fail(Op::GetCoreDumpInfo, kFailure);
    EXPECT_FALSE(lumo.getCoreDumpInfo(0, &header));
    EXPECT_TRUE(logs.contains("error while trying to read the coredump information for core - 0: 0xe00002bc"));

    FakeLumoDriver::CrashLog dump;
    dump.bytes = {1, 2, 3, 4, 5};
    driver->coreDumps[1] = dump;
    std::vector<uint8_t> buffer(4);
    uint64_t count = 0;
    // Reads core 1 from offset 2. Of the 5 bytes 3 are left, so the count is 3 although the buffer
    // holds 4, and the first byte read is 3.
    ASSERT_TRUE(lumo.readCoreDump(1, 2, buffer.size(), buffer.data(), &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(buffer[0], 3);
}

// This interface has not been connected, so each call must fail before it needs a driver. send()
// and reset() log their own names, and the five calls after them share one message, which makes
// the count below exactly 5. A new call added to this test may change that number.
TEST_F(ControllerInterface, DriverOperationsFailWhileDisconnected) {
    uint8_t byte = 0;
    uint64_t count = 0;
    platform::Dictionary times;
    EXPECT_FALSE(lumo.send(&byte, 1));
    EXPECT_FALSE(lumo.reset());
    EXPECT_TRUE(logs.contains("send: lumo not connected"));
    EXPECT_TRUE(logs.contains("reset: lumo not connected"));
    Lumo::LumoBootReport report;
    EXPECT_FALSE(lumo.bootChip(report));
    EXPECT_FALSE(lumo.performTimeSync(&times));
    EXPECT_EQ(lumo.getFirmwareState(), FirmwareState::Error);
    EXPECT_FALSE(lumo.dequeueFirmwareLogs(&byte, 1, &count));
    EXPECT_FALSE(lumo.deallocateFirmwareLogCache());
    EXPECT_EQ(logs.count("driver interface not created"), 5u);
}

TEST_F(ControllerInterface, TimeSyncAndFirmwareLogOperationsReachTheDriver) {
    ASSERT_TRUE(connect());
    platform::Dictionary times;
    ASSERT_TRUE(lumo.performTimeSync(&times));
    EXPECT_EQ(times["lumo_time"], platform::Value(driver->lumoTime));
    EXPECT_EQ(times["continuous_time"], platform::Value(driver->continuousTime));
    // Being connected is not enough: without a dictionary to fill, the call is refused.
    EXPECT_FALSE(lumo.performTimeSync(nullptr));
    EXPECT_TRUE(logs.contains("invalid time dictionary"));

    driver->firmwareLogs = {9, 8, 7};
    std::vector<uint8_t> buffer(8);
    uint64_t count = 0;
    EXPECT_TRUE(lumo.pauseFirmwareLogs());
    ASSERT_TRUE(lumo.dequeueFirmwareLogs(buffer.data(), buffer.size(), &count));
    // The count is what the driver delivered, 3 bytes, and not the buffer's capacity of 8.
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(lumo.resumeFirmwareLogs());
    EXPECT_TRUE(lumo.triggerCrashLog(true));
    EXPECT_EQ(driver->crashTriggers, std::vector<bool>{true});
    EXPECT_TRUE(lumo.reset());
    EXPECT_FALSE(lumo.deallocateFirmwareLogCache());
    EXPECT_TRUE(logs.contains("deallocateFirmwareLogCache: not supported on Drell yet"));

    // Both operations worked a moment ago, so these failures come from the scripted status, which
    // has to appear in the log.
    driver->fail(Op::ResetChip, kFailure);
    driver->fail(Op::PauseFirmwareLogs, kFailure);
    EXPECT_FALSE(lumo.reset());
    EXPECT_FALSE(lumo.pauseFirmwareLogs());
    EXPECT_TRUE(logs.contains("LumoController reset failed: 0xe00002bc"));
    EXPECT_TRUE(logs.contains("error while trying to pause firmware logs: 0xe00002bc"));
}

// The static callbacks are called directly with a null context. There is then no object that could
// take the report, so the process is expected to end with a message.
TEST_F(ControllerInterface, CallbackWithoutContextEndsTheProcess) {
    // This style runs the death test in a freshly started copy of the test program, which suits a
    // fixture whose queue may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The upper part of the state word is not part of the state: 0x1203 is reported as state 3.
    EXPECT_DEATH(LumoControllerInterface::fwStateChangeCallback(nullptr, 0x1203),
                 "invalid refcon in FW State Change callback, state 3");
    EXPECT_DEATH(LumoControllerInterface::eventCallback(nullptr, nullptr, 0), "invalid refcon in lumo event callback");
}

} // namespace

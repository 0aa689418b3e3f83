// The chip library's controller and supervisor interfaces against the simulated device: the
// paths they take when the device works, and when a fault is switched on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "libLumoIO/LumoControllerInterface.h"
#include "libLumoIO/LumoSupervisorInterface.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "sim/chip.h"
#include "sim/supervisor.h"

namespace sim {
namespace {

constexpr auto kGenerous = std::chrono::seconds(5);

// Records what reaches the daemon's side, with bounded waits.
template <class T> class Inbox {
public:
    void add(T value) {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fItems.push_back(std::move(value));
        }
        fChanged.notify_all();
    }
    std::vector<T> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait_for(lock, kGenerous, [&] { return fItems.size() >= count; });
        return fItems;
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::vector<T> fItems;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = platform::resolvePath(Lumo::LumoControllerInterface::kBooterLibraryPath);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::create_symlink(SIM_BOOTER_PATH, path);
        controller.setCrashCallback([this](Lumo::_lumoCrashlogDescriptor *d) { crashes.add(*d); });
        controller.setFwStateChangeCallback([this](Lumo::FirmwareState s) { states.add(s); });
        controller.setErrorReportCallback([this](Lumo::LumoControllerError e, const void *, size_t) { errors.add(e); });
    }
    void TearDown() override {
        queue->sync([this] { controller.disconnect(); });
    }
    void start(Chip::Options options = {}) {
        options.eventDelay = std::chrono::milliseconds(1);
        chip = Chip::create(options);
        ASSERT_TRUE(controller.connect(queue));
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<Chip> chip;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("LumoQueue");
    Inbox<std::pair<std::vector<uint8_t>, bool>> packets;
    Inbox<Lumo::_lumoCrashlogDescriptor> crashes;
    Inbox<Lumo::FirmwareState> states;
    Inbox<Lumo::LumoControllerError> errors;
    Lumo::LumoControllerInterface controller{[this](std::vector<uint8_t> &bytes, bool isResponse) {
        packets.add({bytes, isResponse});
    }};
};

TEST_F(ControllerTest, BootsCalibratesAndAnswersHello) {
    start();
    EXPECT_TRUE(controller.isChipPresent());
    Lumo::LumoBootReport report;
    ASSERT_TRUE(controller.bootChip(report));
    auto got = packets.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].second); // UWB init done, an event
    uint8_t expected = 0;
    ASSERT_TRUE(controller.sendCalibration(3, expected, 0, 0, report));
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(packets.waitFor(3).size(), 3u);

    std::vector<uint8_t> hello(36, 0);
    hello[1] = 0x40;
    ASSERT_TRUE(controller.send(hello.data(), hello.size()));
    got = packets.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_TRUE(got[3].second);
    EXPECT_EQ(got[3].first.size(), Chip::kHelloResponseSize);

    Lumo::LumoChipInfo info;
    ASSERT_TRUE(controller.getChipInfo(&info));
    EXPECT_EQ(info.UCID, chip->options().ucid);
}

TEST_F(ControllerTest, FaultsTakeTheFailurePaths) {
    Chip::Options options;
    options.present = false;
    start(options);
    EXPECT_FALSE(controller.isChipPresent());
    std::vector<uint8_t> hello(36, 0);
    hello[1] = 0x40;
    EXPECT_FALSE(controller.send(hello.data(), hello.size())); // no firmware yet

    Lumo::LumoBootReport report;
    ASSERT_TRUE(controller.bootChip(report));
    chip->refuseCommand(0, 0, platform::registry::kError);
    EXPECT_FALSE(controller.send(hello.data(), hello.size()));

    chip->reportFirmwareState(7);
    chip->reportError(200, {});
    auto gotStates = states.waitFor(2); // running, then the odd state
    ASSERT_EQ(gotStates.size(), 2u);
    EXPECT_EQ(gotStates[1], Lumo::FirmwareState::Error);
    ASSERT_EQ(errors.waitFor(1).size(), 1u);
    EXPECT_EQ(errors.waitFor(1)[0], Lumo::LumoControllerError::UnknownError);

    ASSERT_TRUE(controller.triggerCrashLog(true));
    auto gotCrashes = crashes.waitFor(1);
    ASSERT_EQ(gotCrashes.size(), 1u);
    Lumo::_lumoLogHeader dump{};
    ASSERT_TRUE(controller.getCoreDumpInfo(0, &dump));
    const uint64_t dumpId = dump.log_id; // packed fields: copy before comparing
    const uint64_t describedId = gotCrashes[0].ap.coredump.log_id;
    EXPECT_EQ(dumpId, describedId);
}

class SupervisorLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        chip = Chip::create();
        supervisor = Supervisor::create(chip);
        link.setHIDEventsHandler([this](const GVLumoHIDEventDataRaw &event) { reports.add(event.data); });
        ASSERT_TRUE(link.connectSupervisor());
        queue->sync([this] { link.startReceivingHIDEvents(); });
    }
    void TearDown() override {
        queue->sync([this] { link.stopReceivingHIDEvents(); });
    }

    std::shared_ptr<Chip> chip;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("SensorQueue");
    Inbox<std::vector<uint8_t>> reports;
    LumoSupervisorInterface link{queue};
};

TEST_F(SupervisorLinkTest, CreateGivesARequestStatusReport) {
    std::vector<uint8_t> create(Supervisor::kCreatePacketSize, 0);
    create[0] = 4;
    std::vector<uint8_t> out;
    ASSERT_TRUE(link.sendCommandToLumo(static_cast<LumoSupervisorCommandType>(33), create, out));
    auto got = reports.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 146u);
    EXPECT_EQ(got[0][0], 226);
    EXPECT_EQ(got[0][6], 1); // job started
}

TEST_F(SupervisorLinkTest, FaultsTakeTheFailurePaths) {
    supervisor->refuseProperty(209, platform::registry::kError);
    EXPECT_FALSE(link.setLumoProperty(static_cast<LumoSupervisorPropertyType>(209), {1}));
    std::vector<uint8_t> out;
    EXPECT_FALSE(link.sendCommandToLumo(static_cast<LumoSupervisorCommandType>(37), {}, out)); // chip not running
    EXPECT_EQ(out.size(), 20u);                                                                // the error record
    supervisor->setReportSize(147);
    ASSERT_TRUE(link.sendCommandToLumo(static_cast<LumoSupervisorCommandType>(33),
                                       std::vector<uint8_t>(Supervisor::kCreatePacketSize, 0), out));
    auto got = reports.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 147u); // the chip controller's size check drops it
}

} // namespace
} // namespace sim

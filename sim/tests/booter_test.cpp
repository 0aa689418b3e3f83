/*
 * Runs the booter library against a simulated chip in the same process. The fixture links the
 * library into a temporary root, opens it with dlopen and looks up its functions by name. A test
 * then creates the chip with startChip(), boots it and pushes calibration through those functions,
 * while the harness h, connected to the same chip, records the events it sends. The second test
 * sets faults and checks which results and events change.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "platform/lumo_booter.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"
#include "sim/chip.h"

namespace sim {
namespace {

using testing::DriverHarness;
using testing::u16;
using testing::u32;

// The booter library as the daemon reaches it: installed under the state root and loaded by name.
class BooterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = platform::resolvePath("/usr/lib/libLumoBooter.so");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::create_symlink(SIM_BOOTER_PATH, path);
        fHandle = dlopen(path.c_str(), RTLD_LAZY);
        // A failure here skips the test body, which would otherwise call null pointers.
        ASSERT_NE(fHandle, nullptr) << dlerror();
        hasFailedForward = resolve<LumoBooterHasFailedForwardFn>("LumoBooterHasFailedForward");
        allocate = resolve<LumoBooterAllocateFn>("LumoBooterAllocate");
        preflight = resolve<LumoBooterPreflightFn>("LumoBooterPreflight");
        bootChip = resolve<LumoBooterBootChipFn>("LumoBooterBootChip");
        sendCal = resolve<LumoBooterSendCalFn>("LumoBooterSendCal");
        getCal = resolve<LumoBooterGetCalFn>("LumoBooterGetCal");
        destroy = resolve<LumoBooterDestroyFn>("LumoBooterDestroy");
    }
    void TearDown() override {
        // TearDown() also runs after a failed SetUp(), when there may be no handle to close.
        if (fHandle != nullptr) {
            dlclose(fHandle);
        }
    }
    template <class Fn> Fn resolve(const char *name) {
        auto fn = reinterpret_cast<Fn>(dlsym(fHandle, name));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return one.
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }
    // The chip has to exist before the harness connects. Whatever options a test passes, the delay
    // is cut to 1 ms to keep the waits short.
    void startChip(Chip::Options options = {}) {
        options.eventDelay = std::chrono::milliseconds(1);
        chip = Chip::create(options);
        ASSERT_TRUE(h.connect());
    }

    platform::testing::TempStateRoot root;
    std::shared_ptr<Chip> chip;
    DriverHarness h;
    LumoBooterHasFailedForwardFn hasFailedForward = nullptr;
    LumoBooterAllocateFn allocate = nullptr;
    LumoBooterPreflightFn preflight = nullptr;
    LumoBooterBootChipFn bootChip = nullptr;
    LumoBooterSendCalFn sendCal = nullptr;
    LumoBooterGetCalFn getCal = nullptr;
    LumoBooterDestroyFn destroy = nullptr;

private:
    void *fHandle = nullptr;
};

TEST_F(BooterTest, BootsTheProcessChipAndPushesCalibration) {
    startChip();
    EXPECT_EQ(hasFailedForward(), 2);
    LumoBooterRef booter = nullptr;
    ASSERT_TRUE(allocate(&booter));
    // The caller owns the value returned, as with getCal() below.
    std::unique_ptr<platform::Value> info(preflight(booter));
    ASSERT_TRUE(info && info->isDictionary());

    uint32_t driverState = 0;
    uint32_t statusRegister = 0;
    ASSERT_EQ(bootChip(booter, &driverState, &statusRegister), 0);
    ASSERT_TRUE(h.waitFor(h.events, 1)); // UWB init done, well within the boot wait
    // 0xC20D is type 3 shifted left by 14, group 0, and message id 525.
    EXPECT_EQ(u32(h.copy(h.events)[0], 0), 0xC20Du);
    EXPECT_EQ(chip->firmwareState(), FirmwareState::Running);

    uint32_t calibrationStatus = 0;
    ASSERT_EQ(sendCal(booter, 3, &calibrationStatus, 0), 0);
    EXPECT_EQ(calibrationStatus, 3u); // two files
    // Three events in all: the init event and one for each of the two files. The loop below
    // therefore starts at the second.
    ASSERT_TRUE(h.waitFor(h.events, 3));
    const auto events = h.copy(h.events);
    for (auto event = events.begin() + 1; event != events.end(); ++event) {
        // 0xC880 is type 3, group 2 and message id 128: 0xC000 + 0x800 + 0x80.
        EXPECT_EQ(u32(*event, 0), 0xC880u); // factory command complete
        EXPECT_EQ(u16(*event, 4), 0);
        EXPECT_EQ(u16(*event, 6), 32); // the calibration push
    }
    EXPECT_EQ(chip->pushedCalibrationFiles(), (std::vector<int>{1, 2}));

    std::unique_ptr<platform::Value> file(getCal(booter, 1));
    ASSERT_TRUE(file && file->isData());
    EXPECT_EQ(*file->data(), chip->calibrationFile(1));
    // A file the chip does not have comes back as null.
    EXPECT_EQ(getCal(booter, 3), nullptr);
    EXPECT_TRUE(destroy(booter));
}

TEST_F(BooterTest, FaultsShowAsMissingEventsAndFailures) {
    LumoBooterRef booter = nullptr;
    EXPECT_FALSE(allocate(&booter)); // no chip in the process
    EXPECT_NE(hasFailedForward(), 1);

    startChip();
    // Set before booting, as the init event would otherwise go out.
    chip->updateFaults([](ChipFaults &f) {
        f.noUWBInitDone = true;
        f.droppedCalibrationEvents = 1;
        f.failedForward = true;
    });
    EXPECT_EQ(hasFailedForward(), 1);
    ASSERT_TRUE(allocate(&booter));
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t calibrationStatus = 0;
    EXPECT_NE(sendCal(booter, 3, &calibrationStatus, 0), 0); // nothing booted to take it
    ASSERT_EQ(bootChip(booter, &a, &b), 0);
    ASSERT_EQ(sendCal(booter, 3, &calibrationStatus, 0), 0);
    // The call itself reports full success; the dropped event shows only in what the harness
    // receives.
    EXPECT_EQ(calibrationStatus, 3u);
    ASSERT_TRUE(h.waitFor(h.events, 1));
    // Waiting for one event cannot show that no second one follows, so the test gives a late one
    // 50 ms against a delay of 1 ms, then drains the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // far beyond the chip's event delay
    h.drain();
    const auto events = h.copy(h.events);
    ASSERT_EQ(events.size(), 1u); // one calibration event, no init done
    EXPECT_EQ(u32(events[0], 0), 0xC880u);
    EXPECT_TRUE(destroy(booter));
}

} // namespace
} // namespace sim

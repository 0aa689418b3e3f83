/*
 * Brings up a simulated device inside the current process and takes it down again. start writes
 * the files the device needs under the state root, builds the chip, the supervisor on the chip and
 * the world on both, then puts simulated sources behind the platform interfaces before the world
 * starts. gCurrent, guarded by gCurrentMutex, limits the process to one device at a time. The
 * destructor stops the world first and then removes the sources.
 */
#include "sim/device.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "../world/platform_sources.h"
#include "platform/atomic_file.h"
#include "platform/bluetooth.h"
#include "platform/log.h"
#include "platform/motion.h"
#include "platform/paths.h"
#include "sim/motion_source.h"

namespace sim {

namespace {

const platform::log::Channel &channel() {
    static const auto *instance =
        new platform::log::Channel("com.quenta.ostrand.sim", "device"); // never destroyed: queues log at exit
    return *instance;
}

std::mutex gCurrentMutex;
// Weak, so the caller alone decides how long the device lives; the slot frees itself when the last
// owner lets go.
std::weak_ptr<Device> gCurrent;

constexpr std::string_view kFirmwareImage = "LUMO simulated firmware 1.0\n";

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("simulated device: " + what); }

// A symbolic link that replaces whatever stood at `path`, in one rename.
void linkAtomically(const std::string &target, const std::string &path) {
    // The link is made beside `path` because a rename is atomic only within one file system. The
    // process id keeps two processes off the same name, and the unlink clears a leftover, since
    // symlink refuses an existing name.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) {
        fail("cannot link " + temporary + ": " + std::strerror(errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because the unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot link " + path + ": " + std::strerror(error));
    }
}

} // namespace

// Looks beside the binary that contains this function: /opt/sim/libsim.so gives
// /opt/sim/libLumoBooter.so. An empty result is turned into an error by the file check in
// layOutStateRoot.
std::string Device::builtBooterPath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void *>(&Device::builtBooterPath), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    return (std::filesystem::path(info.dli_fname).parent_path() / "libLumoBooter.so").string();
}

void Device::layOutStateRoot(const std::string &booterPath) {
    std::error_code ec;
    const std::string booter = platform::resolvePath(kBooterPath);
    std::filesystem::create_directories(std::filesystem::path(booter).parent_path(), ec);
    if (ec) {
        fail("cannot create the folder of " + booter + ": " + ec.message());
    }
    // Checked before linking, because symlink would accept a target that does not exist.
    if (!std::filesystem::is_regular_file(booterPath, ec)) {
        fail("no booter library at " + booterPath);
    }
    // A relative target would be resolved from the link's own folder rather than the working
    // directory, hence the absolute path.
    linkAtomically(std::filesystem::absolute(booterPath).string(), booter);

    std::string error;
    if (!platform::replaceFileAtomically(platform::resolvePath(kFirmwarePath), kFirmwareImage, &error)) {
        fail("cannot write the firmware file: " + error);
    }

    // The daemon's own state: private to its user.
    const std::string state = platform::resolvePath(kStateFolder);
    std::filesystem::create_directories(state, ec);
    // The folder may already exist or have been created with a wider mode, so the mode is set
    // explicitly each time.
    if (ec || ::chmod(state.c_str(), 0700) != 0) {
        fail("cannot create " + state + ": " + (ec ? ec.message() : std::strerror(errno)));
    }
    const std::string logs = platform::resolvePath(kLogFolder);
    std::filesystem::create_directories(logs, ec);
    if (ec) {
        fail("cannot create " + logs + ": " + ec.message());
    }
}

std::shared_ptr<Device> Device::start(Options options) {
    std::lock_guard<std::mutex> lock(gCurrentMutex);
    if (!gCurrent.expired()) {
        fail("another simulated device runs in this process");
    }
    // A scenario given in memory wins over a path, and a path over the defaults.
    Scenario scenario = options.scenario       ? std::move(*options.scenario)
                        : options.scenarioPath ? Scenario::load(*options.scenarioPath)
                                               : Scenario::defaults();
    layOutStateRoot(options.booterPath.empty() ? builtBooterPath() : options.booterPath);

    std::shared_ptr<Device> device(new Device());
    // Must come before the scenario is moved into the world below. A type set in the options is
    // kept.
    if (!options.chip.deviceType) {
        options.chip.deviceType = scenario.device.type; // the calibration of the world's antennas
    }
    device->fChip = Chip::create(options.chip);
    device->fSupervisor = Supervisor::create(device->fChip);
    device->fWorld = World::create(std::move(scenario), device->fChip, device->fSupervisor);
    device->installPlatformSources();
    device->fWorld->start();
    // Set last, so a start that throws leaves the slot free for another attempt.
    gCurrent = device;
    channel().notice("simulated device started under %s", platform::stateRoot());
    return device;
}

// The process's platform sources that the scenario describes. The chip and the supervisor
// registered their services when they were made; the world is the supervisor's cycle source.
void Device::installPlatformSources() {
    fSupervisor->setCycleSource(fWorld);
    fTelephony = makeSimulatedTelephony(fWorld->scenario().telephony, fWorld);
    platform::telephony::setService(fTelephony);
    fLocation = makeSimulatedLocation(fWorld->scenario().location, fWorld);
    platform::location::setService(fLocation);

    // Throws if the service name is taken; the half-built device is then destroyed, and its
    // destructor removes what was installed so far.
    fCoex = CoexManager::create(fWorld->scenario().coex);
    fCoex->start();

    // The factory stays registered with the platform, so it holds the world weakly and does not
    // prolong its life.
    platform::motion::setManagerFactory(
        [world = std::weak_ptr<const World>(fWorld)] { return SimulatedMotionManager::create(world); });

    fBluetooth = BluetoothSource::create(fWorld->scenario().bluetooth);
    platform::bluetooth::setPeripheralManagerFactory([manager = fBluetooth->peripheralManager()] { return manager; });
    platform::bluetooth::setRangingFactory(fBluetooth->rangingFactory());
    fBluetooth->start();

    fSettings = SystemSettingsSource::create(fWorld->scenario().airplaneMode, fWorld->scenario().batteryCase,
                                             fWorld->deviceType());
    fSettings->start();
}

// Also after an installation that failed half-way.
void Device::removePlatformSources() {
    // Null when installation threw before reaching this source; the checks on fBluetooth and fCoex
    // below serve the same case.
    if (fSettings) {
        fSettings->stop();
    }
    platform::bluetooth::setRangingFactory({});
    platform::bluetooth::setPeripheralManagerFactory({});
    if (fBluetooth) {
        fBluetooth->stop();
    }
    platform::motion::setManagerFactory({});
    if (fCoex) {
        fCoex->stop();
        fCoex->withdraw();
    }
    fSupervisor->setCycleSource(nullptr);
    // Cleared only if the service is still this device's own; one that somebody else has set since
    // stays in place. The location service is treated alike.
    if (platform::telephony::service() == fTelephony) {
        platform::telephony::setService(nullptr);
    }
    if (platform::location::service() == fLocation) {
        platform::location::setService(nullptr);
    }
}

Device::~Device() {
    // Stops while the sources are still installed. After a failed installation this reaches a
    // world that was never started.
    fWorld->stop();
    removePlatformSources();
}

} // namespace sim

// The simulated ultra-wideband chip. It registers the "lumo" driver service and answers, through
// the driver interface, as the chip and its kernel driver would: identity registers, boot and
// calibration (driven by the booter library), the command/response protocol, time sync,
// firmware logs, crash logs and core dumps, firmware states and error reports. One chip is the
// current one of the process; the booter library boots that one. Every callback reaches the
// daemon on the queue it gave the driver, never from inside a driver call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_type.h"
#include "platform/lumo_driver.h"
#include "platform/registry.h"
#include "platform/value.h"
#include "sim/faults.h"

namespace sim {

class ChipDriver;

enum class FirmwareState : uint8_t { BootROM = 0, Running = 1, LogCollectionInProgress = 2, Crashed = 3 };

// A crash as the firmware records it.
struct CrashLog {
    uint8_t core = 0;       // 0 AP, 1 DSP
    uint32_t crashCode = 1; // below 64 a fatal crash
    std::string reason = "simulated crash";
    bool corrupted = false;
    std::vector<uint8_t> coreDump; // the core's memory; empty: no core dump
};

class Chip : public std::enable_shared_from_this<Chip> {
public:
    struct Options {
        // False: the "lumo" service carries no "UCID" property (a device without the chip).
        bool present = true;
        uint64_t ucid = 0x53494D0000000001ULL;
        uint16_t chipId = 0x4C55;
        uint16_t boardId = 0x0021;
        uint32_t bootMode = 2;
        uint8_t prodMode = 1;
        uint8_t secureMode = 1;
        uint8_t securityDomain = 1;
        std::string firmwareVersion = "sim-fw 1.0.0";
        // Range results need an interface version above 0x001D to decode.
        uint16_t interfaceVersion = 0x001E;
        uint16_t hardwareVersion = 3; // B0
        uint16_t apFirmwareVersion = 100;
        uint16_t dspFirmwareVersion = 100;
        std::string target = "sim";
        uint16_t calibrationDataVersion = 1;
        // Whose angle-of-arrival calibration file 1 carries (sim/calibration/); absent: the
        // device settings' type.
        std::optional<platform::DeviceType> deviceType;
        uint8_t moduleId = 1;
        uint32_t modemInitVersion = 1;
        // What the temperature measurement reads, in thousandths of a degree Celsius.
        int32_t temperature = 25000;
        // How long the firmware takes to report UWB init done and each calibration transfer.
        std::chrono::milliseconds eventDelay{5};
    };

    static constexpr const char *kServiceClass = "QuentaLumoDriver";
    static constexpr size_t kHelloResponseSize = 68;

    // Registers the "lumo" service and becomes the process's current chip.
    static std::shared_ptr<Chip> create(Options options);
    static std::shared_ptr<Chip> create() { return create(Options{}); }
    // The most recently created chip that still lives, or null.
    static std::shared_ptr<Chip> current();

    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    const Options &options() const { return fOptions; }

    // What the booter library does (status 0 success).
    bool allocateBooter() const;
    bool destroyBooter() const;
    int boot(uint32_t &driverState, uint32_t &statusRegister);
    // selection 1 or 2 pushes that file, 3 both; the chip confirms each file with an event.
    int sendCalibration(int selection, uint32_t &calibrationStatus);
    std::vector<uint8_t> calibrationFile(int file) const;
    void setCalibrationFile(int file, std::vector<uint8_t> bytes);
    platform::Dictionary preflight() const;
    // 1 the last firmware update failed forward, 2 it did not.
    int hasFailedForward() const;

    // The chip's answer to the hello command, and its power statistics message.
    std::vector<uint8_t> helloResponse() const;
    std::vector<uint8_t> powerStatsMessage() const;

    // While the supervisor holds the chip (its property 209 is 1), the driver refuses the host's
    // commands with kBusy.
    void setSupervisorOwnership(bool owned);

    // Standing faults (sim/faults.h), changed in one step.
    ChipFaults faults() const;
    void updateFaults(const std::function<void(ChipFaults &)> &change);

    // Happenings. The firmware crashes: its crash logs become pending and the driver reports the
    // crash. A fatal one (a crash code below 64) first moves the firmware to log collection, and
    // the chip falls back to its boot ROM once every pending crash log has been dequeued. A core
    // dump stays until it has been read to its end.
    void crash(std::vector<CrashLog> logs);
    void reportError(uint32_t code, std::vector<uint8_t> payload);
    // The driver reports a firmware state, whatever its value.
    void reportFirmwareState(uint32_t state);
    void appendFirmwareLog(const std::string &text);
    // The driver reports an event of these bytes, of any length, as if the firmware sent it.
    void sendEvent(std::vector<uint8_t> bytes);

    // Observation.
    FirmwareState firmwareState() const;
    // The chip's clock (38.4 MHz ticks since it booted) at a host continuous time, as time sync
    // reports it; nothing while the firmware is not running.
    std::optional<uint64_t> chipTicksAt(uint64_t continuousTicks) const;
    // The most recent commands the host sent, oldest first: a chip that runs for the life of the
    // daemon keeps no more than this.
    static constexpr size_t kCommandHistory = 64;
    std::vector<std::vector<uint8_t>> commands() const;
    std::vector<uint8_t> configValue(uint8_t id) const;
    int sleepEnabled() const; // -1 never set
    int logSetting() const;   // -1 never set
    std::string hostSoftwareVersion() const;
    std::vector<int> pushedCalibrationFiles() const;
    size_t pendingCrashLogs(uint8_t core) const;
    bool firmwareLogsPaused() const;

private:
    friend class ChipDriver;
    explicit Chip(Options options);

    // Driver operations (ChipDriver forwards to these).
    Status performCommand(const uint8_t *command, size_t length, std::vector<uint8_t> &response);
    Status timeSync(platform::Dictionary &times);
    Status resetChip();
    Status firmwareStateQuery(uint8_t &value) const;
    Status setFirmwareLogsPaused(bool paused);
    Status dequeueFirmwareLogs(uint8_t *buffer, size_t capacity, uint64_t *count);
    Status triggerCrashLog(bool fatal);
    Status dequeueCrashLog(uint8_t core, uint8_t *header, uint8_t *buffer, size_t capacity, uint64_t *size);
    Status getCoreDumpInfo(uint8_t core, uint8_t *header);
    Status readCoreDump(uint8_t core, uint32_t offset, size_t capacity, uint8_t *buffer, uint64_t *count);
    void attach(const std::shared_ptr<ChipDriver> &driver);

    struct Log {
        std::array<uint8_t, platform::LumoDriver::kLogHeaderSize> header{};
        std::vector<uint8_t> bytes;
    };
    using Descriptor = std::array<uint8_t, platform::LumoDriver::kCrashlogDescriptorSize>;

    std::vector<uint8_t> answer(const uint8_t *command, size_t length);
    Descriptor recordCrashLocked(const std::vector<CrashLog> &logs);
    static bool isFatal(const std::vector<CrashLog> &logs);
    void reportCrash(const Descriptor &descriptor, bool fatal);
    void postEvent(std::vector<uint8_t> packet, std::chrono::milliseconds delay);
    void postCrash(const Descriptor &descriptor);
    void postState(uint32_t state);
    void scheduleBootROMFall(std::chrono::milliseconds delay);
    std::vector<std::shared_ptr<ChipDriver>> drivers();
    void appendFirmwareLogLocked(const std::string &text);

    const Options fOptions;
    platform::registry::Registration fRegistration;
    mutable std::mutex fMutex;
    std::vector<std::weak_ptr<ChipDriver>> fDrivers;
    FirmwareState fState = FirmwareState::BootROM;
    uint64_t fBoots = 0;
    uint64_t fBootContinuousTicks = 0;
    std::map<uint8_t, std::vector<uint8_t>> fConfig;
    int fSleepEnabled = -1;
    int fLogSetting = -1;
    std::string fHostSoftwareVersion;
    std::map<int, std::vector<uint8_t>> fCalibrationFiles;
    std::vector<int> fPushedCalibrationFiles;
    std::deque<uint8_t> fFirmwareLog;
    bool fFirmwareLogsPaused = false;
    std::map<uint8_t, std::deque<Log>> fCrashLogs;
    std::map<uint8_t, Log> fCoreDumps;
    uint64_t fNextLogId = 0x1000;
    std::deque<std::vector<uint8_t>> fCommands;
    std::map<uint8_t, unsigned> fConfigWrites; // set-config commands per parameter
    ChipFaults fFaults;
    bool fSupervisorOwned = false;
};

} // namespace sim

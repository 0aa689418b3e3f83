// What can be made to go wrong in the simulated device.
//
// Standing faults are plain settings, one record per device: `Chip::updateFaults` and
// `Supervisor::updateFaults` change them in one step under the device's lock, and each holds
// until it is changed back. A default record is a device without faults. Happenings that occur
// once are calls of the devices themselves: `Chip::crash`, `Chip::reportError`,
// `Chip::reportFirmwareState`, `Chip::appendFirmwareLog`, `Chip::sendEvent` (an unsolicited
// event of any bytes), `Supervisor::sendReport`.
//
// Every fault shows through the daemon's own path to the device (the chip library's controller
// and supervisor interfaces), as a failed call, an odd answer or a missing event, never as a
// crash of the simulator.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/registry.h"

namespace sim {

using Status = platform::registry::Status;

// A chip command by its header word's group and message id.
struct CommandId {
    uint8_t group = 0;
    uint16_t messageId = 0;
    auto operator<=>(const CommandId &) const = default;
};

// A configuration parameter's n-th write (from 1, counting every set-config command that
// carries the parameter since the chip was created).
struct ConfigWrite {
    uint8_t parameter = 0;
    unsigned nth = 1;
};

// The firmware's answer to a command, bent. Unset parts stay as the firmware would answer.
struct CommandAnswer {
    CommandAnswer() = default;
    CommandAnswer(std::optional<uint16_t> status, std::optional<size_t> size,
                  std::optional<ConfigWrite> onlyConfigWrite = std::nullopt)
        : status(status), size(size), onlyConfigWrite(onlyConfigWrite) {}

    std::optional<uint16_t> status; // written at offset 4
    std::optional<size_t> size;     // the response cut, or padded with zeros, to this many bytes
    // Set: only that write is bent (its status INVALID_CMD_PARAM unless one is given); the others
    // are answered as usual. A bent write applies nothing and reports no parameter set.
    std::optional<ConfigWrite> onlyConfigWrite;
};

struct ChipFaults {
    // The booter library.
    bool allocateFails = false;            // LumoBooterAllocate answers false
    bool destroyFails = false;             // LumoBooterDestroy answers false (the handle still goes)
    int bootStatus = 0;                    // non-zero: the boot answers it and the chip stays in its boot ROM
    int calibrationStatus = 0;             // non-zero: the calibration send answers it and pushes nothing
    bool noUWBInitDone = false;            // the firmware boots but never reports UWB init done
    unsigned droppedCalibrationEvents = 0; // the next n calibration confirmations never come
    bool failedForward = false;            // the last firmware update failed forward
    // The next n boots each end in the boot ROM this long after the firmware started.
    unsigned bootROMFalls = 0;
    std::chrono::milliseconds bootROMFallDelay{0};

    // The firmware.
    bool staysCrashed = false;            // once a fatal crash's logs are taken the firmware stays crashed
    unsigned refusedCrashLogTriggers = 0; // the host's next n requests for a crash log are refused

    // The driver.
    Status resetStatus = platform::registry::kSuccess;         // the chip reset is refused, the chip untouched
    Status firmwareStateStatus = platform::registry::kSuccess; // the firmware-state query fails
    std::optional<uint8_t> firmwareStateAnswer;                // the firmware-state query answers this value
    std::map<CommandId, Status> refusedCommands;               // the driver fails these commands
    std::map<CommandId, CommandAnswer> commandAnswers;         // the firmware answers these commands so
};

// A supervisor command answered with a failure: the status, and the error record in the output.
struct CommandRefusal {
    Status status = platform::registry::kError;
    uint16_t errorStatus = 20; // SPU_COMMAND_SEND_FAILURE
    uint16_t errorSubtype = 0;
};

// A property's n-th write (from 1, counting every write of it since the supervisor was created)
// refused with the status; the other writes are taken.
struct PropertyWriteRefusal {
    uint32_t property = 0;
    unsigned nth = 1;
    Status status = platform::registry::kError;
};

struct SupervisorFaults {
    Status openStatus = platform::registry::kSuccess;   // opening a user client fails
    std::map<uint32_t, CommandRefusal> refusedCommands; // by command type
    std::map<uint32_t, Status> refusedProperties;       // writes and reads of these properties fail
    std::optional<PropertyWriteRefusal> refusedPropertyWrite;
    std::map<uint32_t, std::vector<uint8_t>> propertyReads; // a read answers these bytes, of any length
    size_t reportSize = 0; // reports leave cut, or padded with zeros, to this size; 0: as built
};

} // namespace sim

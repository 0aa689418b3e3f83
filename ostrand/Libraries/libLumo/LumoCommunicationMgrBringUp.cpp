// Firmware load, calibration push, the supervisor's calibration and routing properties, and the
// pass-through operations of the chip's bring-up.
#include "LumoCommunicationMgr.h"
#include "LumoLogging.h"
#include "libLumoIO/LumoSupervisorProperty.h"

namespace Lumo {
namespace {

// Boots the chip with its firmware, pushes calibration to it and relays chip queries to the
// controller interface. A load clears the CalDataPushed property, boots, waits for the UWB-init
// event, then optionally sends the calibration, waits once per expected event and sets the
// property. Both waits use the one awaited-event slot: await opens it before the chip is told to
// act, and stopAwaiting closes it on each way out after that. Sharing that slot is why a load and
// a calibration push must not overlap.
constexpr uint32_t kCalDataPushedProperty = 213;
constexpr uint32_t kRoutingProperty = 209;
constexpr int kCalibrationSelection = 3;

} // namespace

// Takes one signal from the semaphore per expected event, each with its own full wait. A timeout
// does not end the loop, so with three expected events and the default 5000 ms a silent chip holds
// the caller for 15 seconds. With zero expected events it returns true at once.
bool LumoCommunicationMgr::waitForCalibration(platform::Semaphore &semaphore, uint8_t expectedEvents) {
    bool allArrived = true;
    for (uint8_t i = 0; i < expectedEvents; ++i) {
        if (!semaphore.waitFor(fWaits.calibrationEvent)) {
            logError("timeout on calibration event");
            allArrived = false;
        }
    }
    return allArrived;
}

bool LumoCommunicationMgr::loadFirmware(bool pushCalibration, LumoBootReport &report) {
    // A report reused by the caller would otherwise carry failure flags from an earlier load into
    // this one.
    report = LumoBootReport{};
    if (!fConnected) {
        logError("perform connect before FW load");
        return false;
    }
    // Cleared before the boot, so that a load failing at a later step leaves the property false
    // and not at a true from an earlier load.
    if (!setCalDataPushedProperty(false)) {
        logError("failed to set CalDataPushed property to false");
        report.setCalDataPushedFalseFailure = 1;
        return false;
    }
    // Only a UWB init done that comes after the boot starts counts for the boot.
    const auto uwbInitDone = await(AwaitedEvent::UWBInitDone);
    if (!uwbInitDone) {
        logError("failed to create event semaphore");
        return false;
    }
    if (!fControllerInterface.bootChip(report)) {
        logError("firmware download failed");
        stopAwaiting();
        return false;
    }
    // The semaphore was in place before bootChip, so an event that arrives while that call is
    // still running is already counted and this wait returns at once.
    if (!uwbInitDone->waitFor(fWaits.uwbInitDone)) {
        logError("timeout on uwb init done event");
        report.uwbInitDoneTimeout = 1;
        stopAwaiting();
        return false;
    }
    // The slot holds one awaited event at a time, so the init wait is closed before the
    // calibration wait opens.
    stopAwaiting();
    if (!pushCalibration) {
        return true;
    }

    // Opened before the send, since the first calibration events may arrive before sendCalibration
    // returns.
    const auto calibration = await(AwaitedEvent::Calibration);
    if (!calibration) {
        logError("failed to create event semaphore");
        return false;
    }
    bool result = true;
    uint8_t expectedEvents = 0;
    // The call fills expectedEvents. A failure only marks the result: the wait below still runs
    // for whatever count the call left, and is skipped when that count is zero.
    if (!fControllerInterface.sendCalibration(kCalibrationSelection, expectedEvents, 0, 0, report)) {
        logError("failed to load calibration");
        result = false;
    }
    if (!waitForCalibration(*calibration, expectedEvents)) {
        report.sendCalibrationTimeout = 1;
        result = false;
    }
    stopAwaiting();
    // Reached with a true result only when the send succeeded and each expected event came;
    // otherwise the property keeps the false written at the start.
    if (result && !setCalDataPushedProperty(true)) {
        logError("failed to set CalDataPushed property to true");
        report.setCalDataPushedTrueFailure = 1;
        result = false;
    }
    return result;
}

// For callers that need only the outcome: the report telling which step failed is dropped.
bool LumoCommunicationMgr::loadFirmware(bool pushCalibration) {
    LumoBootReport scratch;
    return loadFirmware(pushCalibration, scratch);
}

// Pushes calibration without a boot and returns 0 on success, 1 on failure. It uses the same order
// as the load, await, send, wait, stopAwaiting, but leaves the CalDataPushed property as it was,
// whatever the outcome.
int LumoCommunicationMgr::pushCalibration(int selection, uint64_t passThrough, uint64_t further) {
    if (!fConnected) {
        logError("perform connect before sending calibration");
        return 1;
    }
    const auto calibration = await(AwaitedEvent::Calibration);
    if (!calibration) {
        logError("failed to create dispatch semaphore");
        return 1;
    }
    int result = 0;
    LumoBootReport scratch;
    uint8_t expectedEvents = 0;
    if (!fControllerInterface.sendCalibration(selection, expectedEvents, passThrough, further, scratch)) {
        logError("failed to load calibration");
        result = 1;
    }
    if (!waitForCalibration(*calibration, expectedEvents)) {
        result = 1;
    }
    stopAwaiting();
    return result;
}

// Returns a copy of the data. An empty vector stands both for a missing file and for one that
// holds no bytes, so the caller cannot tell them apart.
std::vector<uint8_t> LumoCommunicationMgr::getCalibrationFile(int file) {
    const auto data = fControllerInterface.getCalibration(file);
    if (!data || data->data() == nullptr) {
        return {};
    }
    return *data->data();
}

bool LumoCommunicationMgr::setCalDataPushedProperty(bool value) {
    return setSupervisorProperty(kCalDataPushedProperty, value ? 1 : 0,
                                 "Error while trying to set the CalDataPushed property: 0x%X");
}

bool LumoCommunicationMgr::getCalDataPushedProperty(uint8_t &value) {
    return getSupervisorProperty(kCalDataPushedProperty, value,
                                 "Error while trying to get the CalDataPushed property: 0x%X");
}

bool LumoCommunicationMgr::setRoutingProperty(bool value) {
    return setSupervisorProperty(kRoutingProperty, value ? 1 : 0,
                                 "Error while trying to set the routing property: 0x%X");
}

bool LumoCommunicationMgr::getRoutingProperty(uint8_t &value) {
    return getSupervisorProperty(kRoutingProperty, value, "Error while trying to get the routing property: 0x%X");
}

// Null means either no connection or a failed query; only the log tells which.
std::unique_ptr<platform::Value> LumoCommunicationMgr::getPreflightInfo() {
    if (!fConnected) {
        logError("connect to Lumo before querying preflight info");
        return nullptr;
    }
    auto info = fControllerInterface.preflight();
    if (info) {
        logDefault("successfully gathered lumo preflight info");
    } else {
        logError("getting chip preflight info failed");
    }
    return info;
}

// The connection is checked before the pointer, so a null info on an unconnected manager is logged
// as a missing connection. The fields are read for the log only after the controller interface
// reports success.
bool LumoCommunicationMgr::getChipInfo(LumoChipInfo *info) {
    if (!fConnected) {
        logError("connect to Lumo before querying chip info");
        return false;
    }
    if (info == nullptr) {
        logError("%s: invalid parameter", "getChipInfo");
        return false;
    }
    if (!fControllerInterface.getChipInfo(info)) {
        logError("getting chip info failed");
        return false;
    }
    logDefault("boardID: 0x%04hx chipID: 0x%04hx UCID: 0x%016llx", info->boardID, info->chipID,
               static_cast<unsigned long long>(info->UCID));
    logDefault("bootMode: 0x%x prodMode: 0x%x secureMode: 0x%x securityDomain: 0x%x", info->bootMode, info->prodMode,
               info->secureMode, info->securityDomain);
    return true;
}

bool LumoCommunicationMgr::resetChip() {
    if (!fConnected) {
        logError("connect to Lumo before resetting chip");
        return false;
    }
    return fControllerInterface.reset();
}

// False also when there is no connection, so it does not by itself prove that the chip is absent.
bool LumoCommunicationMgr::isChipPresent() {
    if (!fConnected) {
        logError("connect to Lumo before querying chip presence");
        return false;
    }
    return fControllerInterface.isChipPresent();
}

// Does not check fConnected, unlike the queries above, so no connection error is logged here; the
// same holds for getFailForwardState.
FirmwareState LumoCommunicationMgr::getFirmwareState() { return fControllerInterface.getFirmwareState(); }

bool LumoCommunicationMgr::getFailForwardState(bool &failedForward) {
    return fControllerInterface.hasFailedForward(failedForward);
}

LogCollectionStatus LumoCommunicationMgr::dumpLogs(LogDumpReason reason, const std::string &text) {
    return fDebugManager.dumpLogs(reason, text);
}

} // namespace Lumo

// Activation, the boot, the boot-success sequence and the configuration applied at bring-up and
// on every refresh.
#include <atomic>
#include <filesystem>
#include <system_error>

#include "GVLumo.h"
#include "GVUtilities.h"
#include "LumoCalFile.h"
#include "LumoLog.h"
#include "LumoParameterCache.h"
#include "MessageHandlers/LumoResponses.h"
#include "platform/analytics.h"
#include "platform/assert.h"
#include "platform/paths.h"
#include "platform/preferences.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

constexpr uint16_t kFirmwareLogsOff = 264;
// Written as its raw value: the chip's parameter list has no name for it.
constexpr auto kParameter26 = static_cast<Lumo::ConfigParamId>(26);

// The failure alert is shown at most once in the life of the process.
std::atomic<bool> gFailureAlertShown{false};

std::shared_ptr<platform::Preferences> preferences() { return platform::Preferences::suite(GVLumo::kPreferencesSuite); }

// A boolean preference, or the fallback when it is absent, logged as the controller reads it.
bool readPreference(const char *key, const char *overrideLine, const char *defaultLine) {
    // A missing suite and a missing key both leave value empty, so either one falls back to
    // GVIsInternalBuild(). A stored false counts as present and turns the setting off even on an
    // internal build.
    const auto suite = preferences();
    const auto value = suite ? suite->boolValue(key) : std::nullopt;
    const bool result = value ? *value : GVIsInternalBuild();
    log().notice(value ? overrideLine : defaultLine, result ? "enabled" : "disabled");
    return result;
}

// Asks about the path itself, not what it points to: symlink_status does not follow a final link,
// so a dangling symlink still counts as present. With the error_code overload, a path that is not
// found gives false rather than an exception.
bool firmwareFileExists() {
    std::error_code error;
    return std::filesystem::exists(
        std::filesystem::symlink_status(platform::resolvePath(GVLumo::kFirmwarePath), error));
}

platform::Value int32Value(int64_t value) { return platform::Value(static_cast<int32_t>(value)); }

void sendBootFailure(const Lumo::LumoBootReport &report) {
    // The lambda copies the report, which is a local of bootLumo, so the dictionary can be built
    // whenever analytics calls for it.
    platform::analytics()->send("com.quenta.ostrand.LumoBootFailure", [report] {
        return platform::Dictionary{
            {"BootReturnValue", int32Value(report.bootReturnValue)},
            {"DriverState", int32Value(report.driverState)},
            {"BootStatusRegister", int32Value(report.bootStatusRegister)},
            {"CalibrationReturnValue", int32Value(report.calibrationReturnValue)},
            {"SendCalibrationTimeout", int32Value(report.sendCalibrationTimeout)},
            {"UWBInitDoneTimeout", int32Value(report.uwbInitDoneTimeout)},
            {"SetCalDataPushedFalseFailure", int32Value(report.setCalDataPushedFalseFailure)},
            {"SetCalDataPushedTrueFailure", int32Value(report.setCalDataPushedTrueFailure)},
        };
    });
}

} // namespace

// Takes the controller from UnknownToHost or Off to the HostStartup event, the one path that
// returns true. A failed connection ends in deactivateInternal alone. A failed update, an absent
// chip or an absent firmware file also stores Unavailable, and while that state lasts another call
// is refused at the top.
bool GVLumo::activateInternal() {
    OSTRAND_PARAMETER_ASSERT(fLumoEventsHandler, "fLumoEventsHandler");
    OSTRAND_PARAMETER_ASSERT(fLumoReportHandler, "fLumoReportHandler");
    const State state = fCurrentState;
    if (state == State::Unavailable) {
        log().error("GVLumo is unavailable to provide services");
        return false;
    }
    if (state != State::UnknownToHost && state != State::Off) {
        log().error("Called GVLumo::activate while in state == %s", stateName(state));
        return false;
    }
    storeState(State::UnknownToHost);
    fFirmwareLogsEnabled = readPreference("lumoEnableFirmwareLogs", "GVLumo: OVERRIDE: firmware logging config: %s",
                                          "GVLumo: firmware logging config: %s");
    fSaveCrashLogs =
        readPreference("lumoSaveCrashLogs", "GVLumo: OVERRIDE: crash log config: %s", "GVLumo: crash log config: %s");

    // The order matters: the supervisor is connected only once the chip's communication manager
    // has connected with the two log settings just read.
    const bool connected =
        fLumoCommMgr.connect(fFirmwareLogsEnabled, fSaveCrashLogs) && fSupervisorInterface.connectSupervisor();
    if (!connected) {
        log().error("Failed to connect to Lumo AOP services. Setting state to OFF.");
        deactivateInternal();
        return false;
    }
    const bool chipPresent = fLumoCommMgr.isChipPresent();
    // A failed update is tested ahead of chip presence, so a device with both conditions is logged
    // as a failed update and can raise the alert.
    if (hasFailedLumoUpdate()) {
        log().error("Lumo failed to update. Setting state to UNAVAILABLE.");
        // exchange sets the flag and returns the old value in one atomic step, so two activations
        // running together cannot both see false.
        if (!gFailureAlertShown.exchange(true)) {
            fRecovery->FailForwardNotification();
        }
    } else if (!chipPresent) {
        log().error("Device does not have chip. Setting state to UNAVAILABLE.");
    } else if (firmwareFileExists()) {
        setState(Event::HostStartup);
        return true;
    } else {
        log().error("No Lumo firmware present. Setting state to UNAVAILABLE.");
    }
    // Unavailable is stored after the teardown, so it replaces whatever state deactivateInternal
    // leaves behind.
    deactivateInternal();
    storeState(State::Unavailable);
    return false;
}

// Takes the communication path back, connects, and downloads the firmware. It reports the outcome
// without raising a state event, which is left to the caller. The three early exits send no
// analytics. From loadFirmware on, LumoBootResult is sent for success and failure alike, and a
// failure sends the detailed report before it.
bool GVLumo::bootLumo() {
    log().notice("GVLumo: boot lumo");
    if (!deassertUWBCommsOwnership()) {
        log().error("Failed to deassert interface 0 path ownership.");
        return false;
    }
    if (!fLumoCommMgr.connect(fFirmwareLogsEnabled, fSaveCrashLogs)) {
        log().error("Failed to connect to fLumoCommMgr");
        return false;
    }
    if (!fLumoCommMgr.isChipPresent()) {
        log().error("Device does not have lumo chip.");
        return false;
    }
    Lumo::LumoBootReport report;
    const bool booted = fLumoCommMgr.loadFirmware(true, report);
    if (!booted) {
        log().error("Failed to download firmware");
        sendBootFailure(report);
    }
    platform::analytics()->send("com.quenta.ostrand.LumoBootResult", [booted] {
        return platform::Dictionary{{"BootSuccess", int32Value(booted ? 1 : 0)}};
    });
    return booted;
}

// Carries a freshly booted chip to service: hello and basic settings, configuration, then the
// handover to the supervisor. When prepareChip fails it has already raised BootError, so this
// method just returns and must not raise a second one.
void GVLumo::bootSuccessSequence() {
    storeState(State::PrepareForService);
    if (!prepareChip()) {
        return;
    }
    const auto config = fConfigManager->produceLumoConfig();
    // Unlike the other failures of this sequence, a missing configuration raises no BootError. The
    // recovery assertion is dropped, the reset count is cleared, and the controller is deactivated
    // instead of being sent round the boot again.
    if (!config) {
        log().error("Failed to produce valid lumo config parameters.");
        fRecoveryAssertion.reset();
        fResetCounter = 0;
        deactivateInternal();
        (void)assertUWBCommsOwnership();
        return;
    }
    if (!setConfigParameters(*config)) {
        log().error("Failed to apply config parameters.");
        return setState(Event::BootError);
    }
    // Cleared only after the configuration was applied, so boots that fail in prepareChip or
    // setConfigParameters leave the count as it is, and resets add up over an unbroken run of
    // failures.
    fResetCounter = 0;
    postStateEvent(LumoState::BootSuccessful);
    // BootSuccessful has been posted by now, whatever the handover gives. A failed handover shows
    // as LumoServiceHandshakeError, and the check-in timer is started in both cases.
    const bool asserted = assertUWBCommsOwnership();
    startSupervisorCheckInTimer();
    setState(asserted ? Event::LumoServiceHandshakeSuccess : Event::LumoServiceHandshakeError);
}

// Each failing step raises BootError before returning false, so callers only need to stop. HID
// events are started last, after the chip has answered the hello, has its calibration data and has
// taken the sleep and log settings.
bool GVLumo::prepareChip() {
    std::optional<Lumo::HelloResponse> hello;
    try {
        hello = fLumoCommMgr.sendHelloAndDecode(kHostSoftwareVersion);
    } catch (const std::exception &e) {
        // The chip's answer is outside input: one that does not decode is no answer.
        log().error("GVLumo: hello response refused: %s", e.what());
    }
    if (!hello) {
        log().error("Failed to send hello.");
        setState(Event::BootError);
        return false;
    }
    LumoParameterCache::instance().cacheHelloResponse(*hello);
    log().notice("Hello Response: %s", Lumo::helloResponseToString(*hello));

    if (!hasCalDataBeenPushed()) {
        log().error("Resetting chip since cal data has not been pushed");
        platform::analytics()->send("com.quenta.ostrand.LumoCalDataMissing", [] {
            return platform::Dictionary{{"HasCalDataBeenPushed", platform::Value(false)}};
        });
        setState(Event::BootError);
        return false;
    }
    cacheCalibrationTables();

    const auto suite = preferences();
    // Sleep stays on unless the preference is stored as false; a missing suite or key gives true.
    // Unlike readPreference, this default does not depend on the kind of build.
    const auto sleepPreference = suite ? suite->boolValue("enableLumoFirmwareSleep") : std::nullopt;
    const bool sleep = !sleepPreference || *sleepPreference;
    log().notice(sleep ? "Enabling FW sleep"
                       : "enableLumoFirmwareSleep defaults value set to false. Disabling FW sleep");
    if (!fLumoCommMgr.sendSleepEnable(sleep ? 1 : 0, 1, 0)) {
        log().error(sleep ? "Enabling sleep failed" : "Disabling sleep failed");
        setState(Event::BootError);
        return false;
    }
    (void)(sleep ? allowLumoSleep() : disallowLumoSleep());

    // With firmware logs enabled nothing is sent here. With them disabled the chip must accept the
    // setting, or the boot counts as failed.
    if (!fFirmwareLogsEnabled) {
        if (!fLumoCommMgr.sendLogConfig(kFirmwareLogsOff)) {
            log().error("Failed to disable firmware logging");
            setState(Event::BootError);
            return false;
        }
        log().notice("Successfully disabled firmware logging");
    }
    _startReceivingHIDEvents();
    return true;
}

// A parser is cached even when the file is refused or holds no tables, so that the provider's
// callback runs and it takes its built-in tables instead of waiting for ones that never come.
void GVLumo::cacheCalibrationTables() {
    // bytes has to stay in scope across the parse, which is given a raw pointer and a length into
    // it.
    const auto bytes = fLumoCommMgr.getCalibrationFile(Lumo::kLumoCalFileBooterFile);
    auto parser = Lumo::parseLumoCalFile(bytes.data(), bytes.size());
    LumoParameterCache::instance().cacheLumoCalFileParser(parser ? std::move(*parser) : LumoCalFileParser{});
}

// Applies a newly produced configuration. Having none deactivates the controller, while one that
// cannot be applied starts a fatal log collection, which moves the state to ErrorHandling, rather
// than raising BootError as the boot sequence does.
void GVLumo::updateConfiguration() {
    const auto config = fConfigManager->produceLumoConfig();
    if (!config) {
        log().error("regulatory,Failed to produce valid lumo config parameters.");
        return deactivateInternal();
    }
    if (!setConfigParameters(*config)) {
        log().error("regulatory,Failed to apply config parameters.");
        (void)_triggerLogCollection(Lumo::LogDumpReason::TriggerFatal, "Failed to apply config parameters");
    }
}

// Failures are gathered in result instead of returned at once, so the later steps still run and
// the chip is handed back even after a refused power table. True means that no step failed.
bool GVLumo::setConfigParameters(const LumoConfig &config) {
    const std::vector<Lumo::ConfigItem> items{
        {Lumo::ConfigParamId::RangeDebugLevel, {config.debugLevel}},
        {Lumo::ConfigParamId::CIRDataEventVersion, {2}},
        {Lumo::ConfigParamId::CoexMode, {config.coexMode}},
        {kParameter26, {3}},
    };
    (void)deassertUWBCommsOwnership();

    bool result = true;
    log().notice("GVLumo:applyConfigOptions,regulatory,sendingPowerTable");
    // Each row is a command of its own, in table order, and the first refusal ends the loop. If
    // the third of five rows is refused, two have been accepted and the last two are not sent. An
    // empty table sends nothing and counts as success.
    for (const TxPowerTableRow &row : config.txPowerTable) {
        const std::vector<uint8_t> value(row.begin(), row.end());
        if (!fLumoCommMgr.setLumoConfigParameters({{Lumo::ConfigParamId::TxPowerTableEntry, value}})) {
            log().error("GVLumo::setConfigParameters: failed to set power table  failed");
            result = false;
            break;
        }
    }
    if (result) {
        log().notice("GVLumo:applyConfigOptions,regulatory,sendingPowerTable,success");
    }
    if (!fLumoCommMgr.setLumoConfigParameters(items)) {
        log().error("GVLumo::setConfigParameters: setLumoConfigParameters failed");
        result = false;
    }
    if (!_updateCoexGlobalEventStatus(true)) {
        log().error("GVLumo::setConfigParameters: _updateCoexGlobalEventStatus failed");
        result = false;
    }
    // Without the chip handed back, the supervisor cannot range: that is no applied configuration.
    if (!assertUWBCommsOwnership()) {
        log().error("GVLumo::setConfigParameters: assertUWBCommsOwnership failed");
        result = false;
    }
    // Without a configured address this step is skipped and does not count as a failure.
    if (config.connectionlessMacAddress && !setLumoConnectionlessMacAddress(*config.connectionlessMacAddress)) {
        log().error("GVLumo::setConfigParameters: setLumoConnectionlessMacAddress failed");
        result = false;
    }
    return result;
}

// Reads the mask from the chip, changes bit 0 of its first byte and writes the whole item back, so
// the other bits and bytes keep the values the chip reported. Enabling turns 0x06 into 0x07;
// disabling turns 0x07 back into 0x06.
bool GVLumo::_updateCoexGlobalEventStatus(bool enable) {
    const auto response =
        fLumoCommMgr.getConfigRaw({Lumo::ConfigParamId::GlobalEventMask}, fOptions.communicationWaits.response);
    if (!response) {
        return false;
    }
    Lumo::GetConfigResponse decoded;
    try {
        decoded = Lumo::decodeGetConfigResponse(*response);
    } catch (const std::exception &) {
        // Emptying the list sends an undecodable answer into the same refusal as an answer without
        // the requested parameter.
        decoded.configItems.clear();
    }
    if (decoded.configItems.empty() || decoded.configItems[0].id != Lumo::ConfigParamId::GlobalEventMask) {
        log().error("Coex: invalid config parameters from getConfig response");
        return false;
    }
    Lumo::ConfigItem item = decoded.configItems[0];
    // The write below goes to index 0, so the value needs at least one byte.
    if (item.value.empty()) {
        return false;
    }
    const uint8_t mask = item.value[0];
    log().debug("Coex: global event config (%d) ", mask);
    (void)Lumo::setConfigValueByte(item, 0, static_cast<uint8_t>(enable ? mask | 0x01 : mask & ~0x01));
    return fLumoCommMgr.setLumoConfigParameters({item});
}

// Sends the level straight to the chip and leaves the configuration alone, so the next
// setConfigParameters replaces it with config.debugLevel.
bool GVLumo::setLumoDebugLevel(uint8_t level) {
    if (!readyForCommunication()) {
        log().error("Called setLumoDebugLevel but not ready for comms.");
        return false;
    }
    return sendConfigParameters({{Lumo::ConfigParamId::RangeDebugLevel, {level}}});
}

// Wraps a single set command in the release and return of the communication path. The path is
// returned before the result is examined, so this is attempted after a refused command too. The
// return value speaks for the command alone, not for either ownership call.
bool GVLumo::sendConfigParameters(const std::vector<Lumo::ConfigItem> &items) {
    log().notice("Setting config parameters:");
    for (const auto &item : items) {
        log().notice("\t%s", Lumo::configItemToString(item));
    }
    (void)deassertUWBCommsOwnership();
    const bool sent = fLumoCommMgr.setLumoConfigParameters(items);
    (void)assertUWBCommsOwnership();
    if (!sent) {
        log().error("fLumoCommMgr.sendSetConfigCommand returned false.");
        return false;
    }
    return true;
}

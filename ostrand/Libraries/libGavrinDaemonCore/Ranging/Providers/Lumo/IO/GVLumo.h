// The chip controller: brings the chip up (firmware, calibration, configuration), hands it to the
// supervisor and checks in with it, forwards every supervisor report to its owner, and recovers
// the chip after crashes, failed boots and resets. One state machine on the owner's serial queue;
// the owner hears each state change that matters to it as a LumoState.
//
// The supervisor-link, query and log-collection operations run on their caller's thread and read
// the state without a lock: a state change on the queue may overlap a call that passed its gate.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GVLumoRecovery.h"
#include "GVLumoTimer.h"
#include "GVLumoTypes.h"
#include "LumoCommunicationMgr.h"
#include "LumoConfig.h"
#include "LumoSupervisorCommands.h"
#include "LumoSupervisorReport.h"
#include "LumoSystemAssertion.h"
#include "libLumoIO/LumoControllerTypes.h"
#include "libLumoIO/LumoSupervisorInterface.h"
#include "platform/dispatch.h"
#include "platform/value.h"

// The controller's waits; the defaults are the system's.
struct GVLumoOptions {
    platform::Nanoseconds checkInInterval{2'500'000'000};
    platform::Nanoseconds checkInLeeway{1'000'000};
    GVLumoTimerSource timers = platformTimerSource();
    GVLumoRecoveryWaits recoveryWaits;
    Lumo::LumoCommunicationWaits communicationWaits;
};

class GVLumo {
public:
    using State = GVLumoState;
    using Event = GVLumoEvent;
    using NextStep = GVLumoNextStep;
    using ReportHandler = std::function<void(const LumoSupervisorReport &)>;
    using StateEventsHandler = std::function<void(const LumoState &)>;

    static constexpr const char *kFirmwarePath = "/lib/firmware/Lumo/kfrm.bin";
    static constexpr const char *kPreferencesSuite = "com.quenta.ostrand";
    static constexpr const char *kRecoveryAssertionName = "com.quenta.ostrand.lumo-recovery";
    static constexpr char kHostSoftwareVersion[] = "tolvik";
    static_assert(sizeof(kHostSoftwareVersion) <= 32, "the hello carries fewer than 32 characters");

    // The recovery is built here, over this object (an empty factory: the system's recovery); the
    // debug manager's events and metrics go to it.
    GVLumo(std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<GVLumoConfigProducer> configManager,
           GVLumoRecoveryFactory recoveryFactory, GVLumoOptions options = {});
    // With the system's recovery and its failure alert.
    GVLumo(std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<GVLumoConfigProducer> configManager,
           GVLumoOptions options = {});
    // Not on the queue: it waits for the queue to cancel the timers.
    ~GVLumo();
    GVLumo(const GVLumo &) = delete;
    GVLumo &operator=(const GVLumo &) = delete;

    // Both post onto the queue and return.
    void activate();
    void deactivate();
    // Before activate.
    void setLumoReportHandler(ReportHandler handler);
    void setLumoStateEventsHandler(StateEventsHandler handler);

    State currentState() const { return fCurrentState.load(); }

    // Supervisor commands and properties, refused unless the chip is ready for communication
    // (PrepareForService or Ready; Hello and GetPowerStats also in Off).
    bool sendCommand(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload, std::vector<uint8_t> &out);
    bool setProperty(LumoSupervisorPropertyType type, const std::vector<uint8_t> &value);
    bool getProperty(LumoSupervisorPropertyType type, std::vector<uint8_t> &out);
    bool setLumoConnectionlessMacAddress(const std::array<uint8_t, 8> &address);

    // Queries for diagnostics.
    bool hasFailedLumoUpdate();
    // Only with a chip, in Ready or Off.
    std::unique_ptr<platform::Value> getPreflightInfo();
    // Only in Ready or Off.
    bool getChipInfo(Lumo::LumoChipInfo &info);

    // Applies a fresh configuration in PrepareForService and Ready.
    void refreshConfiguration();
    // A range debug level of 1 to 3, while ready for communication.
    bool setLumoDebugLevel(uint8_t level);
    // A client's request. Fatal and non-fatal collections are posted and run only in Ready or
    // Off; the other two kinds run at once. An empty reason or an unknown kind is refused.
    bool triggerLogCollection(Lumo::LogDumpReason type, const std::string &reason);

private:
    // Who asked for a log collection: a client's request never ends the process.
    enum class Requester { Controller, Client };

    // The queue's blocks run only while this is held: the destructor drops it on the queue.
    void post(platform::Block block);

    // States and events.
    bool activateInternal();
    void deactivateInternal();
    void setState(Event event);
    void postStateEvent(LumoState state);
    void storeState(State state);
    void setStateFromUnknownToHost(Event event);
    void hostStartup();
    void setStateFromPreBoot(Event event);
    void setStateFromBooting(Event event);
    void setStateFromPrepareForService(Event event);
    void setStateFromReady(Event event);
    void setStateFromError(Event event);
    void setStateFromErrorHandling(Event event);
    void setStateFromOff(Event event);
    void deferredBootError(Event event);
    [[noreturn]] void abortUnexpected(Event event);
    // Replaces any held recovery assertion; ends the process with the reason when none is held after.
    void takeRecoveryAssertion(const std::string &abortReason);
    void logAlreadyStarted();
    void logConfigurationIgnored();

    // The supervisor link.
    bool readyForCommunication() const;
    bool sendSupervisorCommand(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload,
                               std::vector<uint8_t> &out);
    bool sendSupervisorCommand(LumoSupervisorCommandType type);
    bool sendHostGoodbye();
    bool resetSupervisorJobs();
    bool writeFlag(const char *name, LumoSupervisorPropertyType property, bool value);
    bool assertUWBCommsOwnership();
    bool deassertUWBCommsOwnership();
    bool allowLumoSleep();
    bool disallowLumoSleep();
    bool hasCalDataBeenPushed();
    void startSupervisorCheckInTimer();
    void cancelSupervisorCheckInTimer();
    void _startReceivingHIDEvents();
    void _stopReceivingHIDEvents();
    void handleSupervisorReport(const GVLumoHIDEventDataRaw &event);

    // Bring-up and configuration.
    bool bootLumo();
    void bootSuccessSequence();
    // The boot-success steps up to the configuration; false once one raised BootError.
    bool prepareChip();
    // After the calibration check: booter file 1's angle tables into the parameter cache.
    void cacheCalibrationTables();
    void updateConfiguration();
    bool setConfigParameters(const LumoConfig &config);
    bool _updateCoexGlobalEventStatus(bool enable);
    bool sendConfigParameters(const std::vector<Lumo::ConfigItem> &items);

    // Log collection.
    bool _triggerLogCollection(Lumo::LogDumpReason type, const std::string &reason,
                               Requester requester = Requester::Controller);
    // A failed collection the controller cannot go on from: the controller's own ends the process;
    // a client's is logged and the chip is reset and booted.
    bool collectionFailed(Requester requester, const std::string &logText, const std::string &abortReason);

    std::shared_ptr<const bool> fAlive;
    const std::weak_ptr<const bool> fAliveToken;
    std::shared_ptr<platform::DispatchQueue> fDispatchQueue;
    const GVLumoOptions fOptions;
    std::shared_ptr<GVLumoTimer> fCheckInTimer;
    // Outlives the communication manager, whose debug manager calls into it.
    std::unique_ptr<GVLumoRecovery> fRecovery;
    Lumo::LumoCommunicationMgr fLumoCommMgr;
    std::atomic<State> fCurrentState{State::UnknownToHost};
    LumoSupervisorInterface fSupervisorInterface;
    ReportHandler fLumoReportHandler;
    StateEventsHandler fLumoEventsHandler;
    std::shared_ptr<GVLumoConfigProducer> fConfigManager;
    std::unique_ptr<Lumo::LumoSystemAssertion> fRecoveryAssertion;
    bool fFirmwareLogsEnabled = false;
    bool fSaveCrashLogs = false;
    int32_t fResetCounter = 0;
    bool fResetAfterLogCollection = false;
};

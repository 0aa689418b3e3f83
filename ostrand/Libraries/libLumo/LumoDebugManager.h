// Collects the chip's crash logs, core dumps and firmware logs, and tells its client how each
// collection went; turns the driver's firmware states and error reports into events. A run
// starts when the driver reports a crash, when a requested crash log arrives (or its wait runs
// out), or when a client asks to save what is there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LumoCrashLogCollection.h"
#include "LumoDebugTypes.h"
#include "libLumoIO/LumoControllerInterface.h"
#include "platform/dispatch.h"

namespace Lumo {

class LumoDebugManager {
public:
    using ClientCallback = std::function<void(DebugManagerEvent)>;
    using MetricCallback = std::function<void(MetricType, void *)>;

    static constexpr std::chrono::milliseconds kCrashLogTimeout{5000};
    static constexpr std::chrono::milliseconds kCrashLogTimerLeeway{200};
    static constexpr size_t kMaxErrorReport = 256;

    // The controller interface is not owned and outlives the manager. An empty client callback is
    // a fatal assertion; the metric callback may be empty.
    LumoDebugManager(LumoControllerInterface *controller, ClientCallback clientCallback, MetricCallback metricCallback,
                     std::chrono::milliseconds crashLogTimeout = kCrashLogTimeout, std::string owner = "_ostrand");
    ~LumoDebugManager();
    LumoDebugManager(const LumoDebugManager &) = delete;
    LumoDebugManager &operator=(const LumoDebugManager &) = delete;

    // Installs the controller interface's crash, firmware-state and error callbacks; call before
    // the controller interface connects.
    bool connect(std::shared_ptr<platform::DispatchQueue> queue, bool firmwareLogsEnabled, bool saveCrashLogs);
    void disconnect();

    LogCollectionStatus dumpLogs(LogDumpReason reason, const std::string &text);

    // The controller interface's callbacks, on the queue given to connect.
    void crashReceived(_lumoCrashlogDescriptor *descriptor);
    void fwStateChangeReceived(FirmwareState state);
    void errorReportReceived(LumoControllerError code, const void *payload, size_t size);

private:
    enum class DebugLogState : uint32_t { Idle = 0, ClientTriggeredFatal = 1, ClientTriggeredNonFatal = 2 };

    void setState(DebugLogState state);
    void armTimer();
    void disarmTimer();
    void timerExpired();
    // A collection run; its failure flags reach the client before the caller acts on its result.
    CollectionResult runCollection(const std::string &reason, const _lumoCrashlogDescriptor *descriptor,
                                   bool firmwareLogsOnly);
    void send(DebugManagerEvent event);
    bool crashLogPending();

    bool fConnected = false;
    bool fTimerSuspended = true;
    DebugLogState fState = DebugLogState::Idle;
    std::mutex fLock; // guards everything below but the callbacks
    std::shared_ptr<platform::DispatchTimer> fCrashLogTimer;
    std::string fReason;
    LumoControllerInterface *fController;
    ClientCallback fClientCallback;
    MetricCallback fMetricCallback;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    bool fSaveCrashLogs = false;
    bool fFirmwareLogsEnabled = false;
    const std::chrono::milliseconds fCrashLogTimeout;
    const std::string fOwner;
};

} // namespace Lumo

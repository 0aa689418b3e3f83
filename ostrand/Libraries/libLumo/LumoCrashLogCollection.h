// One collection run: the chip's firmware log, crash logs and core dumps fetched through the
// controller interface and written, with a summary, into a new dump directory that is assembled
// in the staging folder and moved into the crash-report folder once that has room. A run keeps
// going past driver and file-system failures; it reports them as two flags.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "LumoDebugTypes.h"
#include "libLumoIO/LumoControllerInterface.h"

namespace Lumo {

enum class CollectionResult : int {
    NoCrashLog = 0,
    NonFatalSaved = 1,
    FatalCollected = 2,
    FatalCoreDumpsFailed = 3,
};

struct CollectionOutcome {
    CollectionResult result = CollectionResult::NoCrashLog;
    bool interfaceError = false;
    bool filesystemError = false;
};

struct CollectionSettings {
    bool firmwareLogsEnabled = false;
    bool saveCrashLogs = false;
    // Read the crash reason out of each crash log and report it as a metric.
    bool extractCrashString = false;
    // The user that owns what the run writes; nobody when no such user exists.
    std::string owner = "_ostrand";
};

using MetricCallback = std::function<void(MetricType, void *)>;

// The descriptor is the driver's crash report, or null for a run the host asked for. The metric
// callback may be empty.
CollectionOutcome runCrashLogCollection(LumoControllerInterface &controller, const CollectionSettings &settings,
                                        const MetricCallback &metric, const std::string &reason,
                                        const _lumoCrashlogDescriptor *descriptor, bool firmwareLogsOnly);

} // namespace Lumo

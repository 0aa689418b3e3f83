// The diagnostics support framework's services: whether the device is in the Dravik diagnostic
// boot mode, the call statistics it aggregates, the latest user log's dates, the reporting
// framework's persistent identifiers, the home-screen service's battery usage times, whether
// diagnostic data may be submitted; and the logging-consent framework's snapshot. The process's
// services answer from <root>/etc/ostrand/platform/diagnostics.json (docs/device-fixtures.md):
// the mode is off, and there is nothing else, unless the file says otherwise. Tests install
// their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform::diagnostics {

struct UserLog {
    std::optional<Date> restoreDate;
    std::optional<Date> updateDate;
};

class SupportServices {
public:
    virtual ~SupportServices() = default;
    virtual bool isDravikActive() = 0;
    // Aggregates the call statistics on the calling thread; none when there are none.
    virtual std::optional<Dictionary> aggregateCallStatistics() = 0;
    // The support framework's latest user log; none without one.
    virtual std::optional<UserLog> latestUserLog() = 0;
    // The reporting framework's persistent identifier of the kind; none when it has none.
    virtual std::optional<std::string> persistentIdentifier(int kind) = 0;
    // The home-screen service's usage and standby times in seconds; false, leaving both as they
    // were, when it does not answer.
    virtual bool batteryUsageTimes(float &usage, float &standby) = 0;
    // The crash-report framework's answer whether diagnostic data may be submitted.
    virtual bool canSubmitDiagnostics() = 0;
};

class GeneralLogCollector {
public:
    static std::optional<UserLog> latestUserLog();
};

std::shared_ptr<SupportServices> supportServices();
// Replaces them (tests); null restores the default.
void setSupportServices(std::shared_ptr<SupportServices> services);

// Whether the Dravik diagnostic boot mode is active.
bool isDravikActive();

// One aggregation of the call statistics: begun, then read synchronously.
class CallStatisticsAggregator {
public:
    void beginAggregation();
    // None before beginAggregation, or when there are no statistics.
    std::optional<Dictionary> getSynchronousResult();

private:
    bool fBegun = false;
};

// The logging-consent framework (Wexlor): its snapshot of the consent state and its allow-list
// of queued request types.
namespace consent {

inline constexpr const char *kStatusKey = "status";
inline constexpr const char *kConsentKey = "consent";
inline constexpr const char *kStartDateKey = "startDate";
inline constexpr const char *kEndDateKey = "endDate";
inline constexpr const char *kQueueKey = "queue";
inline constexpr const char *kQueueEntryTypeKey = "type";
inline constexpr const char *kQueueEntryExecuteAfterKey = "executeAfter";
inline constexpr const char *kEnrollmentTicketNumberKey = "enrollmentTicketNumber";
inline constexpr const char *kUploadTokenKey = "uploadToken";

struct QueueEntry {
    std::string type;
    double executeAfterDuration = 0; // seconds
};

struct Snapshot {
    uint64_t status = 0;
    uint64_t consent = 0;
    std::optional<Date> startDate;
    std::optional<Date> endDate;
    std::optional<std::vector<QueueEntry>> queue;
    std::optional<Dictionary> metadata;
};

struct AllowListEntry {
    std::string parameterName;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual Snapshot snapshot() = 0;
    // The allow-list's entry for a queued type; none when the type is not on it.
    virtual std::optional<AllowListEntry> findEntryForBundleIdentifier(const std::string &type) = 0;

    static std::shared_ptr<Manager> sharedManager();
    // Replaces it (tests); null restores the default.
    static void setSharedManager(std::shared_ptr<Manager> manager);
};

} // namespace consent

} // namespace platform::diagnostics

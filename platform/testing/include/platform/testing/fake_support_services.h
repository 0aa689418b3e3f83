// The diagnostics support services for tests: the Dravik mode as set, call statistics that
// answer after a delay, or not at all, and the other answers as set. Aggregations are counted.
// The consent manager for tests: a snapshot and an allow-list as set.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/diagnostics_support.h"
#include "platform/dispatch.h"

namespace platform::testing {

class FakeSupportServices : public diagnostics::SupportServices {
public:
    void setDravikActive(bool active);
    void setCallStatistics(std::optional<Dictionary> statistics, Nanoseconds delay = Nanoseconds::zero());

    bool isDravikActive() override;
    std::optional<Dictionary> aggregateCallStatistics() override;
    size_t aggregations() const;

    void setLatestUserLog(std::optional<diagnostics::UserLog> log);
    void setPersistentIdentifier(int kind, std::optional<std::string> identifier);
    // None: the home-screen service does not answer.
    void setBatteryUsageTimes(std::optional<std::pair<float, float>> usageAndStandby);
    void setCanSubmitDiagnostics(bool can);

    std::optional<diagnostics::UserLog> latestUserLog() override;
    std::optional<std::string> persistentIdentifier(int kind) override;
    bool batteryUsageTimes(float &usage, float &standby) override;
    bool canSubmitDiagnostics() override;

private:
    std::optional<diagnostics::UserLog> fUserLog;
    std::map<int, std::string> fIdentifiers;
    std::optional<std::pair<float, float>> fBatteryTimes;
    bool fCanSubmit = false;
    mutable std::mutex fMutex;
    bool fDravik = false;
    std::optional<Dictionary> fStatistics;
    Nanoseconds fDelay{0};
    size_t fAggregations = 0;
};

class FakeConsentManager : public diagnostics::consent::Manager {
public:
    void setSnapshot(diagnostics::consent::Snapshot snapshot);
    void allow(const std::string &type, const std::string &parameterName);

    diagnostics::consent::Snapshot snapshot() override;
    std::optional<diagnostics::consent::AllowListEntry> findEntryForBundleIdentifier(const std::string &type) override;

private:
    std::mutex fMutex;
    diagnostics::consent::Snapshot fSnapshot;
    std::map<std::string, std::string> fAllowList;
};

} // namespace platform::testing

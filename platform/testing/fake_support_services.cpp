/*
 * Supplies canned answers for support and diagnostics services and for consent data. Tests store
 * values through the setters, and the code under test reads them back through the query methods,
 * with one mutex per object guarding both sides. Most queries answer immediately, but
 * aggregateCallStatistics() can be made slow to imitate an expensive collection.
 */
#include "platform/testing/fake_support_services.h"

#include <thread>

namespace platform::testing {

void FakeSupportServices::setDravikActive(bool active) {
    std::lock_guard<std::mutex> lock(fMutex);
    fDravik = active;
}

// The delay applies to absent statistics too, so a slow query that finds nothing can be tested as
// well.
void FakeSupportServices::setCallStatistics(std::optional<Dictionary> statistics, Nanoseconds delay) {
    std::lock_guard<std::mutex> lock(fMutex);
    fStatistics = std::move(statistics);
    fDelay = delay;
}

bool FakeSupportServices::isDravikActive() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fDravik;
}

std::optional<Dictionary> FakeSupportServices::aggregateCallStatistics() {
    std::optional<Dictionary> statistics;
    Nanoseconds delay;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Counted before the delay, so aggregations() already includes a call that is still
        // sleeping.
        ++fAggregations;
        statistics = fStatistics;
        delay = fDelay;
    }
    // Sleeps on the copied delay with the lock released, so other queries and setters are not
    // blocked. The result was also copied beforehand, so a change made during the sleep reaches
    // only later calls.
    std::this_thread::sleep_for(delay);
    return statistics;
}

size_t FakeSupportServices::aggregations() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fAggregations;
}

void FakeSupportServices::setLatestUserLog(std::optional<diagnostics::UserLog> log) {
    std::lock_guard<std::mutex> lock(fMutex);
    fUserLog = log;
}

void FakeSupportServices::setPersistentIdentifier(int kind, std::optional<std::string> identifier) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (identifier) {
        fIdentifiers[kind] = *identifier;
    } else {
        // Passing nullopt removes the entry, which makes persistentIdentifier() report the kind as
        // missing again.
        fIdentifiers.erase(kind);
    }
}

void FakeSupportServices::setBatteryUsageTimes(std::optional<std::pair<float, float>> usageAndStandby) {
    std::lock_guard<std::mutex> lock(fMutex);
    fBatteryTimes = usageAndStandby;
}

void FakeSupportServices::setCanSubmitDiagnostics(bool can) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCanSubmit = can;
}

std::optional<diagnostics::UserLog> FakeSupportServices::latestUserLog() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fUserLog;
}

std::optional<std::string> FakeSupportServices::persistentIdentifier(int kind) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fIdentifiers.find(kind);
    // The explicit optional gives both branches of the conditional a common type.
    return it == fIdentifiers.end() ? std::nullopt : std::optional<std::string>(it->second);
}

bool FakeSupportServices::batteryUsageTimes(float &usage, float &standby) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Without configured times the output arguments keep their previous values, so callers must
    // check the result before using them.
    if (!fBatteryTimes) {
        return false;
    }
    // The stored pair holds usage first and standby second, matching the order of the arguments.
    usage = fBatteryTimes->first;
    standby = fBatteryTimes->second;
    return true;
}

bool FakeSupportServices::canSubmitDiagnostics() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCanSubmit;
}

void FakeConsentManager::setSnapshot(diagnostics::consent::Snapshot snapshot) {
    std::lock_guard<std::mutex> lock(fMutex);
    fSnapshot = std::move(snapshot);
}

void FakeConsentManager::allow(const std::string &type, const std::string &parameterName) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Allowing a type again replaces its parameter name, so a type has at most one entry.
    fAllowList[type] = parameterName;
}

// Returns a copy, so a caller's snapshot does not change when a test sets a new one.
diagnostics::consent::Snapshot FakeConsentManager::snapshot() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSnapshot;
}

std::optional<diagnostics::consent::AllowListEntry>
FakeConsentManager::findEntryForBundleIdentifier(const std::string &type) {
    std::lock_guard<std::mutex> lock(fMutex);
    auto it = fAllowList.find(type);
    // The lookup needs an exact match of the whole key, with no prefix or wildcard handling, and a
    // type that was not allowed gives nullopt.
    return it == fAllowList.end()
               ? std::nullopt
               : std::optional<diagnostics::consent::AllowListEntry>(diagnostics::consent::AllowListEntry{it->second});
}

} // namespace platform::testing

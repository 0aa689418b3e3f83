#pragma once
// Registers the daemon's repeating background activity with the platform's scheduler and runs it
// on the daemon's event queue: every half hour the chip's power statistics go to the power log.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "GVChipDiagnostics.h"
#include "platform/background_activity.h"
#include "platform/dispatch.h"
#include "platform/value.h"

inline constexpr const char *kGVLogPowerStatisticsActivity = "com.quenta.Gavrin.LogPowerStatistics";

class GVRQMActivityManager : public std::enable_shared_from_this<GVRQMActivityManager> {
public:
    // Who answers the statistics request; the ranging manager unless a test gives another. It is
    // asked only when a run comes, so the ranging stack need not exist at registration.
    using ChipDiagnosticsSource = std::function<GVChipDiagnostics &()>;

    static constexpr int64_t kPowerStatsTimeoutMs = 1000;

    // Registers the power-statistics activity; every activity callback runs on `queue`.
    static std::shared_ptr<GVRQMActivityManager> initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                                               ChipDiagnosticsSource chip = {});

    // Nothing for an identifier without criteria of its own.
    void registerForActivityWithIdentifier(const std::string &identifier);
    void checkInForActivityWithCriteria(const platform::Dictionary &criteria, const std::string &identifier);
    // On the queue.
    void onActivity(const std::shared_ptr<platform::Activity> &activity, const std::string &identifier);
    void runActivityWithIdentifier(const std::string &identifier);

    // The activity objects received at check-in; read on the queue.
    const std::map<std::string, std::shared_ptr<platform::Activity>> &activities() const { return fActivities; }

private:
    GVRQMActivityManager(std::shared_ptr<platform::DispatchQueue> queue, ChipDiagnosticsSource chip);

    const std::shared_ptr<platform::DispatchQueue> fQueue;
    const ChipDiagnosticsSource fChip;
    std::map<std::string, std::shared_ptr<platform::Activity>> fActivities;
};

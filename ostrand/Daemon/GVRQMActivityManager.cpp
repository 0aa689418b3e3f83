/*
 * Registers one repeating activity with the platform's scheduler and answers its callbacks on the
 * queue given at creation. A check-in stores the activity object; a run asks the chip for its
 * power statistics and passes them to the power log. The identifier is checked both at
 * registration and at the run, so a new activity needs a branch in both places.
 */
#include "GVRQMActivityManager.h"

#include "GVAmbrelEvents.h"
#include "GVRangingManager.h"
#include "LumoLog.h"
#include "platform/assert.h"

using lumo::generalLog;

std::shared_ptr<GVRQMActivityManager>
GVRQMActivityManager::initWithQueue(std::shared_ptr<platform::DispatchQueue> queue, ChipDiagnosticsSource chip) {
    OSTRAND_PARAMETER_ASSERT(queue, "queue");
    if (!chip) {
        chip = []() -> GVChipDiagnostics & { return GVRangingManager::instance(); };
    }
    auto manager = std::shared_ptr<GVRQMActivityManager>(new GVRQMActivityManager(std::move(queue), std::move(chip)));
    // Registration uses shared_from_this, which throws until a shared_ptr owns the object, so it
    // cannot move into the constructor.
    manager->registerForActivityWithIdentifier(kGVLogPowerStatisticsActivity);
    return manager;
}

GVRQMActivityManager::GVRQMActivityManager(std::shared_ptr<platform::DispatchQueue> queue, ChipDiagnosticsSource chip)
    : fQueue(std::move(queue)), fChip(std::move(chip)) {}

void GVRQMActivityManager::registerForActivityWithIdentifier(const std::string &identifier) {
    // Other identifiers are passed over without a log line, and nothing is registered for them.
    if (identifier != kGVLogPowerStatisticsActivity) {
        return;
    }
    generalLog().notice("registering for activity: %@", platform::Value(identifier));
    const platform::Dictionary criteria{
        {platform::kActivityRepeating, platform::Value(true)},
        {platform::kActivityPriority, platform::Value(platform::kActivityPriorityUtility)},
        {platform::kActivityInterval, platform::Value(platform::kActivityInterval30Minutes)},
        {platform::kActivityGracePeriod, platform::Value(platform::kActivityInterval15Minutes)},
    };
    checkInForActivityWithCriteria(criteria, identifier);
}

void GVRQMActivityManager::checkInForActivityWithCriteria(const platform::Dictionary &criteria,
                                                          const std::string &identifier) {
    auto activities = platform::backgroundActivities();
    // Drops an earlier registration under this identifier first, so registering again replaces the
    // handler and criteria.
    activities->unregisterActivity(identifier);
    // The handler holds a strong reference, so the manager lives at least as long as the scheduler
    // keeps the handler, even if its creator lets go of it.
    activities->registerActivity(identifier, criteria,
                                 [self = shared_from_this(), identifier](const std::shared_ptr<platform::Activity> &a) {
                                     // The platform's thread waits until the activity has been handled on the queue.
                                     auto run = [&] { self->onActivity(a, identifier); };
                                     // A synchronous call onto the queue from the queue itself
                                     // would wait for itself forever, so the work is run directly
                                     // in that case. Capturing by reference works because both
                                     // paths finish before the handler returns.
                                     if (self->fQueue->isCurrent()) {
                                         run();
                                     } else {
                                         self->fQueue->sync(run);
                                     }
                                 });
}

void GVRQMActivityManager::onActivity(const std::shared_ptr<platform::Activity> &activity,
                                      const std::string &identifier) {
    if (!activity) {
        return;
    }
    const auto state = static_cast<long>(activity->state);
    generalLog().notice("GVRQMActivityManager state: %ld", state);
    switch (activity->state) {
    case platform::ActivityState::CheckIn:
        // A later check-in under the same identifier replaces the stored activity.
        fActivities.insert_or_assign(identifier, activity);
        return;
    case platform::ActivityState::Run:
        runActivityWithIdentifier(identifier);
        return;
    // The states are listed without a default, so a compiler can warn when a new one is added to
    // the enum.
    case platform::ActivityState::Wait:
    case platform::ActivityState::Defer:
    case platform::ActivityState::Continue:
    case platform::ActivityState::Done:
        generalLog().fault("Unexpected activity state %ld", state);
        return;
    }
}

void GVRQMActivityManager::runActivityWithIdentifier(const std::string &identifier) {
    generalLog().notice("running activity with identifier: %@", platform::Value(identifier));
    if (identifier != kGVLogPowerStatisticsActivity) {
        generalLog().fault("tried to run unrecognized activity %@", platform::Value(identifier));
        return;
    }
    // The request is made on the event queue, so other work there waits until it is answered or
    // has failed. The chip source is called afresh on each run.
    const auto stats = fChip().getPowerStats(kPowerStatsTimeoutMs);
    // A failed request posts nothing, so the power log gets no event with made-up zeros. There is
    // no retry here; the next attempt comes with the next run.
    if (!stats) {
        generalLog().error("failed to fetch power stats during activity");
        return;
    }
    GVAmbrelLogPowerStatistics(*stats);
}

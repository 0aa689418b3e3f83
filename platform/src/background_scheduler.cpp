/*
 * Runs registered activities from timers, using one dispatch queue. registerActivity builds a
 * registration, puts it in the map, queues a check-in and then starts the timer; check-ins and
 * timer runs both go through deliver. A registration ends when it is replaced or unregistered or
 * when the scheduler is destroyed, and in each case its live flag is cleared under the mutex
 * before its timer is cancelled outside it.
 */
#include "platform/background_activity.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/timers.h"

namespace platform {

namespace {

std::optional<int64_t> secondsIn(const Dictionary &criteria, const char *key) {
    auto it = criteria.find(key);
    // A Boolean is refused explicitly, so that true cannot pass as a number of seconds.
    if (it == criteria.end() || !it->second.isNumber() || it->second.isBool()) {
        return std::nullopt;
    }
    return it->second.int64Value();
}

} // namespace

// Shared by the map, the queued check-in and, weakly, the timer's handler. The fields other than
// live are set before the registration enters the map; deliver relies on this when it reads them
// without the lock.
struct ScheduledBackgroundActivities::Registration {
    std::string identifier;
    ActivityHandler handler;
    std::shared_ptr<Timer> timer;
    // Cleared under the scheduler's mutex when the registration ends; a block already queued
    // for it then does nothing.
    bool live = true;
};

std::shared_ptr<ScheduledBackgroundActivities>
ScheduledBackgroundActivities::create(std::shared_ptr<TimerFactory> timers) {
    // The object has to be owned by a shared_ptr, because registerActivity uses weak_from_this.
    return std::shared_ptr<ScheduledBackgroundActivities>(new ScheduledBackgroundActivities(std::move(timers)));
}

ScheduledBackgroundActivities::ScheduledBackgroundActivities(std::shared_ptr<TimerFactory> timers)
    : fTimers(std::move(timers)), fQueue(DispatchQueue::create("com.quenta.ostrand.platform.activities")) {}

ScheduledBackgroundActivities::~ScheduledBackgroundActivities() {
    std::map<std::string, std::shared_ptr<Registration>> ended;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Moving the map out keeps the timers reachable, so they can be cancelled once the lock is
        // released.
        ended.swap(fRegistrations);
        for (auto &[id, r] : ended) {
            r->live = false;
        }
    }
    for (auto &[id, r] : ended) {
        if (r->timer) {
            r->timer->cancel();
        }
    }
}

void ScheduledBackgroundActivities::registerActivity(const std::string &identifier, const Dictionary &criteria,
                                                     ActivityHandler handler) {
    auto registration = std::make_shared<Registration>();
    registration->identifier = identifier;
    registration->handler = std::move(handler);

    const auto interval = secondsIn(criteria, kActivityInterval);
    const auto grace = secondsIn(criteria, kActivityGracePeriod).value_or(0);
    auto repeating = criteria.find(kActivityRepeating);
    const bool repeats = repeating != criteria.end() && repeating->second.boolValue().value_or(false);
    // Without a positive interval the activity is still registered and gets its check-in, but it
    // has no timer and so receives no Run.
    if (!interval || *interval <= 0) {
        log::platformChannel().error("activity %s: no positive interval in its criteria; it only checks in",
                                     identifier);
    } else if (auto timer = (fTimers ? fTimers : timerFactory())->createTimer(fQueue)) {
        // The registration owns the timer, so a strong reference to it in the timer's handler
        // would form a cycle. The weak reference to the scheduler lets it be destroyed while
        // timers exist.
        std::weak_ptr<ScheduledBackgroundActivities> weak = weak_from_this();
        std::weak_ptr<Registration> weakRegistration = registration;
        timer->setHandler([weak, weakRegistration] {
            auto self = weak.lock();
            auto r = weakRegistration.lock();
            if (self && r) {
                self->deliver(r, ActivityState::Run);
            }
        });
        const Nanoseconds every = std::chrono::seconds(*interval);
        // With an interval of 3600 and a grace period of 600, a repeating activity passes 3600 s,
        // 3600 s and 600 s; one that does not repeat passes zero as the second value. A negative
        // grace period becomes zero.
        timer->schedule(every, repeats ? every : Nanoseconds::zero(), std::chrono::seconds(grace > 0 ? grace : 0));
        registration->timer = std::move(timer);
    } else {
        log::platformChannel().error("activity %s: no timer could be made; it only checks in", identifier);
    }

    std::shared_ptr<Registration> replaced;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // A new identifier gets an empty slot here, which leaves replaced null. Ending the old
        // registration and storing the new one under one lock means that they are never both live
        // in the map.
        auto &slot = fRegistrations[identifier];
        replaced = std::move(slot);
        if (replaced) {
            replaced->live = false;
        }
        slot = registration;
    }
    if (replaced && replaced->timer) {
        replaced->timer->cancel();
    }
    log::platformChannel().info("activity: registered %s %@", identifier, Value(criteria));
    // Queued before the timer is resumed, so the check-in is ahead of the first Run. The block
    // keeps the registration alive but not the scheduler.
    fQueue->async([weak = weak_from_this(), registration] {
        if (auto self = weak.lock()) {
            self->deliver(registration, ActivityState::CheckIn);
        }
    });
    if (registration->timer) {
        registration->timer->resume();
    }
}

void ScheduledBackgroundActivities::unregisterActivity(const std::string &identifier) {
    std::shared_ptr<Registration> ended;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fRegistrations.find(identifier);
        if (it == fRegistrations.end()) {
            // An unknown identifier is ignored without a log line.
            return;
        }
        ended = std::move(it->second);
        ended->live = false;
        fRegistrations.erase(it);
    }
    if (ended->timer) {
        ended->timer->cancel();
    }
    log::platformChannel().info("activity: unregistered %s", identifier);
}

// On the scheduler's queue.
void ScheduledBackgroundActivities::deliver(const std::shared_ptr<Registration> &registration, ActivityState state) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Only this check is locked, so the handler may register or unregister activities, its own
        // included. Unregistering stops later deliveries but does not wait for one that has
        // already passed this point.
        if (!registration->live) {
            return;
        }
    }
    if (registration->handler) {
        registration->handler(std::make_shared<Activity>(Activity{registration->identifier, state}));
    }
}

} // namespace platform

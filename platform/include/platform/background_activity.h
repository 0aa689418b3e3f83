// Repeating background activities and the platform's event streams. The default implementations
// only log and record registrations; nothing fires on its own. A test delivers activity states
// and stream events through its recorder. ScheduledBackgroundActivities is the scheduler that
// runs activities by their criteria; the daemon installs it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/value.h"

namespace platform {

class DispatchQueue;
class TimerFactory;

// Criteria dictionary keys and values.
inline constexpr const char *kActivityRepeating = "Repeating";     // bool
inline constexpr const char *kActivityPriority = "Priority";       // string
inline constexpr const char *kActivityInterval = "Interval";       // integer seconds
inline constexpr const char *kActivityGracePeriod = "GracePeriod"; // integer seconds
inline constexpr const char *kActivityPriorityUtility = "Utility";
inline constexpr const char *kActivityPriorityMaintenance = "Maintenance";
inline constexpr int64_t kActivityInterval15Minutes = 15 * 60;
inline constexpr int64_t kActivityInterval30Minutes = 30 * 60;

enum class ActivityState : int64_t { CheckIn = 0, Wait = 1, Run = 2, Defer = 3, Continue = 4, Done = 5 };

struct Activity {
    std::string identifier;
    ActivityState state = ActivityState::CheckIn;
};

// Called on a thread of the scheduler's own; the activity's run ends when the handler returns.
using ActivityHandler = std::function<void(const std::shared_ptr<Activity> &activity)>;

class BackgroundActivities {
public:
    virtual ~BackgroundActivities() = default;
    // Replaces an earlier registration of the identifier.
    virtual void registerActivity(const std::string &identifier, const Dictionary &criteria,
                                  ActivityHandler handler) = 0;
    virtual void unregisterActivity(const std::string &identifier) = 0;
};

// Called on a thread of the platform's own with the event's name and contents.
using EventStreamHandler = std::function<void(const std::string &eventName, const Value &event)>;

class EventStreams {
public:
    virtual ~EventStreams() = default;
    // Replaces an earlier handler of the stream.
    virtual void setHandler(const std::string &stream, EventStreamHandler handler) = 0;
};

std::shared_ptr<BackgroundActivities> backgroundActivities();
void setBackgroundActivities(std::shared_ptr<BackgroundActivities> service); // null restores the default
std::shared_ptr<EventStreams> eventStreams();
void setEventStreams(std::shared_ptr<EventStreams> service);

class RecordingBackgroundActivities : public BackgroundActivities {
public:
    void registerActivity(const std::string &identifier, const Dictionary &criteria, ActivityHandler handler) override;
    void unregisterActivity(const std::string &identifier) override;

    // Criteria of every registered activity.
    std::map<std::string, Dictionary> registrations() const;
    // "register <id>" and "unregister <id>" in call order.
    std::vector<std::string> calls() const;
    // Runs the activity's handler on the calling thread; false when it is not registered.
    bool deliver(const std::string &identifier, ActivityState state);

private:
    struct Registration {
        Dictionary criteria;
        std::shared_ptr<ActivityHandler> handler;
    };
    mutable std::mutex fMutex;
    std::map<std::string, Registration> fRegistrations;
    std::deque<std::string> fCalls;
};

// Runs each registered activity by its criteria: the handler is called in the check-in state once
// the registration is made, then in the run state every interval (a timer from the process's
// timer factory, with the grace period as its leeway; once when the criteria are not repeating).
// Handlers run on the scheduler's own thread, one at a time. Unregistering, replacing the
// registration or destroying the scheduler ends both the check-in still to come and the runs.
class ScheduledBackgroundActivities : public BackgroundActivities,
                                      public std::enable_shared_from_this<ScheduledBackgroundActivities> {
public:
    // Timers from the given factory; null: from the process's factory at each registration.
    static std::shared_ptr<ScheduledBackgroundActivities> create(std::shared_ptr<TimerFactory> timers = nullptr);
    ~ScheduledBackgroundActivities() override;

    void registerActivity(const std::string &identifier, const Dictionary &criteria, ActivityHandler handler) override;
    void unregisterActivity(const std::string &identifier) override;

private:
    struct Registration;
    explicit ScheduledBackgroundActivities(std::shared_ptr<TimerFactory> timers);
    void deliver(const std::shared_ptr<Registration> &registration, ActivityState state);

    const std::shared_ptr<TimerFactory> fTimers;
    std::shared_ptr<DispatchQueue> fQueue;
    mutable std::mutex fMutex;
    std::map<std::string, std::shared_ptr<Registration>> fRegistrations;
};

class RecordingEventStreams : public EventStreams {
public:
    void setHandler(const std::string &stream, EventStreamHandler handler) override;

    std::vector<std::string> streams() const;
    // Runs the stream's handler on the calling thread; false when the stream has none.
    bool post(const std::string &stream, const std::string &eventName, const Value &event = Value());

private:
    mutable std::mutex fMutex;
    std::map<std::string, std::shared_ptr<EventStreamHandler>> fHandlers;
};

} // namespace platform

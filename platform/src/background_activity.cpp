/*
 * Gives access to the activity and event stream services, and implements recording versions that
 * log and remember requests instead of scheduling anything. Handlers are stored by identifier or
 * stream name, and deliver and post look them up and run them on the calling thread. Each
 * recording class guards its state with a mutex that is released before a handler runs.
 */
#include "platform/background_activity.h"

#include "platform/log.h"
#include "recorder_support.h"

namespace platform {
std::shared_ptr<BackgroundActivities> backgroundActivities() {
    // The setter has to name the same pair of types, since each pair is a separate instantiation
    // of serviceSlot.
    return detail::serviceSlot<BackgroundActivities, RecordingBackgroundActivities>().get();
}
void setBackgroundActivities(std::shared_ptr<BackgroundActivities> service) {
    detail::serviceSlot<BackgroundActivities, RecordingBackgroundActivities>().set(std::move(service));
}
std::shared_ptr<EventStreams> eventStreams() {
    return detail::serviceSlot<EventStreams, RecordingEventStreams>().get();
}
void setEventStreams(std::shared_ptr<EventStreams> service) {
    detail::serviceSlot<EventStreams, RecordingEventStreams>().set(std::move(service));
}

void RecordingBackgroundActivities::registerActivity(const std::string &identifier, const Dictionary &criteria,
                                                     ActivityHandler handler) {
    log::platformChannel().info("activity: would register %s %@", identifier, Value(criteria));
    std::lock_guard<std::mutex> lock(fMutex);
    // Registering an identifier again replaces both its criteria and its handler. The handler is
    // held by shared_ptr so that deliver can keep it alive after unlocking.
    fRegistrations.insert_or_assign(identifier,
                                    Registration{criteria, std::make_shared<ActivityHandler>(std::move(handler))});
    detail::pushBounded(fCalls, "register " + identifier);
}

void RecordingBackgroundActivities::unregisterActivity(const std::string &identifier) {
    log::platformChannel().info("activity: would unregister %s", identifier);
    std::lock_guard<std::mutex> lock(fMutex);
    fRegistrations.erase(identifier);
    // The call is recorded even if nothing was registered under the identifier.
    detail::pushBounded(fCalls, "unregister " + identifier);
}

// Returns a copy of the criteria without the handlers, so the caller can read it without the lock.
std::map<std::string, Dictionary> RecordingBackgroundActivities::registrations() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::map<std::string, Dictionary> out;
    for (const auto &[id, r] : fRegistrations) {
        out.emplace(id, r.criteria);
    }
    return out;
}

std::vector<std::string> RecordingBackgroundActivities::calls() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fCalls.begin(), fCalls.end()};
}

// The result tells whether the identifier is registered, not whether a handler ran: a registration
// with an empty handler still gives true.
bool RecordingBackgroundActivities::deliver(const std::string &identifier, ActivityState state) {
    std::shared_ptr<ActivityHandler> handler;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fRegistrations.find(identifier);
        if (it == fRegistrations.end()) {
            return false;
        }
        // Taking a shared reference lets the handler run unlocked. It may then register or
        // unregister activities without deadlocking on fMutex, and it survives the removal of its
        // own registration.
        handler = it->second.handler;
    }
    if (*handler) {
        (*handler)(std::make_shared<Activity>(Activity{identifier, state}));
    }
    return true;
}

void RecordingEventStreams::setHandler(const std::string &stream, EventStreamHandler handler) {
    log::platformChannel().info("event stream: would listen to %s", stream);
    std::lock_guard<std::mutex> lock(fMutex);
    // A stream has one handler; setting another replaces it.
    fHandlers.insert_or_assign(stream, std::make_shared<EventStreamHandler>(std::move(handler)));
}

std::vector<std::string> RecordingEventStreams::streams() const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<std::string> out;
    for (const auto &[name, handler] : fHandlers) {
        out.push_back(name);
    }
    return out;
}

// Works like deliver: false means that the stream has no entry, and the handler runs after the
// lock is released so that it can call setHandler itself.
bool RecordingEventStreams::post(const std::string &stream, const std::string &eventName, const Value &event) {
    std::shared_ptr<EventStreamHandler> handler;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto it = fHandlers.find(stream);
        if (it == fHandlers.end()) {
            return false;
        }
        handler = it->second;
    }
    if (*handler) {
        (*handler)(eventName, event);
    }
    return true;
}

} // namespace platform

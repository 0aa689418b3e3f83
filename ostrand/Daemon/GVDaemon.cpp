/*
 * Starts the daemon's parts in a fixed order: first the two event-stream handlers, then the
 * optional activity manager, then the services manager, whose listeners are resumed last. The
 * event queue is made in the constructor, because both the handlers and the activity manager need
 * it.
 */
#include "GVDaemon.h"

#include <string>
#include <utility>

#include "GVRQMActivityManager.h"
#include "LumoLog.h"
#include "platform/background_activity.h"

namespace {

const platform::log::Channel &log() { return lumo::generalLog(); }

// The stream's events are only logged, on the event queue.
void handleStream(const char *stream, const char *line, const std::shared_ptr<platform::DispatchQueue> &queue) {
    // The handler stays registered with the platform, so it holds the queue weakly and does not
    // extend its life. Once the queue is gone, events are dropped.
    std::weak_ptr<platform::DispatchQueue> weakQueue = queue;
    platform::eventStreams()->setHandler(stream,
                                         [weakQueue, line](const std::string &eventName, const platform::Value &) {
                                             if (auto q = weakQueue.lock()) {
                                                 // The event name is copied, since the reference may
                                                 // not outlive the callback. `line` is captured as a
                                                 // bare pointer, so callers must pass a string that
                                                 // lasts, such as a literal.
                                                 q->async([line, eventName] { log().notice(line, eventName); });
                                             }
                                         });
}

} // namespace

GVDaemon::ActivityManagerMaker GVDaemon::daemonActivityManager() {
    return [](const std::shared_ptr<platform::DispatchQueue> &eventQueue) -> std::shared_ptr<void> {
        // The process's activities run by their criteria from here on.
        platform::setBackgroundActivities(platform::ScheduledBackgroundActivities::create());
        // The manager registers while it is being made, so the scheduler has to be installed
        // before this call.
        return GVRQMActivityManager::initWithQueue(eventQueue);
    };
}

GVDaemon::GVDaemon(Options options)
    : fOptions(std::move(options)), fEventQueue(platform::DispatchQueue::create("com.quenta.ostrand.eventQueue")) {}

void GVDaemon::run() {
    log().notice("[GVDaemon] run");
    log().notice("[GVDaemon] registering for brakel rqm events");
    handleStream(kBrakelStream, "[GVDaemon] Got brakel RQM event: %s", fEventQueue);
    log().notice("[GVDaemon] registering for pellum rqm events");
    handleStream(kPellumStream, "[GVDaemon] Got pellum RQM event: %s", fEventQueue);
    startServices();
}

void GVDaemon::startServices() {
    log().notice("[GVDaemon] starting services");
    if (fOptions.makeActivityManager) {
        fRqmActivityManager = fOptions.makeActivityManager(fEventQueue);
    }
    fRqmManager = GVRQMServicesManager::create(fOptions.backend, fOptions.services);
    fRqmManager->startServices();
}

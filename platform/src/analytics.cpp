/*
 * Gives access to the analytics, power-log and trace-point services and implements their recording
 * versions. A recorder logs what it is given and keeps it for its getter, which returns a copy.
 * fMutex guards the kept list and, for analytics and the power log, the switch that makes the
 * recorder turn events away.
 */
#include "platform/analytics.h"

#include "platform/log.h"
#include "recorder_support.h"

namespace platform {
std::shared_ptr<Analytics> analytics() { return detail::serviceSlot<Analytics, RecordingAnalytics>().get(); }
void setAnalytics(std::shared_ptr<Analytics> service) {
    detail::serviceSlot<Analytics, RecordingAnalytics>().set(std::move(service));
}
std::shared_ptr<PowerLog> powerLog() { return detail::serviceSlot<PowerLog, RecordingPowerLog>().get(); }
void setPowerLog(std::shared_ptr<PowerLog> service) {
    detail::serviceSlot<PowerLog, RecordingPowerLog>().set(std::move(service));
}
std::shared_ptr<TracePoints> tracePoints() { return detail::serviceSlot<TracePoints, RecordingTracePoints>().get(); }
void setTracePoints(std::shared_ptr<TracePoints> service) {
    detail::serviceSlot<TracePoints, RecordingTracePoints>().set(std::move(service));
}

void trace(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
    // The service is fetched at each call, so a replacement takes effect from the next trace.
    tracePoints()->emit(code, arg1, arg2, arg3, arg4);
}

bool RecordingAnalytics::send(const std::string &name, const AnalyticsPayloadBuilder &payload) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Checked before the payload is built, so a refused event costs no builder call and leaves
        // no log line or record.
        if (!fAccepting) {
            return false;
        }
    }
    // Built outside the lock: the builder is the caller's code.
    Event event{name, payload ? payload() : Dictionary{}};
    // Logged before the push below, which moves the payload away.
    log::platformChannel().info("analytics: would send %s %@", name, Value(event.payload));
    // fAccepting is not read again, so an event accepted above is recorded even if
    // setAccepting(false) came while its payload was built.
    std::lock_guard<std::mutex> lock(fMutex);
    detail::pushBounded(fEvents, std::move(event));
    return true;
}

std::vector<RecordingAnalytics::Event> RecordingAnalytics::events() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fEvents.begin(), fEvents.end()};
}

void RecordingAnalytics::setAccepting(bool accepting) {
    std::lock_guard<std::mutex> lock(fMutex);
    fAccepting = accepting;
}

bool RecordingPowerLog::post(int32_t client, const std::string &event, const Dictionary &payload) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fFailing) {
        return false;
    }
    // The payload arrives ready-made, so no builder runs under the lock, and concurrent posts
    // reach the log in the order they are recorded.
    log::platformChannel().info("power-log: would post %s for client %d %@", event, client, Value(payload));
    detail::pushBounded(fEvents, Event{client, event, payload});
    return true;
}

std::vector<RecordingPowerLog::Event> RecordingPowerLog::events() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fEvents.begin(), fEvents.end()};
}

void RecordingPowerLog::setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(fMutex);
    fFailing = failing;
}

void RecordingTracePoints::emit(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
    log::platformChannel().debug("trace: 0x%08x %llx %llx %llx %llx", code, arg1, arg2, arg3, arg4);
    std::lock_guard<std::mutex> lock(fMutex);
    detail::pushBounded(fPoints, Point{code, {arg1, arg2, arg3, arg4}});
}

std::vector<RecordingTracePoints::Point> RecordingTracePoints::points() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return {fPoints.begin(), fPoints.end()};
}

} // namespace platform

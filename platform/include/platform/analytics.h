// Analytics events, power-log events and kernel trace points. The default implementations only
// log and record (the latest entries); a test installs its own recorder to read what happened and
// to make the service refuse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <deque>
#include <vector>

#include "platform/value.h"

namespace platform {

// An analytics event's payload is built only when the service wants the event.
using AnalyticsPayloadBuilder = std::function<Dictionary()>;

class Analytics {
public:
    virtual ~Analytics() = default;
    // True when the event was taken.
    virtual bool send(const std::string &name, const AnalyticsPayloadBuilder &payload) = 0;
};

class PowerLog {
public:
    virtual ~PowerLog() = default;
    virtual bool post(int32_t client, const std::string &event, const Dictionary &payload) = 0;
};

class TracePoints {
public:
    virtual ~TracePoints() = default;
    virtual void emit(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) = 0;
};

std::shared_ptr<Analytics> analytics();
void setAnalytics(std::shared_ptr<Analytics> service); // null restores the default
std::shared_ptr<PowerLog> powerLog();
void setPowerLog(std::shared_ptr<PowerLog> service);
std::shared_ptr<TracePoints> tracePoints();
void setTracePoints(std::shared_ptr<TracePoints> service);

// A kernel trace point through the process-wide instance.
void trace(uint32_t code, uint64_t arg1 = 0, uint64_t arg2 = 0, uint64_t arg3 = 0, uint64_t arg4 = 0);

class RecordingAnalytics : public Analytics {
public:
    struct Event {
        std::string name;
        Dictionary payload;
    };
    bool send(const std::string &name, const AnalyticsPayloadBuilder &payload) override;
    std::vector<Event> events() const;
    // While false the service wants no events: payloads are not built and send returns false.
    void setAccepting(bool accepting);

private:
    mutable std::mutex fMutex;
    std::deque<Event> fEvents;
    bool fAccepting = true;
};

class RecordingPowerLog : public PowerLog {
public:
    struct Event {
        int32_t client;
        std::string event;
        Dictionary payload;
    };
    bool post(int32_t client, const std::string &event, const Dictionary &payload) override;
    std::vector<Event> events() const;
    // While set, post fails and records nothing.
    void setFailing(bool failing);

private:
    mutable std::mutex fMutex;
    std::deque<Event> fEvents;
    bool fFailing = false;
};

class RecordingTracePoints : public TracePoints {
public:
    struct Point {
        uint32_t code;
        uint64_t args[4];
    };
    void emit(uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) override;
    std::vector<Point> points() const;

private:
    mutable std::mutex fMutex;
    std::deque<Point> fPoints;
};

} // namespace platform

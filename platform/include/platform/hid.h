// The HID event system. HID services (the supervisor's report source, registered by the
// simulator or a test) dispatch vendor-defined events; an event-system client receives, on its
// queue, the events of the services its matching dictionary selects, and of no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::hid {

inline constexpr const char *kPrimaryUsagePageKey = "PrimaryUsagePage";
inline constexpr const char *kPrimaryUsageKey = "PrimaryUsage";

// A vendor-defined event: when it happened (host absolute clock ticks) and its payload.
struct Event {
    uint64_t timestamp = 0;
    std::vector<uint8_t> data;
};

// The service an event came from, as a client sees it.
class ServiceClient {
public:
    ServiceClient(uint64_t registryID, Dictionary properties)
        : fRegistryID(registryID), fProperties(std::move(properties)) {}
    uint64_t registryID() const { return fRegistryID; }
    const Dictionary &properties() const { return fProperties; }

private:
    uint64_t fRegistryID;
    Dictionary fProperties;
};

class EventSystemClient {
public:
    enum class Type : uint32_t { Simple = 0, Monitor = 1 };
    using EventHandler = std::function<void(ServiceClient *service, Event *event)>;

    static std::shared_ptr<EventSystemClient> create(Type type);
    ~EventSystemClient();
    EventSystemClient(const EventSystemClient &) = delete;
    EventSystemClient &operator=(const EventSystemClient &) = delete;

    Type type() const { return fType; }
    void setDispatchQueue(std::shared_ptr<DispatchQueue> queue);
    // Every key must equal the service property of that name.
    void setMatching(Dictionary matching);
    // Waits for a delivery in progress on another thread, so that after it returns the old
    // handler is never called again.
    void setEventHandler(EventHandler handler);
    void setResetHandler(Block handler);
    void setCancelHandler(Block handler);
    // Starts delivery, or restarts it after a cancel. Needs a queue.
    void activate();
    // Stops delivery; the cancel handler runs on the queue.
    void cancel();
    bool isActive() const;

private:
    friend class Service;
    explicit EventSystemClient(Type type);
    bool selects(const Dictionary &properties) const;
    void deliver(const std::shared_ptr<ServiceClient> &service, const std::shared_ptr<Event> &event);

    const Type fType;
    mutable std::mutex fMutex;
    std::recursive_mutex fDeliveryMutex;
    std::shared_ptr<DispatchQueue> fQueue;
    Dictionary fMatching;
    EventHandler fEventHandler;
    Block fResetHandler;
    Block fCancelHandler;
    bool fActive = false;
    std::weak_ptr<EventSystemClient> fSelf;
};

// A HID service, the source of events.
class Service {
public:
    static std::shared_ptr<Service> create(Dictionary properties);
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    uint64_t registryID() const { return fRegistryID; }
    const Dictionary &properties() const { return fProperties; }
    // Posts the event to every active client that selects this service.
    void dispatch(Event event);
    // Active clients that select this service.
    size_t matchedClientCount() const;

private:
    Service(uint64_t registryID, Dictionary properties);
    uint64_t fRegistryID;
    Dictionary fProperties;
};

} // namespace platform::hid

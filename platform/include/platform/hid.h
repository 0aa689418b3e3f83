// The HID event system. HID services (the supervisor's report source, registered by the
// simulator or a test) dispatch vendor-defined events; an event-system client receives, on its
// queue, the events of the services its matching dictionary selects, and of no others. A client
// also lists the services it selects, and a service answers its current event of a type.
//
// The device's own services come from <root>/etc/ostrand/platform/hid.json
// (docs/device-fixtures.md); without that file, each <root>/sys/class/hwmon/*/temp*_input is a
// temperature service. They are listed at the first listing and kept until fixture::resetAll().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::hid {

inline constexpr const char *kPrimaryUsagePageKey = "PrimaryUsagePage";
inline constexpr const char *kPrimaryUsageKey = "PrimaryUsage";
inline constexpr const char *kLocationIDKey = "LocationID";
inline constexpr const char *kProductKey = "Product";

// Temperature sensors: usage page 0xFF00, usage 5; their events of type 15 carry degrees
// Celsius in field 0xF0000.
inline constexpr int kTemperatureUsagePage = 0xFF00;
inline constexpr int kTemperatureUsage = 5;
inline constexpr uint32_t kEventTypeTemperature = 15;
inline constexpr uint32_t kFieldTemperatureLevel = kEventTypeTemperature << 16;

// An event of a type with numeric fields, as a service's current event of that type.
struct NumericEvent {
    uint32_t type = 0;
    std::map<uint32_t, double> fields;

    std::optional<double> field(uint32_t field) const;
    bool operator==(const NumericEvent &) const = default;
};

class Service;
struct DeviceServices;

// A vendor-defined event: when it happened (host absolute clock ticks) and its payload.
struct Event {
    uint64_t timestamp = 0;
    std::vector<uint8_t> data;
};

// The service an event came from, or a listed one, as a client sees it.
class ServiceClient {
public:
    ServiceClient(uint64_t registryID, Dictionary properties)
        : fRegistryID(registryID), fProperties(std::move(properties)) {}
    explicit ServiceClient(std::shared_ptr<const Service> service);
    uint64_t registryID() const { return fRegistryID; }
    const Dictionary &properties() const { return fProperties; }
    // Absent when the service has no such property.
    std::optional<Value> property(const std::string &key) const;
    // The service's current event of the type; none when it has none, is gone, or this client
    // was made without it.
    std::optional<NumericEvent> copyEvent(uint32_t type) const;

private:
    uint64_t fRegistryID;
    Dictionary fProperties;
    std::weak_ptr<const Service> fService;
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
    // The services the matching selects (any service before a matching is set): the device's,
    // then the living others in the order they were made; none when listing fails.
    std::optional<std::vector<std::shared_ptr<ServiceClient>>> copyServices() const;

private:
    friend class Service;
    struct DeviceServices;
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

// A HID service, the source of events. Listed while it lives.
class Service {
public:
    // Answers the current event of a type, or none; may be called on any thread.
    using CurrentEvent = std::function<std::optional<NumericEvent>(uint32_t type)>;

    static std::shared_ptr<Service> create(Dictionary properties, CurrentEvent currentEvent = nullptr);
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    uint64_t registryID() const { return fRegistryID; }
    const Dictionary &properties() const { return fProperties; }
    std::optional<NumericEvent> copyEvent(uint32_t type) const;
    // Posts the event to every active client that selects this service.
    void dispatch(Event event);
    // Active clients that select this service.
    size_t matchedClientCount() const;

private:
    friend struct DeviceServices;
    Service(uint64_t registryID, Dictionary properties, CurrentEvent currentEvent);
    uint64_t fRegistryID;
    Dictionary fProperties;
    CurrentEvent fCurrentEvent;
};

// Makes every listing fail while set (tests).
void setListingFails(bool fails);

// The temperature services of a hwmon folder (<root>/sys/class/hwmon): one per temp*_input, in
// folder and then sensor order. Their LocationID is the first four characters of the sensor's
// label, or of the hwmon name, space-padded, most significant byte first.
std::vector<std::shared_ptr<Service>> hwmonTemperatureServices(const std::string &folder);
// A temp*_input's text in millidegrees as degrees Celsius; none for anything else.
std::optional<double> parseMillidegrees(std::string_view text);
// The four bytes of the first four characters of a label, space-padded.
int32_t locationIDFromLabel(std::string_view label);

} // namespace platform::hid

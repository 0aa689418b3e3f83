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
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch.h"
#include "platform/runtime.h"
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

// A field's value, integer or double as it was set.
using FieldValue = std::variant<int64_t, double>;

// An event object: a type with numbered fields (event type x 65536 + field index), as a
// service's current event of that type or as a plug-in makes it. Its sender is the registry
// entry ID of the service it speaks for; its timestamp is in host absolute clock ticks.
struct NumericEvent {
    NumericEvent() = default;
    NumericEvent(uint32_t eventType, std::map<uint32_t, FieldValue> eventFields)
        : type(eventType), fields(std::move(eventFields)) {}

    uint32_t type = 0;
    std::map<uint32_t, FieldValue> fields;
    uint64_t timestamp = 0;
    uint64_t senderID = 0;
    uint32_t options = 0;
    uint32_t flags = 0;
    std::vector<NumericEvent> children;

    static NumericEvent create(uint32_t type, uint64_t timestamp, uint32_t options = 0);
    // Either kind of value: an integer widened, a double truncated toward zero (saturating).
    std::optional<double> field(uint32_t field) const;
    std::optional<int64_t> integerField(uint32_t field) const;
    void setIntegerValue(uint32_t field, int64_t value) { fields[field] = value; }
    void setDoubleValue(uint32_t field, double value) { fields[field] = value; }
    void appendEvent(NumericEvent child) { children.push_back(std::move(child)); }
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
// folder and then sensor order, each with a LocationID of its own (hwmonLocationIDs of the
// sensors' labels, or of the hwmon name for a sensor without one).
std::vector<std::shared_ptr<Service>> hwmonTemperatureServices(const std::string &folder);
// A temp*_input's text in millidegrees as degrees Celsius; none for anything else.
std::optional<double> parseMillidegrees(std::string_view text);
// One LocationID per label, no two alike: four printable characters, most significant byte
// first. A label's own key is its printable characters without spaces, cut to four keeping up
// to three trailing digits ("Core 0" "Cor0", "Core 12" "Co12", "Composite" "Comp"), space-padded;
// a key that an earlier label took becomes its first characters and the lowest number from 2 that
// no label's own key holds ("acpi", "acp2").
std::vector<int32_t> hwmonLocationIDs(const std::vector<std::string> &labels);

// --- Event types and fields of the event system ---------------------------------------------

inline constexpr uint32_t kEventTypeVendorDefined = 1;
inline constexpr uint32_t kEventTypeKeyboard = 3;
inline constexpr uint32_t kEventTypeAccelerometer = 13;
inline constexpr uint32_t kEventTypeOrientation = 17;
inline constexpr uint32_t kEventTypeGyro = 20;
inline constexpr uint32_t kEventTypeGameController = 35;
constexpr uint32_t eventField(uint32_t type, uint32_t index) { return type << 16 | index; }

// An orientation event's quaternion, as createQuaternionOrientationEvent sets it.
inline constexpr uint32_t kFieldOrientationQuaternionW = eventField(kEventTypeOrientation, 5);
inline constexpr uint32_t kFieldOrientationQuaternionX = eventField(kEventTypeOrientation, 6);
inline constexpr uint32_t kFieldOrientationQuaternionY = eventField(kEventTypeOrientation, 7);
inline constexpr uint32_t kFieldOrientationQuaternionZ = eventField(kEventTypeOrientation, 8);
NumericEvent createQuaternionOrientationEvent(uint64_t timestamp, double w, double x, double y, double z,
                                              uint32_t options);

// --- Service plug-ins --------------------------------------------------------------------------
//
// A plug-in bundle speaks for a kind of HID service: the host loads it (ServicePluginHost) when its
// matching rules select the service's properties, finds its plug-in class in the class table,
// lets the class match and create a plug-in for the service, and hands it a queue, an event
// dispatcher and a cancel handler. The plug-in reaches the hardware through a Device.

// Identity properties of a HID service and its device.
inline constexpr const char *kVendorIDKey = "VendorID";
inline constexpr const char *kProductIDKey = "ProductID";
inline constexpr const char *kManufacturerKey = "Manufacturer";
inline constexpr const char *kTransportKey = "Transport";

// bundle.plist of a plug-in bundle, beside its library (Bundle::kExecutableKey): the class in the
// class table, and the matching rules (every key must equal the service property of that name).
inline constexpr const char *kServicePluginClassKey = "HIDServicePluginClass";
inline constexpr const char *kServiceMatchingKey = "HIDServiceMatching";

// A handle on a service, as hosts hand it to plug-ins. A handle holds a reference on its
// service until released as often as it was retained.
using ServiceHandle = uint32_t;
ServiceHandle serviceHandle(const std::shared_ptr<Service> &service); // retained once
void retainService(ServiceHandle handle);
void releaseService(ServiceHandle handle);
// The service's registry entry ID; none for a handle that holds no service.
std::optional<uint64_t> serviceRegistryEntryID(ServiceHandle handle);
std::shared_ptr<Service> serviceForHandle(ServiceHandle handle);

// Report types, as the USB HID class numbers them.
enum class ReportType : uint32_t { Input = 1, Output = 2, Feature = 3 };

// A set-report call as the device passed it on.
struct SetReportCall {
    uint32_t type = 0;
    uint32_t reportID = 0;
    std::vector<uint8_t> data;
    bool operator==(const SetReportCall &) const = default;
};

class Device;

// A controller's reports from a script: reports pushed in go to every device opened on its
// service; set-report calls are recorded, and can be made to fail. It stands in for the
// hardware behind a HID service (tools and tests).
class ScriptedReportSource : public std::enable_shared_from_this<ScriptedReportSource> {
public:
    using SetReportObserver = std::function<void(const SetReportCall &call)>;

    // A source behind a new service with these properties, listed while the source lives.
    static std::shared_ptr<ScriptedReportSource> create(Dictionary properties);
    ~ScriptedReportSource();
    ScriptedReportSource(const ScriptedReportSource &) = delete;
    ScriptedReportSource &operator=(const ScriptedReportSource &) = delete;

    const std::shared_ptr<Service> &service() const { return fService; }
    // Delivers an input report, stamped now, on the queue of each open, active device.
    void pushReport(uint32_t reportID, std::span<const uint8_t> report);
    std::vector<SetReportCall> setReportCalls() const;
    // Called on the caller's thread after each set-report call is recorded.
    void setSetReportObserver(SetReportObserver observer);
    // While set, set-report calls fail with this error text (recorded all the same).
    void setSetReportError(std::optional<std::string> error);
    // Devices opened and not closed.
    size_t openDeviceCount() const;

private:
    friend class Device;
    explicit ScriptedReportSource(std::shared_ptr<Service> service);
    std::optional<std::string> setReport(const SetReportCall &call);
    void attach(const std::shared_ptr<Device> &device);
    void detach(const Device *device);

    std::shared_ptr<Service> fService;
    mutable std::mutex fMutex;
    std::vector<std::weak_ptr<Device>> fOpen;
    std::vector<SetReportCall> fCalls;
    std::optional<std::string> fError;
    SetReportObserver fObserver;
};

// A HID device opened on a service. Input reports reach the handler on the device's queue while
// it is open and active; after cancel none does, and the cancel handler runs once on the queue.
class Device : public std::enable_shared_from_this<Device> {
public:
    using InputReportHandler = std::function<void(Device &device, uint64_t timestamp, ReportType type,
                                                  uint32_t reportID, std::span<const uint8_t> report)>;

    // Null when no report source stands behind the service.
    static std::shared_ptr<Device> create(ServiceHandle service);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void open();
    void close();
    void setDispatchQueue(std::shared_ptr<DispatchQueue> queue);
    void setInputReportHandler(InputReportHandler handler);
    void setCancelHandler(Block handler);
    void activate();
    void cancel();
    // The error text when the report was not sent. The type is passed on as given.
    std::optional<std::string> setReport(uint32_t type, uint32_t reportID, std::span<const uint8_t> report);
    // The service's property; absent when it has none.
    std::optional<Value> property(const std::string &key) const;
    // False when the property cannot be set.
    bool setProperty(const std::string &key, const Value &value);

private:
    friend class ScriptedReportSource;
    explicit Device(std::shared_ptr<Service> service, std::weak_ptr<ScriptedReportSource> source);
    void deliver(uint64_t timestamp, uint32_t reportID, std::vector<uint8_t> report);

    std::shared_ptr<Service> fService;
    std::weak_ptr<ScriptedReportSource> fSource;
    mutable std::mutex fMutex;
    std::shared_ptr<DispatchQueue> fQueue;
    InputReportHandler fHandler;
    Block fCancelHandler;
    Dictionary fSetProperties;
    bool fOpen = false;
    bool fActive = false;
    bool fCancelled = false;
};

// Receives a plug-in's events.
class EventDispatcher {
public:
    virtual ~EventDispatcher() = default;
    virtual void dispatchEvent(const NumericEvent &event) = 0;
    virtual std::string description() const { return "EventDispatcher"; }
};

// A client connection of the event system, as plug-ins hear of it.
class Connection {
public:
    explicit Connection(std::string name) : fName(std::move(name)) {}
    std::string description() const { return "Connection " + fName; }

private:
    std::string fName;
};

// What a host calls on a plug-in.
class ServicePlugin {
public:
    virtual ~ServicePlugin() = default;
    virtual void setDispatchQueue(std::shared_ptr<DispatchQueue> queue) = 0;
    // Kept weakly.
    virtual void setEventDispatcher(std::shared_ptr<EventDispatcher> dispatcher) = 0;
    virtual void setCancelHandler(Block handler) = 0;
    virtual void activate() = 0;
    virtual void cancel() = 0;
    virtual void clientNotification(std::shared_ptr<Connection> connection, bool added) = 0;
    // `matching` null: without a matching dictionary.
    virtual std::optional<NumericEvent> eventMatching(const Dictionary *matching,
                                                      const std::shared_ptr<Connection> &client) = 0;
    virtual std::optional<Value> propertyForKey(const std::string &key, const std::shared_ptr<Connection> &client) = 0;
    virtual bool setProperty(const Value &value, const std::string &key, const std::shared_ptr<Connection> &client) = 0;
    virtual std::string description() const = 0;
};

// A plug-in class in the class table.
class ServicePluginClass : public runtime::Class {
public:
    using runtime::Class::Class;
    virtual bool matchService(ServiceHandle service, const Dictionary &options, int32_t &score) const = 0;
    // Null when the plug-in cannot be made for the service. `settings` are the host's (tools and
    // tests shorten a plug-in's waits through them); a plug-in reads the keys it knows.
    virtual std::shared_ptr<ServicePlugin> initWithService(ServiceHandle service, const Dictionary &settings) const = 0;
};

// Loads plug-in bundles and attaches their plug-ins to services.
class ServicePluginHost {
public:
    struct Attached {
        std::shared_ptr<ServicePlugin> plugin;
        int32_t score = 0;
    };

    // Loads the bundle's library (once per process) and checks its property list. False, with
    // the reason in `error` (dlerror's text for a library that does not load), when it is no
    // plug-in bundle.
    bool load(const std::string &bundlePath, std::string *error = nullptr);
    // Whether the bundle's matching rules select the service.
    bool matches(const Service &service) const;
    // A plug-in for the service, given the queue, dispatcher and cancel handler and activated;
    // none, with the reason, when the rules or the class do not match or the class makes none.
    std::optional<Attached> attach(const std::shared_ptr<Service> &service, std::shared_ptr<DispatchQueue> queue,
                                   std::shared_ptr<EventDispatcher> dispatcher, Block cancelHandler,
                                   const Dictionary &settings = {}, std::string *error = nullptr) const;

private:
    std::string fClassName;
    Dictionary fMatching;
    std::shared_ptr<const ServicePluginClass> fClass;
};

} // namespace platform::hid

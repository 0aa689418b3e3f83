// Service handles, the scripted report source and its devices, and the service plug-in host.
#include <algorithm>
#include <map>

#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/hid.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace platform::hid {

namespace {

// An entry owns its service until its reference count reaches zero. Handles are not reused after
// that, because next only goes up, so a stale handle finds nothing rather than some other service.
struct Handles {
    std::mutex mutex;
    struct Entry {
        std::shared_ptr<Service> service;
        uint32_t references = 0;
    };
    std::map<ServiceHandle, Entry> entries;
    ServiceHandle next = 0x1003;
};

Handles &handles() {
    static auto *instance = new Handles; // never destroyed: queues may still run at exit
    return *instance;
}

// Report sources by the registry entry ID of their service.
struct Sources {
    std::mutex mutex;
    std::map<uint64_t, std::weak_ptr<ScriptedReportSource>> byEntryID;
};

Sources &sources() {
    static auto *instance = new Sources; // never destroyed: queues may still run at exit
    return *instance;
}

} // namespace

NumericEvent createQuaternionOrientationEvent(uint64_t timestamp, double w, double x, double y, double z,
                                              uint32_t options) {
    NumericEvent event = NumericEvent::create(kEventTypeOrientation, timestamp, options);
    event.setDoubleValue(kFieldOrientationQuaternionW, w);
    event.setDoubleValue(kFieldOrientationQuaternionX, x);
    event.setDoubleValue(kFieldOrientationQuaternionY, y);
    event.setDoubleValue(kFieldOrientationQuaternionZ, z);
    return event;
}

// --- Handles -------------------------------------------------------------------------------------

ServiceHandle serviceHandle(const std::shared_ptr<Service> &service) {
    // Each call adds a reference that the caller must give back with releaseService. The first
    // service gets 0x1003; asking for it again returns 0x1003 with a count of 2, and another
    // service gets 0x1004. Once fully released, a service gets a new handle the next time.
    Handles &h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    for (auto &[handle, entry] : h.entries) {
        if (entry.service == service) {
            ++entry.references;
            return handle;
        }
    }
    const ServiceHandle handle = h.next++;
    h.entries[handle] = {service, 1};
    return handle;
}

void retainService(ServiceHandle handle) {
    Handles &h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.entries.find(handle);
    if (it != h.entries.end()) {
        ++it->second.references;
    }
}

void releaseService(ServiceHandle handle) {
    // Declared before the lock guard, so it is destroyed after it. Dropping the last reference to
    // a service also destroys whatever its callback holds, and a destructor there that used a
    // handle would block on this non-recursive mutex.
    std::shared_ptr<Service> released; // dropped outside the lock
    Handles &h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.entries.find(handle);
    if (it != h.entries.end() && --it->second.references == 0) {
        released = std::move(it->second.service);
        h.entries.erase(it);
    }
}

std::shared_ptr<Service> serviceForHandle(ServiceHandle handle) {
    Handles &h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.entries.find(handle);
    return it == h.entries.end() ? nullptr : it->second.service;
}

std::optional<uint64_t> serviceRegistryEntryID(ServiceHandle handle) {
    auto service = serviceForHandle(handle);
    return service ? std::optional<uint64_t>(service->registryID()) : std::nullopt;
}

// --- The scripted report source ------------------------------------------------------------------

ScriptedReportSource::ScriptedReportSource(std::shared_ptr<Service> service) : fService(std::move(service)) {}

// The source owns the service it makes through Service::create, so copyServices can list that
// service while the source lives. The entry under the registry ID is what lets Device::create get
// from a handle to the source.
std::shared_ptr<ScriptedReportSource> ScriptedReportSource::create(Dictionary properties) {
    std::shared_ptr<ScriptedReportSource> source(new ScriptedReportSource(Service::create(std::move(properties))));
    Sources &s = sources();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.byEntryID[source->fService->registryID()] = source;
    return source;
}

ScriptedReportSource::~ScriptedReportSource() {
    Sources &s = sources();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.byEntryID.erase(fService->registryID());
}

// Stamps the devices with one common time and gives each its own copy of the bytes, since the span
// is only borrowed and delivery happens later on a queue. The devices are called after the lock is
// released: if this list holds the last reference to one, its destructor calls detach, which takes
// the same mutex.
void ScriptedReportSource::pushReport(uint32_t reportID, std::span<const uint8_t> report) {
    const uint64_t timestamp = clock::absoluteTicks();
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto &weak : fOpen) {
            if (auto device = weak.lock()) {
                devices.push_back(std::move(device));
            }
        }
    }
    for (const auto &device : devices) {
        device->deliver(timestamp, reportID, std::vector<uint8_t>(report.begin(), report.end()));
    }
}

std::vector<SetReportCall> ScriptedReportSource::setReportCalls() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls;
}

void ScriptedReportSource::setSetReportObserver(SetReportObserver observer) {
    std::lock_guard<std::mutex> lock(fMutex);
    fObserver = std::move(observer);
}

void ScriptedReportSource::setSetReportError(std::optional<std::string> error) {
    std::lock_guard<std::mutex> lock(fMutex);
    fError = std::move(error);
}

size_t ScriptedReportSource::openDeviceCount() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return static_cast<size_t>(
        std::count_if(fOpen.begin(), fOpen.end(), [](const auto &weak) { return !weak.expired(); }));
}

// Records the call even when an error is set to be returned. The observer runs without the lock,
// so it may call back into the source; the error was read before that, so one set by the observer
// counts from the next call on.
std::optional<std::string> ScriptedReportSource::setReport(const SetReportCall &call) {
    std::optional<std::string> error;
    SetReportObserver observer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fCalls.push_back(call);
        error = fError;
        observer = fObserver;
    }
    if (observer) {
        observer(call);
    }
    return error;
}

void ScriptedReportSource::attach(const std::shared_ptr<Device> &device) {
    std::lock_guard<std::mutex> lock(fMutex);
    std::erase_if(fOpen, [](const auto &weak) { return weak.expired(); });
    fOpen.push_back(device);
}

void ScriptedReportSource::detach(const Device *device) {
    std::lock_guard<std::mutex> lock(fMutex);
    // When the destructor calls this, the device's own entry can no longer be locked and goes as
    // expired; when close calls it, the entry is found by address.
    std::erase_if(fOpen, [device](const auto &weak) {
        auto open = weak.lock();
        return !open || open.get() == device;
    });
}

// --- Devices -------------------------------------------------------------------------------------

Device::Device(std::shared_ptr<Service> service, std::weak_ptr<ScriptedReportSource> source)
    : fService(std::move(service)), fSource(std::move(source)) {}

// Gives null when the handle is unknown or its service has no live source, as with one made
// directly by Service::create. The device keeps the service alive but holds the source weakly.
std::shared_ptr<Device> Device::create(ServiceHandle handle) {
    auto service = serviceForHandle(handle);
    if (!service) {
        return nullptr;
    }
    // Declared outside the lock's block: if this became the last reference to the source, its
    // destructor would take the same mutex.
    std::shared_ptr<ScriptedReportSource> source;
    {
        Sources &s = sources();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.byEntryID.find(service->registryID());
        if (it != s.byEntryID.end()) {
            source = it->second.lock();
        }
    }
    if (!source) {
        return nullptr;
    }
    return std::shared_ptr<Device>(new Device(std::move(service), source));
}

Device::~Device() {
    if (auto source = fSource.lock()) {
        source->detach(this);
    }
}

// Does nothing when the device is already open or the source is gone. Attaching waits until the
// lock is released, so that the device's and the source's mutexes are not held together.
// shared_from_this needs a shared_ptr owner, which create provides.
void Device::open() {
    auto source = fSource.lock();
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fOpen || !source) {
            return;
        }
        fOpen = true;
    }
    source->attach(shared_from_this());
}

void Device::close() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fOpen) {
            return;
        }
        fOpen = false;
    }
    if (auto source = fSource.lock()) {
        source->detach(this);
    }
}

void Device::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue = std::move(queue);
}

void Device::setInputReportHandler(InputReportHandler handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHandler = std::move(handler);
}

void Device::setCancelHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCancelHandler = std::move(handler);
}

// Cancelling is final: after it, this leaves fActive false. Input reports need both open and
// activate, which may come in either order.
void Device::activate() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fQueue) {
        log::platformChannel().error("HID device activated without a dispatch queue");
        return;
    }
    fActive = !fCancelled;
}

// Takes effect once, even on a device that was not activated. The handler is moved out and posted
// outside the lock; with no queue set it is dropped. The device stays open and attached, so
// setReport still works and only input reports stop.
void Device::cancel() {
    std::shared_ptr<DispatchQueue> queue;
    Block handler;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fCancelled) {
            return;
        }
        fCancelled = true;
        fActive = false;
        queue = fQueue;
        handler = std::move(fCancelHandler);
        fCancelHandler = nullptr;
    }
    if (queue && handler) {
        queue->async(std::move(handler));
    }
}

// A nullopt means success, a string gives the reason for failure. A closed device is reported as
// such even if the source is gone too. The device must be open but need not be active. Its lock is
// released before the source is called, so the source's observer may use the device.
std::optional<std::string> Device::setReport(uint32_t type, uint32_t reportID, std::span<const uint8_t> report) {
    auto source = fSource.lock();
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fOpen) {
            return std::string("the device is not open");
        }
    }
    if (!source) {
        return std::string("the device is gone");
    }
    return source->setReport({type, reportID, std::vector<uint8_t>(report.begin(), report.end())});
}

std::optional<Value> Device::property(const std::string &key) const {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        auto set = fSetProperties.find(key);
        if (set != fSetProperties.end()) {
            return set->second;
        }
    }
    auto it = fService->properties().find(key);
    return it == fService->properties().end() ? std::nullopt : std::optional<Value>(it->second);
}

// Stores the value for this device alone, where property finds it ahead of the service's own; the
// service and other devices do not see it. Setting needs an open device, yet the values outlast
// close, which does not clear them.
bool Device::setProperty(const std::string &key, const Value &value) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fOpen) {
        return false;
    }
    fSetProperties[key] = value;
    return true;
}

// Tests open and active twice: before posting, to spare the queue, and again on the queue, since
// close or cancel may come in between. The weak capture means that a waiting report does not keep
// the device alive.
void Device::deliver(uint64_t timestamp, uint32_t reportID, std::vector<uint8_t> report) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fOpen || !fActive) {
            return;
        }
        queue = fQueue;
    }
    std::weak_ptr<Device> weak = weak_from_this();
    queue->async([weak, timestamp, reportID, report = std::move(report)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        InputReportHandler handler;
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            if (!self->fOpen || !self->fActive) {
                return; // cancelled or closed after the report was posted
            }
            handler = self->fHandler;
        }
        if (handler) {
            // No lock is held here, so the handler may close or cancel the device, and self keeps
            // the device alive for the call.
            handler(*self, timestamp, ReportType::Input, reportID, report);
        }
    });
}

// --- The plug-in host ----------------------------------------------------------------------------

namespace {

// The result points into the dictionary, so it is good only while info lives and the entry stays.
// A missing entry and one of another type both give null.
const std::string *stringEntry(const Dictionary &info, const char *key) {
    auto it = info.find(key);
    return it != info.end() && it->second.isString() ? it->second.string() : nullptr;
}

bool fail(std::string *error, std::string reason) {
    if (error) {
        *error = std::move(reason);
    }
    return false;
}

} // namespace

// The members are set only after every check has passed, so a failed load leaves an earlier class
// and its rules in place. The library is opened before the class is looked up by name.
bool ServicePluginHost::load(const std::string &bundlePath, std::string *error) {
    auto bundle = Bundle::atPath(bundlePath);
    if (!bundle) {
        return fail(error, bundlePath + ": no bundle folder");
    }
    const Dictionary &info = bundle->infoDictionary();
    const std::optional<std::string> executable = bundle->executablePath();
    const std::string *className = stringEntry(info, kServicePluginClassKey);
    auto matching = info.find(kServiceMatchingKey);
    if (!executable || !className || matching == info.end() || !matching->second.isDictionary()) {
        return fail(error, bundlePath + ": the bundle's property list names no plug-in library, class and matching");
    }
    std::string openError;
    if (!runtime::open(*executable, runtime::Binding::Immediate, &openError)) {
        return fail(error, openError);
    }
    auto cls = std::dynamic_pointer_cast<const ServicePluginClass>(runtime::lookupClass(*className));
    if (!cls) {
        return fail(error, bundlePath + ": no service plug-in class " + *className);
    }
    fClassName = *className;
    fMatching = *matching->second.dictionary();
    fClass = std::move(cls);
    return true;
}

bool ServicePluginHost::matches(const Service &service) const {
    return fClass && registry::propertiesMatch(service.properties(), fMatching);
}

std::optional<ServicePluginHost::Attached> ServicePluginHost::attach(const std::shared_ptr<Service> &service,
                                                                     std::shared_ptr<DispatchQueue> queue,
                                                                     std::shared_ptr<EventDispatcher> dispatcher,
                                                                     Block cancelHandler, const Dictionary &settings,
                                                                     std::string *error) const {
    if (!fClass) {
        fail(error, "no plug-in bundle loaded");
        return std::nullopt;
    }
    if (!service || !matches(*service)) {
        fail(error, "the matching rules of " + fClassName + " do not select the service");
        return std::nullopt;
    }
    // For a service without a handle the count is 1 here, 2 once the plug-in retains it and 1
    // after the release below. If nothing retained it, that release removes the entry.
    const ServiceHandle handle = serviceHandle(service);
    Attached attached;
    std::shared_ptr<ServicePlugin> plugin;
    if (fClass->matchService(handle, {}, attached.score)) {
        plugin = fClass->initWithService(handle, settings);
    }
    releaseService(handle); // the plug-in keeps its own reference
    if (!plugin) {
        fail(error, fClassName + " made no plug-in for the service");
        return std::nullopt;
    }
    // The queue, the dispatcher and the cancel handler go in before activate, so that the plug-in
    // has all three when it starts.
    plugin->setDispatchQueue(std::move(queue));
    plugin->setEventDispatcher(std::move(dispatcher));
    plugin->setCancelHandler(std::move(cancelHandler));
    plugin->activate();
    attached.plugin = std::move(plugin);
    return attached;
}

} // namespace platform::hid

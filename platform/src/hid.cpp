/*
 * Keeps the registries of sensor services and listening clients and carries events between them.
 * Services come from the device, read from a fixture or else from hwmon files, and from
 * Service::create; copyServices joins both and filters them by the client's matching rules. An
 * event goes from Service::dispatch to the live clients whose selects accepts it, and deliver
 * posts it to each one's queue. The client and made-service registries hold weak pointers, so
 * whoever creates an object must keep it alive. A client needs a dispatch queue before activate
 * takes effect.
 */
#include "platform/hid.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <set>

#include "platform/fixture.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/regular_file.h"

namespace platform::hid {

namespace {

struct Clients {
    std::mutex mutex;
    std::vector<std::weak_ptr<EventSystemClient>> clients;
};

Clients &clients() {
    static auto *instance = new Clients; // never destroyed: queues may still run at exit
    return *instance;
}

// Returns strong references and lets go of the registry mutex, so callers can take a client's own
// lock without holding both, and no client in the result dies while it is in use.
std::vector<std::shared_ptr<EventSystemClient>> liveClients() {
    Clients &c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<std::shared_ptr<EventSystemClient>> live;
    std::erase_if(c.clients, [](const auto &weak) { return weak.expired(); });
    for (const auto &weak : c.clients) {
        if (auto client = weak.lock()) {
            live.push_back(std::move(client));
        }
    }
    return live;
}

// Services made with Service::create, listed while they live.
struct MadeServices {
    std::mutex mutex;
    std::vector<std::weak_ptr<Service>> services;
    bool listingFails = false;
};

MadeServices &madeServices() {
    static auto *instance = new MadeServices; // never destroyed: queues may still run at exit
    return *instance;
}

// Device services and made ones draw from this one counter, so their IDs do not collide: the first
// gets 0x100000001, the next 0x100000002. These values already exceed 32 bits and must not be
// narrowed.
std::atomic<uint64_t> &nextRegistryID() {
    static auto *next = new std::atomic<uint64_t>{0x100000001ULL};
    return *next;
}

} // namespace

// --- The device's services: hid.json, else hwmon ---------------------------------------------

// Held by the fixture's cache, and not listed among the services made with Service::create.
struct DeviceServices {
    std::vector<std::shared_ptr<Service>> services;

    // Does not register the service in madeServices: copyServices adds the device's services from
    // the cache, so a registered one would be listed twice.
    static std::shared_ptr<Service> make(Dictionary properties, Service::CurrentEvent currentEvent) {
        return std::shared_ptr<Service>(
            new Service(nextRegistryID()++, std::move(properties), std::move(currentEvent)));
    }
};

namespace {

constexpr const char *kFixtureName = "hid";

// Reads the whole key as a number or gives nullopt: "16" and "0x10" both give 16, "010" gives 10.
// A bare "0x" is too short to count as hex, so the decimal parse stops at the x and fails; signs,
// trailing text and values over 32 bits fail too.
std::optional<uint32_t> numberKey(const std::string &key) {
    const bool hex = key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X');
    const char *begin = key.data() + (hex ? 2 : 0);
    const char *end = key.data() + key.size();
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
    if (key.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Uses the fixture when there is one and hwmon when there is not. A refusal only marks the reader:
// a half-read service may still be added after one, and the finish check at the end then replaces
// the whole list.
std::shared_ptr<const DeviceServices> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        auto out = std::make_shared<DeviceServices>();
        out->services = hwmonTemperatureServices(resolvePath("/sys/class/hwmon"));
        return out;
    }
    fixture::Reader reader(kFixtureName);
    auto out = std::make_shared<DeviceServices>();
    const Array *services = nullptr;
    if (!value->isDictionary() || value->dictionary()->size() != 1) {
        reader.refuse("", "not an object holding only \"services\"");
    } else {
        services = reader.array(*value, "services", "", true);
    }
    for (size_t i = 0; services && i < services->size() && reader.ok(); ++i) {
        const std::string at = fixture::pointer("/services", std::to_string(i));
        const Value &service = (*services)[i];
        if (!service.isDictionary()) {
            reader.refuse(at, "not an object");
            break;
        }
        for (const auto &member : *service.dictionary()) {
            if (member.first != "properties" && member.first != "events") {
                reader.refuse(fixture::pointer(at, member.first), "unknown key");
            }
        }
        Dictionary properties;
        if (const Dictionary *p = reader.dictionary(service, "properties", at)) {
            properties = *p;
        }
        std::map<uint32_t, NumericEvent> events;
        if (const Dictionary *e = reader.dictionary(service, "events", at)) {
            for (const auto &[typeKey, fields] : *e) {
                const std::string eventAt = fixture::pointer(fixture::pointer(at, "events"), typeKey);
                auto type = numberKey(typeKey);
                if (!type || !fields.isDictionary()) {
                    reader.refuse(eventAt, "not an event type with an object of fields");
                    break;
                }
                NumericEvent event{*type, {}};
                for (const auto &[fieldKey, number] : *fields.dictionary()) {
                    auto field = numberKey(fieldKey);
                    if (!field || !number.isNumber() || number.isBool()) {
                        reader.refuse(fixture::pointer(eventAt, fieldKey), "not a field with a number");
                        break;
                    }
                    event.fields[*field] = *number.doubleValue();
                }
                events[*type] = std::move(event);
            }
        }
        out->services.push_back(DeviceServices::make(std::move(properties), [events](uint32_t type) {
            auto it = events.find(type);
            return it == events.end() ? std::nullopt : std::optional<NumericEvent>(it->second);
        }));
    }
    if (!reader.finish()) {
        // Ignored whole: the device then has what it has without the file.
        out->services = hwmonTemperatureServices(resolvePath("/sys/class/hwmon"));
    }
    return out;
}

fixture::Cache<DeviceServices> &deviceServices() {
    static auto *cache = new fixture::Cache<DeviceServices>(readFixture);
    return *cache;
}

std::optional<std::string> readSmallFile(const std::filesystem::path &path) {
    RegularFileRead read = readRegularFile(path.string(), 4096);
    return read.status == RegularFileRead::Status::Ok ? std::optional<std::string>(std::move(read.bytes))
                                                      : std::nullopt;
}

std::string firstLine(std::string text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

NumericEvent NumericEvent::create(uint32_t type, uint64_t timestamp, uint32_t options) {
    NumericEvent event;
    event.type = type;
    event.timestamp = timestamp;
    event.options = options;
    return event;
}

// Integers are widened to double, which is exact for every value only up to 2^53 in magnitude. A
// field that was not set gives nullopt rather than zero.
std::optional<double> NumericEvent::field(uint32_t f) const {
    auto it = fields.find(f);
    if (it == fields.end()) {
        return std::nullopt;
    }
    if (const int64_t *integer = std::get_if<int64_t>(&it->second)) {
        return static_cast<double>(*integer);
    }
    return std::get<double>(it->second);
}

std::optional<int64_t> NumericEvent::integerField(uint32_t f) const {
    auto it = fields.find(f);
    if (it == fields.end()) {
        return std::nullopt;
    }
    if (const double *real = std::get_if<double>(&it->second)) {
        return detail::truncatedInt64(*real);
    }
    return std::get<int64_t>(it->second);
}

ServiceClient::ServiceClient(std::shared_ptr<const Service> service)
    : fRegistryID(service->registryID()), fProperties(service->properties()), fService(service) {}

std::optional<Value> ServiceClient::property(const std::string &key) const {
    auto it = fProperties.find(key);
    return it == fProperties.end() ? std::nullopt : std::optional<Value>(it->second);
}

// The link to the service is weak: once the service is gone this gives nullopt, the same answer as
// for a type without a current event.
std::optional<NumericEvent> ServiceClient::copyEvent(uint32_t type) const {
    auto service = fService.lock();
    return service ? service->copyEvent(type) : std::nullopt;
}

EventSystemClient::EventSystemClient(Type type) : fType(type) {}

std::shared_ptr<EventSystemClient> EventSystemClient::create(Type type) {
    std::shared_ptr<EventSystemClient> client(new EventSystemClient(type));
    client->fSelf = client;
    Clients &c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clients.push_back(client);
    return client;
}

EventSystemClient::~EventSystemClient() = default;

void EventSystemClient::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard<std::mutex> lock(fMutex);
    fQueue = std::move(queue);
}

void EventSystemClient::setMatching(Dictionary matching) {
    std::lock_guard<std::mutex> lock(fMutex);
    fMatching = std::move(matching);
}

// deliver holds the delivery mutex while a handler runs, so a call from another thread waits for
// that handler, and once this returns the old one is not started again. The mutex is recursive so
// that a handler can replace itself. It is taken before fMutex, the same order as in deliver; the
// reverse could deadlock.
void EventSystemClient::setEventHandler(EventHandler handler) {
    std::lock_guard<std::recursive_mutex> delivery(fDeliveryMutex);
    std::lock_guard<std::mutex> lock(fMutex);
    fEventHandler = std::move(handler);
}

void EventSystemClient::setResetHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fResetHandler = std::move(handler);
}

void EventSystemClient::setCancelHandler(Block handler) {
    std::lock_guard<std::mutex> lock(fMutex);
    fCancelHandler = std::move(handler);
}

// Without a queue this only logs and does not make the client active. A cancelled client can be
// activated again, since cancel changes no state but fActive.
void EventSystemClient::activate() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fQueue) {
        log::platformChannel().error("HID event system client activated without a dispatch queue");
        return;
    }
    fActive = true;
}

// A second cancel finds fActive already false and posts nothing, so the handler is queued at most
// once per activation. This does not wait for an event handler that is already running; events
// still queued are dropped by the check in deliver.
void EventSystemClient::cancel() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fActive) {
        return;
    }
    fActive = false;
    if (fQueue && fCancelHandler) {
        fQueue->async(fCancelHandler);
    }
}

bool EventSystemClient::isActive() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fActive;
}

// A nullopt means that the listing failed, an empty vector that nothing matched. Device services
// come first, then made ones, and the client need not be active. The lock on the made services is
// released before fMutex is taken.
std::optional<std::vector<std::shared_ptr<ServiceClient>>> EventSystemClient::copyServices() const {
    std::vector<std::shared_ptr<Service>> candidates;
    if (auto device = deviceServices().get()) {
        candidates = device->services;
    }
    {
        MadeServices &made = madeServices();
        std::lock_guard<std::mutex> lock(made.mutex);
        if (made.listingFails) {
            return std::nullopt;
        }
        std::erase_if(made.services, [](const auto &weak) { return weak.expired(); });
        for (const auto &weak : made.services) {
            if (auto service = weak.lock()) {
                candidates.push_back(std::move(service));
            }
        }
    }
    Dictionary matching;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        matching = fMatching;
    }
    std::vector<std::shared_ptr<ServiceClient>> out;
    for (auto &service : candidates) {
        if (registry::propertiesMatch(service->properties(), matching)) {
            out.push_back(std::make_shared<ServiceClient>(std::move(service)));
        }
    }
    return out;
}

bool EventSystemClient::selects(const Dictionary &properties) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fActive && registry::propertiesMatch(properties, fMatching);
}

// Posts the event to the queue instead of calling the handler here. The block holds the client
// weakly, so a waiting event does not keep it alive, and it reads fActive and the handler only
// when it runs, so a cancel or a new handler set meanwhile takes effect.
void EventSystemClient::deliver(const std::shared_ptr<ServiceClient> &service, const std::shared_ptr<Event> &event) {
    std::shared_ptr<DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        queue = fQueue;
    }
    if (!queue) {
        return;
    }
    std::weak_ptr<EventSystemClient> weak = fSelf;
    queue->async([weak, service, event] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        std::lock_guard<std::recursive_mutex> delivery(self->fDeliveryMutex);
        EventHandler handler;
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            if (!self->fActive) {
                return; // cancelled after the event was posted
            }
            handler = self->fEventHandler;
        }
        if (handler) {
            // fMutex is free here, so the handler may call back into the client, even to cancel
            // it. The block owns what the raw pointers refer to, so they should not be kept past
            // the call.
            handler(service.get(), event.get());
        }
    });
}

Service::Service(uint64_t registryID, Dictionary properties, CurrentEvent currentEvent)
    : fRegistryID(registryID), fProperties(std::move(properties)), fCurrentEvent(std::move(currentEvent)) {}

std::shared_ptr<Service> Service::create(Dictionary properties, CurrentEvent currentEvent) {
    std::shared_ptr<Service> service(new Service(nextRegistryID()++, std::move(properties), std::move(currentEvent)));
    MadeServices &made = madeServices();
    std::lock_guard<std::mutex> lock(made.mutex);
    // Without listings in between, the entries of services that are gone would pile up.
    std::erase_if(made.services, [](const auto &weak) { return weak.expired(); });
    made.services.push_back(service);
    return service;
}

std::optional<NumericEvent> Service::copyEvent(uint32_t type) const {
    return fCurrentEvent ? fCurrentEvent(type) : std::nullopt;
}

// The selected clients share one event object and one service client. Selection happens now, so a
// client that becomes active later does not get this event.
void Service::dispatch(Event event) {
    auto shared = std::make_shared<Event>(std::move(event));
    auto serviceClient = std::make_shared<ServiceClient>(fRegistryID, fProperties);
    for (const auto &client : liveClients()) {
        if (client->selects(fProperties)) {
            client->deliver(serviceClient, shared);
        }
    }
}

size_t Service::matchedClientCount() const {
    size_t count = 0;
    for (const auto &client : liveClients()) {
        if (client->selects(fProperties)) {
            ++count;
        }
    }
    return count;
}

// Affects copyServices alone, which then returns nullopt and leaves out the device's services too;
// dispatch goes on as before.
void setListingFails(bool fails) {
    MadeServices &made = madeServices();
    std::lock_guard<std::mutex> lock(made.mutex);
    made.listingFails = fails;
}

// Turns "45500\n" into 45.5 and "-5000" into -5.0. Only trailing newlines and spaces are dropped;
// other leftovers, as in "45.5", where parsing stops at the point, give nullopt, as do empty text
// and overflow.
std::optional<double> parseMillidegrees(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    int64_t millidegrees = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), millidegrees);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<double>(millidegrees) / 1000.0;
}

namespace {

// The label's own key: its printable characters without spaces, cut to four so that trailing
// digits (at most three) survive, space-padded.
std::string ownSensorKey(std::string_view label) {
    std::string text;
    for (char c : label) {
        if (c > ' ' && c < 0x7F) {
            text += c;
        }
    }
    if (text.empty()) {
        text = "temp";
    }
    size_t digits = 0;
    // Stopping at three digits leaves room for at least one leading character: "12345" becomes
    // "1345".
    while (digits < 3 && digits < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[text.size() - 1 - digits]))) {
        ++digits;
    }
    // "Core 12" is "Core12" by now and has two digits, so its first two and last two characters
    // give "Co12", while "Core 1" gives "Cor1" and the two stay apart. "CPU" fits as it is and is
    // padded with one space.
    std::string key = text.size() <= 4 ? text : text.substr(0, 4 - digits) + text.substr(text.size() - digits);
    key.resize(4, ' ');
    return key;
}

// Packs the four characters with the first in the highest byte: "Cor1" gives 0x436F7231.
// ownSensorKey lets only ASCII through, so the top bit stays clear and the result is positive.
int32_t locationID(const std::string &key) {
    uint32_t id = 0;
    for (char c : key) {
        id = id << 8 | static_cast<unsigned char>(c);
    }
    return static_cast<int32_t>(id);
}

} // namespace

// Returns one ID per label, in the same order. The own keys are all gathered first, so that an
// early duplicate cannot be given the key of a later sensor: "Core 0", "Core 0" and "Core 2"
// become "Cor0", "Cor3" and "Cor2".
std::vector<int32_t> hwmonLocationIDs(const std::vector<std::string> &labels) {
    std::vector<std::string> keys;
    std::set<std::string> own;
    for (const auto &label : labels) {
        keys.push_back(ownSensorKey(label));
        own.insert(keys.back());
    }
    // The first sensor of a key keeps it; a later one takes the key's first characters and the
    // lowest number from 2 that no sensor's own key holds and no earlier sensor was given.
    std::set<std::string> given;
    std::vector<int32_t> out;
    for (std::string &key : keys) {
        if (!given.insert(key).second) {
            std::string stem = key;
            // The padding goes first so that the number follows the text directly: a key of "T"
            // and three spaces becomes "T2" and two spaces.
            while (!stem.empty() && stem.back() == ' ') {
                stem.pop_back();
            }
            for (unsigned n = 2;; ++n) {
                const std::string number = std::to_string(n);
                // The number displaces as many characters as it needs: "CPU" gives "CPU2", and
                // from 10 on "CP10". The inner min keeps the unsigned subtraction from wrapping
                // below zero.
                std::string candidate = stem.substr(0, 4 - std::min<size_t>(number.size(), 4)) + number;
                candidate.resize(4, ' ');
                if (!own.count(candidate) && given.insert(candidate).second) {
                    key = candidate;
                    break;
                }
            }
        }
        out.push_back(locationID(key));
    }
    return out;
}

// Gives an empty list when the folder cannot be read, since the error_code overloads end the loop
// instead of throwing. All sensors are collected before any service is made, because equal labels
// can sit in different hwmon folders and their location IDs must still differ.
std::vector<std::shared_ptr<Service>> hwmonTemperatureServices(const std::string &folder) {
    namespace fs = std::filesystem;
    std::vector<std::shared_ptr<Service>> out;
    std::error_code ec;
    std::vector<fs::path> hwmons;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        hwmons.push_back(it->path());
    }
    // Directory order is unspecified and hwmonLocationIDs depends on order, so sorting keeps the
    // IDs stable for the same set of sensors. Paths sort as text, with hwmon10 before hwmon2.
    std::sort(hwmons.begin(), hwmons.end());
    struct Sensor {
        fs::path input;
        std::string label;
    };
    std::vector<Sensor> sensors;
    for (const fs::path &hwmon : hwmons) {
        const std::string name = firstLine(readSmallFile(hwmon / "name").value_or(""));
        // temp<N>_input, by N.
        std::vector<std::pair<unsigned long, fs::path>> inputs;
        std::error_code inner;
        for (fs::directory_iterator it(hwmon, inner), end; !inner && it != end; it.increment(inner)) {
            const std::string file = it->path().filename().string();
            // "temp" and "_input" make up ten characters, so a name must be longer to hold a
            // number between them.
            if (file.size() <= 10 || file.rfind("temp", 0) != 0 || file.compare(file.size() - 6, 6, "_input") != 0) {
                continue;
            }
            unsigned long n = 0;
            const char *stop = file.data() + file.size() - 6;
            if (std::from_chars(file.data() + 4, stop, n).ptr == stop) {
                inputs.emplace_back(n, it->path());
            }
        }
        std::sort(inputs.begin(), inputs.end());
        for (const auto &[n, input] : inputs) {
            std::string label = firstLine(readSmallFile(hwmon / ("temp" + std::to_string(n) + "_label")).value_or(""));
            sensors.push_back({input, label.empty() ? name : std::move(label)});
        }
    }
    std::vector<std::string> labels;
    for (const auto &sensor : sensors) {
        labels.push_back(sensor.label);
    }
    const std::vector<int32_t> locations = hwmonLocationIDs(labels);
    for (size_t i = 0; i < sensors.size(); ++i) {
        Dictionary properties{{kPrimaryUsagePageKey, Value(kTemperatureUsagePage)},
                              {kPrimaryUsageKey, Value(kTemperatureUsage)},
                              {kLocationIDKey, Value(locations[i]).withNumberWidth(4)},
                              {kProductKey, Value(sensors[i].label)}};
        // Reads the file anew at each query, so the value is current. If the file cannot be read
        // or parsed there is no event, but the service stays listed.
        out.push_back(DeviceServices::make(
            std::move(properties), [path = sensors[i].input](uint32_t type) -> std::optional<NumericEvent> {
                if (type != kEventTypeTemperature) {
                    return std::nullopt;
                }
                auto text = readSmallFile(path);
                auto degrees = text ? parseMillidegrees(*text) : std::nullopt;
                if (!degrees) {
                    return std::nullopt;
                }
                return NumericEvent{kEventTypeTemperature, {{kFieldTemperatureLevel, *degrees}}};
            }));
    }
    return out;
}

} // namespace platform::hid

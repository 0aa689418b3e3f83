#include "platform/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include "platform/fixture.h"
#include "platform/lumo_driver.h"

namespace platform::registry {

namespace {

struct Entry {
    uint64_t id;
    std::shared_ptr<const ServiceDescription> description;
};

struct Registry {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::vector<Entry> entries;
    // Moves on each registration and removal; walks started before are invalid.
    std::atomic<uint64_t> generation{1};
    std::function<void()> walkHook;
};

Registry &registry() {
    static auto *instance = new Registry; // never destroyed: queues may still run at exit
    return *instance;
}

void unregister(uint64_t id) {
    if (id == 0) {
        return;
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (std::erase_if(r.entries, [id](const Entry &e) { return e.id == id; }) > 0) {
        ++r.generation;
    }
}

void loadFixture();

bool valuesMatch(const Value &have, const Value &want) {
    if (have.isNumber() && want.isNumber() && !have.isDouble() && !want.isDouble()) {
        return have.int64Value() == want.int64Value();
    }
    return have == want;
}

bool chainContains(const ServiceDescription &d, std::string_view className) {
    return d.className == className || className == kBaseClass ||
           std::find(d.superclasses.begin(), d.superclasses.end(), className) != d.superclasses.end();
}

bool entryMatches(const ServiceDescription &d, const Dictionary &matching) {
    for (const auto &[key, want] : matching) {
        if (key == kClassMatchKey) {
            if (!want.isString() || !chainContains(d, *want.string())) {
                return false;
            }
        } else if (key == kNameMatchKey) {
            if (!want.isString() || d.name != *want.string()) {
                return false;
            }
        } else if (key == kPropertyMatchKey) {
            if (!want.isDictionary() || !propertiesMatch(d.properties, *want.dictionary())) {
                return false;
            }
        } else {
            auto it = d.properties.find(key);
            if (it == d.properties.end() || !valuesMatch(it->second, want)) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::shared_ptr<Service>> matching(const Dictionary &matching, bool firstOnly) {
    loadFixture();
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<Service>> out;
    for (const Entry &entry : r.entries) {
        if (entryMatches(*entry.description, matching)) {
            out.push_back(std::make_shared<Service>(entry.description, entry.id));
            if (firstOnly) {
                break;
            }
        }
    }
    return out;
}

// --- The device's entries from registry.json ---------------------------------------------------

constexpr const char *kFixtureName = "registry";

struct FixtureEntries {
    std::vector<Registration> registrations;
};

struct ParsedEntry {
    ServiceDescription description;
    size_t parentIndex; // SIZE_MAX: a root entry
};

void parseEntries(fixture::Reader &reader, const Array &entries, const std::string &at, size_t parentIndex,
                  std::vector<ParsedEntry> &out) {
    static const char *const kKeys[] = {"name",       "class",    "superclasses",      "deviceTree",
                                        "properties", "children", "propertiesReadable"};
    for (size_t i = 0; i < entries.size() && reader.ok(); ++i) {
        const std::string where = fixture::pointer(at, std::to_string(i));
        const Value &entry = entries[i];
        if (!entry.isDictionary()) {
            reader.refuse(where, "not an object");
            return;
        }
        for (const auto &member : *entry.dictionary()) {
            const std::string &key = member.first;
            if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char *k) { return key == k; }) ==
                std::end(kKeys)) {
                reader.refuse(fixture::pointer(where, key), "unknown key");
                return;
            }
        }
        ParsedEntry parsed{{}, parentIndex};
        ServiceDescription &d = parsed.description;
        d.name = reader.string(entry, "name", where, true).value_or("");
        d.className = reader.string(entry, "class", where).value_or(kBaseClass);
        if (const Array *supers = reader.array(entry, "superclasses", where)) {
            for (size_t k = 0; k < supers->size(); ++k) {
                if (!(*supers)[k].isString()) {
                    reader.refuse(fixture::pointer(fixture::pointer(where, "superclasses"), std::to_string(k)),
                                  "not a string");
                    return;
                }
                d.superclasses.push_back(*(*supers)[k].string());
            }
        }
        d.deviceTree = reader.boolean(entry, "deviceTree", where).value_or(false);
        if (const Dictionary *properties = reader.dictionary(entry, "properties", where)) {
            d.properties = *properties;
        }
        if (!reader.boolean(entry, "propertiesReadable", where).value_or(true)) {
            d.allPropertiesStatus = kError;
        }
        const Array *children = reader.array(entry, "children", where);
        if (!reader.ok()) {
            return;
        }
        out.push_back(std::move(parsed));
        if (children) {
            parseEntries(reader, *children, fixture::pointer(where, "children"), out.size() - 1, out);
        }
    }
}

std::shared_ptr<const FixtureEntries> readFixture() {
    auto value = fixture::read(kFixtureName);
    if (!value) {
        return nullptr;
    }
    fixture::Reader reader(kFixtureName);
    std::vector<ParsedEntry> parsed;
    if (!value->isDictionary()) {
        reader.refuse("", "not an object");
    } else {
        for (const auto &[key, member] : *value->dictionary()) {
            if (key != "entries") {
                reader.refuse(fixture::pointer("", key), "unknown key");
            }
        }
        if (const Array *entries = reader.array(*value, "entries", "", true)) {
            parseEntries(reader, *entries, "/entries", SIZE_MAX, parsed);
        }
    }
    if (!reader.finish()) {
        return nullptr;
    }
    auto out = std::make_shared<FixtureEntries>();
    for (ParsedEntry &entry : parsed) {
        if (entry.parentIndex != SIZE_MAX) {
            entry.description.parent = out->registrations[entry.parentIndex].id();
        }
        out->registrations.push_back(registerService(std::move(entry.description)));
    }
    return out;
}

fixture::Cache<FixtureEntries> &fixtureCache() {
    static auto *cache = new fixture::Cache<FixtureEntries>(readFixture);
    return *cache;
}

void loadFixture() { (void)fixtureCache().get(); }

} // namespace

Dictionary serviceMatching(std::string_view className) { return Dictionary{{kClassMatchKey, std::string(className)}}; }

Dictionary nameMatching(std::string_view name) { return Dictionary{{kNameMatchKey, std::string(name)}}; }

UserClient::UserClient(std::unique_ptr<UserClientHandler> handler) : fHandler(std::move(handler)) {}

Status UserClient::callMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                              std::span<const uint8_t> structInput, uint8_t *structOutput, size_t *structOutputSize) {
    const size_t capacity = structOutputSize != nullptr ? *structOutputSize : 0;
    if (capacity > 0 && structOutput == nullptr) {
        return kBadArgument;
    }
    std::vector<uint8_t> reply;
    Status status;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fHandler) {
            return kNotOpen;
        }
        status = fHandler->callMethod(selector, scalarInput, structInput, reply, capacity);
    }
    // Never write past the caller's buffer, whatever the service claims.
    const size_t copied = std::min(reply.size(), capacity);
    if (copied > 0) {
        std::memcpy(structOutput, reply.data(), copied);
    }
    if (structOutputSize != nullptr) {
        *structOutputSize = reply.size();
    }
    return status;
}

DriverPlugIn::DriverPlugIn(std::shared_ptr<LumoDriver> driver, std::string interfaceId)
    : fDriver(std::move(driver)), fInterfaceId(std::move(interfaceId)) {}

std::shared_ptr<LumoDriver> DriverPlugIn::queryInterface(std::string_view interfaceId) const {
    return interfaceId == fInterfaceId ? fDriver : nullptr;
}

DriverEntry::DriverEntry(std::shared_ptr<const ServiceDescription> description)
    : fDescription(std::move(description)) {}

Status DriverEntry::createPlugIn(std::string_view plugInType, std::shared_ptr<DriverPlugIn> &plugIn) const {
    plugIn.reset();
    if (plugInType != fDescription->plugInType) {
        return kUnsupported;
    }
    auto driver = fDescription->driverFactory();
    if (!driver) {
        return kError;
    }
    plugIn = std::make_shared<DriverPlugIn>(std::move(driver), fDescription->interfaceId);
    return kSuccess;
}

Service::Service(std::shared_ptr<const ServiceDescription> description, uint64_t id)
    : fDescription(std::move(description)), fId(id) {}

std::vector<std::string> Service::classChain() const {
    std::vector<std::string> chain{fDescription->className};
    chain.insert(chain.end(), fDescription->superclasses.begin(), fDescription->superclasses.end());
    if (chain.back() != kBaseClass) {
        chain.push_back(kBaseClass);
    }
    return chain;
}

bool Service::conformsTo(std::string_view className) const { return chainContains(*fDescription, className); }

namespace {
Value nameAsData(const std::string &name) {
    Data bytes(name.begin(), name.end());
    bytes.push_back(0);
    return Value(std::move(bytes));
}
} // namespace

std::optional<Value> Service::property(const std::string &key) const {
    auto it = fDescription->properties.find(key);
    if (it == fDescription->properties.end()) {
        if (key == "name") {
            return nameAsData(fDescription->name);
        }
        return std::nullopt;
    }
    return it->second;
}

Status Service::allProperties(Dictionary &properties) const {
    if (fDescription->allPropertiesStatus != kSuccess) {
        return fDescription->allPropertiesStatus;
    }
    properties = fDescription->properties;
    properties.emplace("name", nameAsData(fDescription->name));
    return kSuccess;
}

Status Service::firstChild(std::shared_ptr<DriverEntry> &child) const {
    child.reset();
    if (!fDescription->driverFactory) {
        return kNotFound;
    }
    child = std::make_shared<DriverEntry>(fDescription);
    return kSuccess;
}

Status Service::openUserClient(uint32_t type, std::shared_ptr<UserClient> &connection) const {
    connection.reset();
    if (!fDescription->openUserClient) {
        return kUnsupported;
    }
    Status status = kSuccess;
    auto handler = fDescription->openUserClient(type, status);
    if (status != kSuccess) {
        return status;
    }
    if (!handler) {
        return kError;
    }
    connection = std::make_shared<UserClient>(std::move(handler));
    return kSuccess;
}

Registration::~Registration() { unregister(fId); }

Registration::Registration(Registration &&other) noexcept : fId(std::exchange(other.fId, 0)) {}

Registration &Registration::operator=(Registration &&other) noexcept {
    if (this != &other) {
        unregister(fId);
        fId = std::exchange(other.fId, 0);
    }
    return *this;
}

Registration registerService(ServiceDescription description) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint64_t id = r.nextId++;
    r.entries.push_back({id, std::make_shared<const ServiceDescription>(std::move(description))});
    ++r.generation;
    return Registration(id);
}

bool propertiesMatch(const Dictionary &properties, const Dictionary &matching) {
    for (const auto &[key, want] : matching) {
        auto it = properties.find(key);
        if (it == properties.end() || !valuesMatch(it->second, want)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<Service> getMatchingService(const Dictionary &matchingDictionary) {
    auto found = matching(matchingDictionary, true);
    return found.empty() ? nullptr : found.front();
}

std::vector<std::shared_ptr<Service>> getMatchingServices(const Dictionary &matchingDictionary) {
    return matching(matchingDictionary, false);
}

PlaneIterator::PlaneIterator(bool deviceTreeOnly) : fDeviceTreeOnly(deviceTreeOnly) { reset(); }

void PlaneIterator::reset() {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    fGeneration = r.generation.load();
    fNext = 0;
    fEntries.clear();
    std::map<uint64_t, std::vector<const Entry *>> children;
    std::vector<const Entry *> roots;
    auto registered = [&](uint64_t id) {
        return std::any_of(r.entries.begin(), r.entries.end(), [id](const Entry &e) { return e.id == id; });
    };
    for (const Entry &entry : r.entries) {
        // An entry whose parent left stands at the root.
        if (entry.description->parent != 0 && registered(entry.description->parent)) {
            children[entry.description->parent].push_back(&entry);
        } else {
            roots.push_back(&entry);
        }
    }
    std::vector<const Entry *> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const Entry *entry = stack.back();
        stack.pop_back();
        if (!fDeviceTreeOnly || entry->description->deviceTree) {
            fEntries.push_back(std::make_shared<Service>(entry->description, entry->id));
        }
        auto it = children.find(entry->id);
        if (it != children.end()) {
            stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
        }
    }
}

bool PlaneIterator::isValid() const { return registry().generation.load() == fGeneration; }

std::shared_ptr<Service> PlaneIterator::next() {
    if (!isValid() || fNext >= fEntries.size()) {
        return nullptr;
    }
    std::function<void()> hook;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        hook = r.walkHook;
    }
    if (hook) {
        hook();
    }
    return fEntries[fNext++];
}

Status createPlaneIterator(std::string_view plane, std::shared_ptr<PlaneIterator> &iterator) {
    iterator.reset();
    if (plane != kServicePlane && plane != kDeviceTreePlane) {
        return kBadArgument;
    }
    loadFixture();
    iterator.reset(new PlaneIterator(plane == kDeviceTreePlane));
    return kSuccess;
}

void setWalkHook(std::function<void()> hook) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.walkHook = std::move(hook);
}

} // namespace platform::registry

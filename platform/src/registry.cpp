#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
    std::erase_if(r.entries, [id](const Entry &e) { return e.id == id; });
}

bool valuesMatch(const Value &have, const Value &want) {
    if (have.isNumber() && want.isNumber() && !have.isDouble() && !want.isDouble()) {
        return have.int64Value() == want.int64Value();
    }
    return have == want;
}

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

Service::Service(std::shared_ptr<const ServiceDescription> description) : fDescription(std::move(description)) {}

std::optional<Value> Service::property(const std::string &key) const {
    auto it = fDescription->properties.find(key);
    if (it == fDescription->properties.end()) {
        return std::nullopt;
    }
    return it->second;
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

std::shared_ptr<Service> getMatchingService(const Dictionary &matching) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const Entry &entry : r.entries) {
        Dictionary properties = entry.description->properties;
        properties[kClassMatchKey] = entry.description->className;
        properties[kNameMatchKey] = entry.description->name;
        if (propertiesMatch(properties, matching)) {
            return std::make_shared<Service>(entry.description);
        }
    }
    return nullptr;
}

} // namespace platform::registry

// The registry of driver services. Kernel-side services ("lumo", "lumo-supervisor") are
// registered here by whatever stands behind them (the simulator, or a test's fake) and looked
// up by the daemon by name, or by class with a name match. A service can carry a driver
// reached as a plug-in (its first child entry), and can open user-client connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace platform {
class LumoDriver;
}

namespace platform::registry {

// Status of a driver or user-client call; 0 is success.
using Status = int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kNotFound = static_cast<Status>(0xE00002F0);
inline constexpr Status kError = static_cast<Status>(0xE0000001);
inline constexpr Status kUnsupported = static_cast<Status>(0xE0000002);
inline constexpr Status kBadArgument = static_cast<Status>(0xE0000003);
inline constexpr Status kNotOpen = static_cast<Status>(0xE0000004);
// A reply longer than the buffer given for it.
inline constexpr Status kOverrun = static_cast<Status>(0xE0000005);
// The device is held by another party.
inline constexpr Status kBusy = static_cast<Status>(0xE0000006);

// Matching-dictionary keys: the service's class and its name. Any other key must equal the
// service property of that name.
inline constexpr const char *kClassMatchKey = "BrakelProviderClass";
inline constexpr const char *kNameMatchKey = "BrakelNameMatch";

Dictionary serviceMatching(std::string_view className);
Dictionary nameMatching(std::string_view name);

// What a service provider implements for one open user-client connection. Calls arrive
// serialised (the connection holds a lock). A reply longer than the capacity is reported by its
// true length; only the capacity is copied to the caller.
class UserClientHandler {
public:
    virtual ~UserClientHandler() = default;
    virtual Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                              std::span<const uint8_t> structInput, std::vector<uint8_t> &structOutput,
                              size_t structOutputCapacity) = 0;
};

// An open user-client connection; thread-safe. Closed when the last reference goes.
class UserClient {
public:
    explicit UserClient(std::unique_ptr<UserClientHandler> handler);

    // structOutputSize: in the capacity of structOutput, out the length the service reported,
    // which a misbehaving service may report larger than the capacity. Null for no output.
    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, std::span<const uint8_t> structInput,
                      uint8_t *structOutput, size_t *structOutputSize);

private:
    std::mutex fMutex;
    std::unique_ptr<UserClientHandler> fHandler;
};

// What a provider registers.
struct ServiceDescription {
    std::string name;
    std::string className;
    Dictionary properties;

    // The driver below the service, created as a plug-in of this type that answers this
    // interface identifier. No factory: the service has no child entry.
    std::string plugInType;
    std::string interfaceId;
    std::function<std::shared_ptr<LumoDriver>()> driverFactory;

    // Opens a user client of the given type; null (and a status) when refused. Empty: the
    // service opens none.
    std::function<std::unique_ptr<UserClientHandler>(uint32_t type, Status &status)> openUserClient;
};

class DriverPlugIn {
public:
    explicit DriverPlugIn(std::shared_ptr<LumoDriver> driver, std::string interfaceId);
    // The driver when it answers this interface identifier, else null.
    std::shared_ptr<LumoDriver> queryInterface(std::string_view interfaceId) const;

private:
    std::shared_ptr<LumoDriver> fDriver;
    std::string fInterfaceId;
};

// The child entry of a service in the service plane: the driver's node.
class DriverEntry {
public:
    explicit DriverEntry(std::shared_ptr<const ServiceDescription> description);
    // Creates the plug-in object; kUnsupported when the entry offers no plug-in of that type.
    Status createPlugIn(std::string_view plugInType, std::shared_ptr<DriverPlugIn> &plugIn) const;

private:
    std::shared_ptr<const ServiceDescription> fDescription;
};

// A registered service as a look-up returns it.
class Service {
public:
    explicit Service(std::shared_ptr<const ServiceDescription> description);

    const std::string &name() const { return fDescription->name; }
    const std::string &className() const { return fDescription->className; }
    std::optional<Value> property(const std::string &key) const;

    // kNotFound when the service has no child.
    Status firstChild(std::shared_ptr<DriverEntry> &child) const;
    Status openUserClient(uint32_t type, std::shared_ptr<UserClient> &connection) const;

private:
    std::shared_ptr<const ServiceDescription> fDescription;
};

// Keeps a service registered while it lives.
class Registration {
public:
    Registration() = default;
    explicit Registration(uint64_t id) : fId(id) {}
    ~Registration();
    Registration(Registration &&other) noexcept;
    Registration &operator=(Registration &&other) noexcept;
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

private:
    uint64_t fId = 0;
};

[[nodiscard]] Registration registerService(ServiceDescription description);

// The first registered service (in registration order) that the matching dictionary selects.
std::shared_ptr<Service> getMatchingService(const Dictionary &matching);

// Whether a dictionary of properties satisfies every key of a matching dictionary (numbers
// compare by value, whatever their width).
bool propertiesMatch(const Dictionary &properties, const Dictionary &matching);

} // namespace platform::registry

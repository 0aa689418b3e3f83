// The registry of driver services. Kernel-side services ("lumo", "lumo-supervisor") are
// registered here by whatever stands behind them (the simulator, or a test's fake) and looked
// up by the daemon by name, or by class with a name match. A service can carry a driver
// reached as a plug-in (its first child entry), and can open user-client connections.
//
// Entries form a tree seen through planes: every entry is in the service plane, and those
// marked so also in the device-tree plane. The device's own entries come from the fixture
// <root>/etc/ostrand/platform/registry.json (docs/device-fixtures.md), registered at the first
// look-up or walk.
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
// Its value is a dictionary of properties that must all match.
inline constexpr const char *kPropertyMatchKey = "BrakelPropertyMatch";

// Planes, and the class every class chain ends in.
inline constexpr const char *kServicePlane = "BrakelService";
inline constexpr const char *kDeviceTreePlane = "BrakelDeviceTree";
inline constexpr const char *kBaseClass = "BrakelService";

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
    // A call that also answers scalar outputs, reported by their true count like the structure.
    // By default the call above, with none.
    virtual Status callScalarMethod(uint32_t selector, std::span<const uint64_t> scalarInput,
                                    std::vector<uint64_t> &scalarOutput, size_t scalarOutputCapacity,
                                    std::span<const uint8_t> structInput, std::vector<uint8_t> &structOutput,
                                    size_t structOutputCapacity);
};

// An open user-client connection; thread-safe. Closed when the last reference goes.
class UserClient {
public:
    explicit UserClient(std::unique_ptr<UserClientHandler> handler);

    // structOutputSize: in the capacity of structOutput, out the length the service reported,
    // which a misbehaving service may report larger than the capacity. Null for no output.
    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, std::span<const uint8_t> structInput,
                      uint8_t *structOutput, size_t *structOutputSize);
    // With scalar outputs. scalarOutputCount: in the capacity of scalarOutput, out the count the
    // service gave; at most the capacity is copied. Null for no scalar output.
    Status callMethod(uint32_t selector, std::span<const uint64_t> scalarInput, uint64_t *scalarOutput,
                      uint32_t *scalarOutputCount, std::span<const uint8_t> structInput, uint8_t *structOutput,
                      size_t *structOutputSize);

private:
    std::mutex fMutex;
    std::unique_ptr<UserClientHandler> fHandler;
};

// What a provider registers.
struct ServiceDescription {
    std::string name;
    std::string className;
    Dictionary properties;

    // The classes className derives from, nearest first; kBaseClass ends every chain.
    std::vector<std::string> superclasses;
    // Also an entry of the device-tree plane.
    bool deviceTree = false;
    // The id of the registration above this entry in the planes; 0 for a root entry.
    uint64_t parent = 0;
    // What reading all properties at once answers (kSuccess: the properties).
    Status allPropertiesStatus = kSuccess;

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
    explicit Service(std::shared_ptr<const ServiceDescription> description, uint64_t id = 0);

    // The registration's id: equal ids are the same entry.
    uint64_t entryId() const { return fId; }
    const std::string &name() const { return fDescription->name; }
    const std::string &className() const { return fDescription->className; }
    // className, its superclasses, then kBaseClass.
    std::vector<std::string> classChain() const;
    bool conformsTo(std::string_view className) const;
    // An entry without a "name" property answers "name" with its name as zero-terminated data.
    std::optional<Value> property(const std::string &key) const;
    // Every property, "name" as above; fails with the status the entry was given.
    Status allProperties(Dictionary &properties) const;

    // kNotFound when the service has no child.
    Status firstChild(std::shared_ptr<DriverEntry> &child) const;
    Status openUserClient(uint32_t type, std::shared_ptr<UserClient> &connection) const;

private:
    std::shared_ptr<const ServiceDescription> fDescription;
    uint64_t fId = 0;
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

    uint64_t id() const { return fId; }

private:
    uint64_t fId = 0;
};

[[nodiscard]] Registration registerService(ServiceDescription description);

// The first registered service (in registration order) that the matching dictionary selects:
// kClassMatchKey by any class of the chain, kNameMatchKey by name, kPropertyMatchKey by each
// property it holds, any other key by the property of that name.
std::shared_ptr<Service> getMatchingService(const Dictionary &matching);
// Every service it selects, in registration order.
std::vector<std::shared_ptr<Service>> getMatchingServices(const Dictionary &matching);

// A recursive walk of one plane, parents before their children, children in registration order.
// Any registration or removal invalidates every walk: next() then answers null until reset().
class PlaneIterator {
public:
    // The next entry; null at the end or once the walk is invalid.
    std::shared_ptr<Service> next();
    bool isValid() const;
    // Starts again from the first entry of the registry as it is now.
    void reset();

private:
    friend Status createPlaneIterator(std::string_view plane, std::shared_ptr<PlaneIterator> &iterator);
    explicit PlaneIterator(bool deviceTreeOnly);

    bool fDeviceTreeOnly;
    uint64_t fGeneration = 0;
    std::vector<std::shared_ptr<Service>> fEntries;
    size_t fNext = 0;
};

// kBadArgument for a plane that is empty or unknown.
Status createPlaneIterator(std::string_view plane, std::shared_ptr<PlaneIterator> &iterator);

// Called each time a walk hands out an entry, outside the registry's lock, so that a test can
// change the registry mid-walk. Null removes it.
void setWalkHook(std::function<void()> hook);

// Whether a dictionary of properties satisfies every key of a matching dictionary (numbers
// compare by value, whatever their width).
bool propertiesMatch(const Dictionary &properties, const Dictionary &matching);

} // namespace platform::registry

/*
 * Reads and writes one byte of supervisor state through a user client that lives for a single
 * call. Both functions take the same path: find the service, open it, make one synchronous call
 * with the property type as its scalar, and turn the status into a bool after logging a failure.
 * No state is kept between calls.
 */
#include "libLumoIO/LumoSupervisorProperty.h"

#include <memory>
#include <span>

#include "LumoLogging.h"
#include "platform/registry.h"

namespace Lumo {
namespace {

constexpr uint32_t kSetPropertySelector = 1;
constexpr uint32_t kGetPropertySelector = 2;

std::shared_ptr<platform::registry::UserClient> openSupervisor() {
    platform::Dictionary matching = platform::registry::serviceMatching("QuentaSPUInterface");
    matching[platform::registry::kNameMatchKey] = platform::Value("lumo-supervisor");
    const auto service = platform::registry::getMatchingService(matching);
    if (!service) {
        logError("Can't find the lumo-supervisor service");
        return nullptr;
    }
    std::shared_ptr<platform::registry::UserClient> connection;
    const auto status = service->openUserClient(0, connection);
    // A success status without a connection counts as a failure too, so callers need to test only
    // the returned pointer.
    if (status != platform::registry::kSuccess || !connection) {
        logError("Unable to open lumo-supervisor service: 0x%X", static_cast<uint32_t>(status));
        return nullptr;
    }
    return connection;
}

} // namespace

bool setSupervisorProperty(uint32_t type, uint8_t value, const char *failure) {
    const auto connection = openSupervisor();
    if (!connection) {
        return false;
    }
    const uint64_t scalar = type;
    // The supervisor is sent 0 or 1 and nothing else: a `value` of 5 goes out as 1.
    const uint8_t input = value != 0 ? 1 : 0;
    const auto status = connection->callMethod(kSetPropertySelector, {&scalar, 1}, {&input, 1}, nullptr, nullptr);
    if (status != platform::registry::kSuccess) {
        logError(failure, static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

bool getSupervisorProperty(uint32_t type, uint8_t &value, const char *failure) {
    const auto connection = openSupervisor();
    if (!connection) {
        return false;
    }
    const uint64_t scalar = type;
    size_t size = 1;
    // The reply goes straight into the caller's byte, with room for one. When the service can't be
    // opened, `value` keeps what it held.
    const auto status = connection->callMethod(kGetPropertySelector, {&scalar, 1}, {}, &value, &size);
    if (status != platform::registry::kSuccess) {
        logError(failure, static_cast<uint32_t>(status));
        return false;
    }
    return true;
}

} // namespace Lumo

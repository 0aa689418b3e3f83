/*
 * Supplies the location service for a host that has none: it hands out no managers, only a logged
 * notice and a null pointer. Reading and replacing the current service both go through one shared
 * slot.
 */
#include "platform/location.h"

#include "platform/format.h"
#include "platform/log.h"
#include "recorder_support.h"

namespace platform::location {
namespace {

class NoLocationService final : public Service {
public:
    std::shared_ptr<Manager> createManager(const std::string &bundlePath, std::weak_ptr<ManagerDelegate>,
                                           std::shared_ptr<DispatchQueue>) override {
        log::platformChannel().notice("location: no location service on this host for %s", bundlePath);
        return nullptr;
    }
};

} // namespace

// The plus flag prints the sign of positive coordinates too: latitude 1.5 comes out as +1.500000.
std::string Fix::description() const {
    return format("<%+.6f,%+.6f> +/- %.2fm, alt %.2fm", latitude, longitude, horizontalAccuracy, altitude);
}

std::shared_ptr<Service> service() { return detail::serviceSlot<Service, NoLocationService>().get(); }

void setService(std::shared_ptr<Service> s) { detail::serviceSlot<Service, NoLocationService>().set(std::move(s)); }

} // namespace platform::location

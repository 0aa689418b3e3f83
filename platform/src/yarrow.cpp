/*
 * Offers location fixes through a replaceable service and renders a fix as one line of text. The
 * default service has no location source and creates no manager, so callers of createManager must
 * handle null.
 */
#include "platform/yarrow.h"

#include "platform/format.h"

#include "recorder_support.h"

namespace platform::yarrow {
namespace {

class NoLocationService final : public Service {
public:
    std::shared_ptr<Manager> createManager(const std::string &, std::weak_ptr<ManagerDelegate>,
                                           std::shared_ptr<DispatchQueue>) override {
        return nullptr;
    }
};

} // namespace

std::string Fix::description() const {
    // Latitude and longitude carry an explicit sign, so 12.5 prints as +12.500000.
    std::string text = format("<%+.6f,%+.6f> ±%.2fm alt %.2fm ±%.2fm type %d @ %s", latitude, longitude,
                              horizontalAccuracy, altitude, verticalAccuracy, fixType, timestamp.description());
    // The ground part is left out when there is no estimate, instead of printing a zero.
    if (groundAltitude) {
        text += format(" ground %.2fm ±%.2fm", groundAltitude->estimate, groundAltitude->uncertainty);
    }
    return text;
}

std::shared_ptr<Service> service() { return detail::serviceSlot<Service, NoLocationService>().get(); }

void setService(std::shared_ptr<Service> service) {
    detail::serviceSlot<Service, NoLocationService>().set(std::move(service));
}

} // namespace platform::yarrow

/*
 * Looks up accessories and devices by model number, serial number or identifier and returns a hit
 * as a new object, or null when nothing matches. The EADevice lookups search the accessory
 * manager's list through connected; the identifier lookups search a map of the fixture model
 * through identified.
 */
#include "platform/accessory_devices.h"

#include "accessories_fixture.h"

namespace platform::diagnostics {
namespace {

template <class T>
std::shared_ptr<T> identified(std::map<std::string, accessories_fixture::Device> accessories_fixture::Model::*devices,
                              const std::string &identifier) {
    // Held for the whole function, since the iterator below points into this model. The fields are
    // copied out of it, because the model is const and shared.
    auto model = accessories_fixture::model();
    if (!model) {
        return nullptr;
    }
    auto it = ((*model).*devices).find(identifier);
    if (it == ((*model).*devices).end()) {
        return nullptr;
    }
    return std::make_shared<T>(it->second.serialNumber, it->second.reports, it->second.information);
}

std::shared_ptr<EADevice> connected(const std::optional<std::string> Accessory::*field, const std::string &wanted) {
    for (Accessory &accessory : AccessoryManager::shared()->connectedAccessories()) {
        // An accessory without the field does not match, even when wanted is empty. The first
        // match in list order wins, and the move takes from this loop's own copy of the list, not
        // from the registry.
        if (accessory.*field == wanted) {
            return std::make_shared<EADevice>(std::move(accessory));
        }
    }
    return nullptr;
}

} // namespace

std::shared_ptr<EADevice> EADevice::deviceWithModelNumber(const std::string &modelNumber) {
    return connected(&Accessory::modelNumber, modelNumber);
}

std::shared_ptr<EADevice> EADevice::deviceWithSerialNumber(const std::string &serialNumber) {
    return connected(&Accessory::serialNumber, serialNumber);
}

IdentifiedDevice::IdentifiedDevice(std::optional<std::string> serialNumber, std::map<int64_t, std::string> reports,
                                   Dictionary information)
    : fSerialNumber(std::move(serialNumber)), fReports(std::move(reports)), fInformation(std::move(information)) {}

std::optional<std::string> IdentifiedDevice::stringFromHIDReport(int64_t reportNumber) const {
    auto it = fReports.find(reportNumber);
    return it == fReports.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::shared_ptr<IOHIDDevice> IOHIDDevice::deviceWithDeviceIdentifier(const std::string &identifier) {
    return identified<IOHIDDevice>(&accessories_fixture::Model::hidDevices, identifier);
}

std::shared_ptr<PowerSourceDevice> PowerSourceDevice::deviceWithDeviceIdentifier(const std::string &identifier) {
    return identified<PowerSourceDevice>(&accessories_fixture::Model::powerSources, identifier);
}

} // namespace platform::diagnostics

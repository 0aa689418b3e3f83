/*
 * Registers made-up HID services whose events come from a fixed list, and can make listing fail.
 * The services are kept in a member of the fake. The failure switch lives in the hid layer,
 * outside this object, so the destructor resets it for whatever runs next.
 */
#include "platform/testing/fake_hid.h"

namespace platform::testing {

FakeHIDServices::~FakeHIDServices() { hid::setListingFails(false); }

std::shared_ptr<hid::Service> FakeHIDServices::add(Dictionary properties, std::vector<hid::NumericEvent> events) {
    auto service =
        hid::Service::create(std::move(properties), [events](uint32_t type) -> std::optional<hid::NumericEvent> {
            for (const auto &event : events) {
                if (event.type == type) {
                    return event;
                }
            }
            return std::nullopt;
        });
    fServices.push_back(service);
    return service;
}

std::shared_ptr<hid::Service> FakeHIDServices::addTemperatureSensor(std::optional<Value> location,
                                                                    std::optional<double> celsius) {
    Dictionary properties{{hid::kPrimaryUsagePageKey, Value(hid::kTemperatureUsagePage)},
                          {hid::kPrimaryUsageKey, Value(hid::kTemperatureUsage)}};
    if (location) {
        properties[hid::kLocationIDKey] = *location;
    }
    std::vector<hid::NumericEvent> events;
    // Without a reading the sensor still exists but answers no temperature query, unlike a sensor
    // that reads 0.0.
    if (celsius) {
        events.push_back({hid::kEventTypeTemperature, {{hid::kFieldTemperatureLevel, *celsius}}});
    }
    return add(std::move(properties), std::move(events));
}

void FakeHIDServices::setListingFails(bool fails) { hid::setListingFails(fails); }

} // namespace platform::testing

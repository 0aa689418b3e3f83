// HID services for tests: each is listed, with the current events it was given, while this
// object lives; and listings can be made to fail.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/hid.h"

namespace platform::testing {

class FakeHIDServices {
public:
    FakeHIDServices() = default;
    ~FakeHIDServices();
    FakeHIDServices(const FakeHIDServices &) = delete;
    FakeHIDServices &operator=(const FakeHIDServices &) = delete;

    std::shared_ptr<hid::Service> add(Dictionary properties, std::vector<hid::NumericEvent> events = {});
    // A temperature sensor with this LocationID (none: without one) and reading (none: it gives
    // no temperature event).
    std::shared_ptr<hid::Service> addTemperatureSensor(std::optional<Value> location, std::optional<double> celsius);
    void setListingFails(bool fails);

private:
    std::vector<std::shared_ptr<hid::Service>> fServices;
};

} // namespace platform::testing

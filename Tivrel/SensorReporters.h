// The sensor reporters: temperatures through the HID event system, the motion coprocessor and
// its ping, the sensors found by their device-tree entries, the ambient light sensor's serial
// number and the gavrin sensor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ComponentBase.h"
#include "platform/hid.h"
#include "platform/value.h"

class ComponentSensorTemperature : public ComponentBase {
public:
    // The client, made on first use; null (logged) when none can be made.
    std::shared_ptr<platform::hid::EventSystemClient> HIDEventSystem();
    void setHIDEventSystem(std::shared_ptr<platform::hid::EventSystemClient> client);
    // Matches the client to the temperature sensors; false without a client.
    bool systemClientSetup();
    void systemClientRelease();

    // Four characters, most significant byte first, or "%3ld " when the top byte is no printable
    // ASCII character.
    static std::string parseHIDLocationID(int32_t location);
    // Degrees Celsius as a double, or the null value without a temperature event.
    static platform::Value celsiusTemperatureFromService(const platform::hid::ServiceClient &service);
    // One entry per sensor with a location, keyed by its location text.
    platform::Dictionary temperatureData();

    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

private:
    std::shared_ptr<platform::hid::EventSystemClient> fClient;
};

class ComponentMotionCoprocessor : public ComponentBase {
public:
    // "QuentaFestraProcessor", "aop" or "SPUApp" by the first device-tree entry found; kept for
    // the process once found.
    std::optional<std::string> motionCoprocessorServiceName();
    bool pingFestraMotionCoprocessor();
    // The first 8 bytes of "festra-state", little-endian; 1 when nothing is read.
    uint64_t festraState();
    bool isPresent() override;
};

class ComponentBarometer : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentGyro : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentCompass : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentAccelerometer : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentSensorHomeButton : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentALS : public ComponentBase {
public:
    platform::Value serialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentGavrinSensor : public ComponentBase {
public:
    bool isPresent() override;
};

// The accessories attached to the device: the earphones and their case, the stylus, the keyboard
// cover, the battery case and its battery, accessories on the connector, headphones on the
// mini-jack, and the connector's port controller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ComponentBase.h"
#include "platform/accessory_devices.h"

// A reporter of one device of the support framework, looked up once, at construction.
template <class Device> class ComponentAccessoryDevice : public ComponentBase {
public:
    bool isPresent() override { return fDevice != nullptr; }
    const std::shared_ptr<Device> &device() const { return fDevice; }
    void setDevice(std::shared_ptr<Device> device) { fDevice = std::move(device); }

protected:
    explicit ComponentAccessoryDevice(std::shared_ptr<Device> device) : fDevice(std::move(device)) {}

private:
    std::shared_ptr<Device> fDevice;
};

class ComponentAccessoryOlvik : public ComponentAccessoryDevice<platform::diagnostics::EADevice> {
public:
    ComponentAccessoryOlvik();
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryOlvikCase : public ComponentAccessoryDevice<platform::diagnostics::EADevice> {
public:
    ComponentAccessoryOlvikCase();
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryIsker : public ComponentAccessoryDevice<platform::diagnostics::IOHIDDevice> {
public:
    ComponentAccessoryIsker();
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryTrevane : public ComponentAccessoryDevice<platform::diagnostics::IOHIDDevice> {
public:
    ComponentAccessoryTrevane();
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryMirren : public ComponentAccessoryDevice<platform::diagnostics::IOHIDDevice> {
public:
    ComponentAccessoryMirren();
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentBatteryMirren : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryUSB : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAccessoryMiniJack : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentTorskController : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
    // Base64 of the "esn" property's bytes in reverse order; nothing when there is none.
    std::optional<std::string> registryESN();
    static platform::Data reverseByteOrder(const platform::Data &data);
};

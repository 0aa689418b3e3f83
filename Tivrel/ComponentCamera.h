// The camera modules and the front structured-light projector: found through the camera
// driver's class in the registry, their serial numbers read from the driver's properties.
#pragma once

#include <optional>
#include <string>

#include "ComponentBase.h"

class ComponentCameraBase : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

    // The first camera driver class with a service, looked up on every call.
    std::optional<std::string> BrakelRegClassName();
    // The base has none.
    virtual std::optional<std::string> serialNumber();

protected:
    // The driver's property as UTF-8 text (empty when it is absent; nothing when it is not UTF-8).
    std::optional<std::string> moduleSerialNumber(const std::string &property);
    // The driver's property as base64 of its bytes; nothing when it is absent.
    std::optional<std::string> sensorSerial(const std::string &property);
    // The device-property boolean and the driver, both asked.
    bool presentWith(const std::string &question);
};

class ComponentCameraFront : public ComponentCameraBase {
public:
    std::optional<std::string> serialNumber() override;
};

class ComponentCameraRear : public ComponentCameraBase {
public:
    std::optional<std::string> serialNumber() override;
};

class ComponentCameraRearSuperWide : public ComponentCameraBase {
public:
    bool isPresent() override;
    std::optional<std::string> serialNumber() override;
};

class ComponentCameraRearTelephoto : public ComponentCameraBase {
public:
    bool isPresent() override;
    std::optional<std::string> serialNumber() override;
};

class ComponentCameraFrontIR : public ComponentCameraBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
    std::optional<std::string> serialNumber() override;
    // The Sorvel serial, else the Pentrel one, else nothing.
    std::optional<std::string> sensorSerialNumber();
    std::optional<std::string> sorvelSerialNumber();
    std::optional<std::string> pentrelSerialNumber();
};

class ComponentStrobeFrontSLP : public ComponentCameraBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
    std::optional<std::string> serialNumber() override;
    bool flexDisconnected();
};

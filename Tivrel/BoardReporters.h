// The reporters of the main board's remaining components: storage, the audio codec, the haptic
// engine, the vibration motor, Bluetooth, Wi-Fi, the main logic board, the fingerprint sensor
// and the payment secure element.
#pragma once

#include <optional>

#include "ComponentBase.h"
#include "platform/value.h"

class ComponentStorage : public ComponentBase {
public:
    // Each the decimal text of a byte count, or the null value.
    platform::Value dataCapacity();
    platform::Value dataAvailable();
    platform::Value totalDiskCapacity();
    platform::Value serialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAudio : public ComponentBase {
public:
    // The codec service exists and answers its ping.
    bool isPresent() override;
};

class ComponentAudioHapticEngine : public ComponentBase {
public:
    platform::Value arcSerialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentAudioVibrationMotor : public ComponentBase {
public:
    bool isPresent() override;
};

class ComponentBluetooth : public ComponentBase {
public:
    std::optional<platform::Value> bluetoothAddress();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentWiFi : public ComponentBase {
public:
    // The Wi-Fi client's device count; DAWiFiDeviceCountUnknown when no client can be made.
    platform::Value wifiDeviceCount();
    std::optional<platform::Value> wifiAddress();
    std::optional<platform::Value> serialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentMLB : public ComponentBase {
public:
    std::optional<platform::Value> serialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentCalder : public ComponentBase {
public:
    std::optional<platform::Value> serialNumber();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

class ComponentKetch : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

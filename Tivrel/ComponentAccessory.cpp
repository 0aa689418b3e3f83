/*
 * Finds attached accessories and copies what they say about themselves into the attributes. The
 * reporters built on ComponentAccessoryDevice look their device up in the constructor, and
 * isPresent and populateAttributes then work on that stored pointer, so an accessory attached
 * later goes unnoticed unless setDevice is called. The battery, connector, mini-jack and
 * port-controller reporters hold no device and search again on each call.
 */
#include "ComponentAccessory.h"

#include "DAComponentUtil.h"
#include "TivrelValues.h"
#include "platform/accessories.h"
#include "platform/audio_session.h"

using platform::Dictionary;
using platform::Value;
namespace diagnostics = platform::diagnostics;

namespace {

// Existing keys are overwritten, so the order of merge and setAttribute calls decides which value
// is kept.
void merge(Dictionary &attributes, const Dictionary &information) {
    for (const auto &[key, value] : information) {
        attributes[key] = value;
    }
}

std::optional<Value> text(const std::optional<std::string> &s) { return s ? std::optional<Value>(*s) : std::nullopt; }

// The information of the accessory with that serial number, merged last so that it wins.
void mergeAccessoryWithSerial(Dictionary &attributes, const std::optional<std::string> &serialNumber) {
    if (!serialNumber) {
        return;
    }
    if (auto accessory = diagnostics::EADevice::deviceWithSerialNumber(*serialNumber)) {
        merge(attributes, accessory->information());
    }
}

// Tries the Mirren identifier first and the 2018 one only if that finds nothing, so with both
// attached the first is reported. The template lets one search serve HID devices and power
// sources.
template <class Device> std::shared_ptr<Device> batteryCase() {
    auto device = Device::deviceWithDeviceIdentifier(diagnostics::kWQIODeviceMirren);
    return device ? device : Device::deviceWithDeviceIdentifier(diagnostics::kWQIODeviceMirren_2018);
}

// Returns the first match in the order of kWQIODeviceTrevane, or null.
std::shared_ptr<diagnostics::IOHIDDevice> keyboardCover() {
    for (const char *identifier : diagnostics::kWQIODeviceTrevane) {
        if (auto device = diagnostics::IOHIDDevice::deviceWithDeviceIdentifier(identifier)) {
            return device;
        }
    }
    return nullptr;
}

} // namespace

ComponentAccessoryOlvik::ComponentAccessoryOlvik()
    : ComponentAccessoryDevice(diagnostics::EADevice::deviceWithModelNumber(diagnostics::kWQOlvikModelNumber)) {}

void ComponentAccessoryOlvik::populateAttributes(Dictionary &attributes) {
    if (device()) {
        merge(attributes, device()->information());
    }
}

ComponentAccessoryOlvikCase::ComponentAccessoryOlvikCase()
    : ComponentAccessoryDevice(diagnostics::EADevice::deviceWithModelNumber(diagnostics::kWQOlvikCaseModelNumber)) {}

void ComponentAccessoryOlvikCase::populateAttributes(Dictionary &attributes) {
    if (device()) {
        merge(attributes, device()->information());
    }
}

ComponentAccessoryIsker::ComponentAccessoryIsker()
    : ComponentAccessoryDevice(diagnostics::IOHIDDevice::deviceWithDeviceIdentifier(diagnostics::kWQIODeviceIsker)) {}

void ComponentAccessoryIsker::populateAttributes(Dictionary &attributes) {
    if (!device()) {
        return;
    }
    setAttribute(attributes, "serialNumber", text(device()->serialNumber()));
    mergeAccessoryWithSerial(attributes, device()->serialNumber());
}

ComponentAccessoryTrevane::ComponentAccessoryTrevane() : ComponentAccessoryDevice(keyboardCover()) {}

void ComponentAccessoryTrevane::populateAttributes(Dictionary &attributes) {
    if (device()) {
        setAttribute(attributes, "serialNumber", text(device()->stringFromHIDReport(17)));
    }
}

ComponentAccessoryMirren::ComponentAccessoryMirren()
    : ComponentAccessoryDevice(batteryCase<diagnostics::IOHIDDevice>()) {}

void ComponentAccessoryMirren::populateAttributes(Dictionary &attributes) {
    if (!device()) {
        return;
    }
    setAttribute(attributes, "serialNumber", text(device()->serialNumber()));
    // Report 13 is also what ComponentBatteryMirren gives as its serialNumber, so the two entries
    // can be matched.
    setAttribute(attributes, "batterySerialNumber", text(device()->stringFromHIDReport(13)));
    mergeAccessoryWithSerial(attributes, device()->serialNumber());
}

bool ComponentBatteryMirren::isPresent() { return batteryCase<diagnostics::PowerSourceDevice>() != nullptr; }

void ComponentBatteryMirren::populateAttributes(Dictionary &attributes) {
    if (auto source = batteryCase<diagnostics::PowerSourceDevice>()) {
        merge(attributes, source->information());
    }
    // Looked up apart from the power source, so either can be missing. Coming after the merge,
    // text from the report replaces a serialNumber taken from the power source.
    if (auto hid = batteryCase<diagnostics::IOHIDDevice>()) {
        setAttribute(attributes, "serialNumber", text(hid->stringFromHIDReport(13)));
    }
}

// An accessory without a model number counts here, though populateAttributes then has nothing to
// list for it.
bool ComponentAccessoryUSB::isPresent() {
    return !platform::AccessoryManager::shared()->connectedAccessories().empty();
}

void ComponentAccessoryUSB::populateAttributes(Dictionary &attributes) {
    platform::Array models;
    for (const auto &accessory : platform::AccessoryManager::shared()->connectedAccessories()) {
        if (accessory.modelNumber) {
            models.push_back(*accessory.modelNumber);
        }
    }
    // With no model numbers the key is left out rather than written as an empty list.
    if (!models.empty()) {
        attributes["USBModelNumbers"] = std::move(models);
    }
}

// Presence follows the current audio route: only an output with the headphones port type counts.
bool ComponentAccessoryMiniJack::isPresent() {
    for (const auto &output : platform::audio::currentRouteOutputs()) {
        if (output.portType == platform::audio::kPortHeadphones) {
            return true;
        }
    }
    return false;
}

bool ComponentTorskController::isPresent() { return findDeviceWithName("kaldry"); }

void ComponentTorskController::populateAttributes(Dictionary &attributes) {
    if (auto esn = registryESN()) {
        attributes["esn"] = *esn;
        attributes["source"] = 0u;
    } else {
        // source is 0 with an ESN and 2 when esn is null, so the two entries have to change
        // together.
        attributes["esn"] = Value();
        attributes["source"] = 2u;
    }
}

std::optional<std::string> ComponentTorskController::registryESN() {
    auto bytes = DAComponentUtil::getBrakelRegistryName("kaldry", "esn", std::nullopt);
    // Bytes 01 02 03 are turned to 03 02 01 and give "AwIB"; without the reversal they would give
    // "AQID".
    return bytes ? std::optional<std::string>(base64Text(reverseByteOrder(*bytes))) : std::nullopt;
}

platform::Data ComponentTorskController::reverseByteOrder(const platform::Data &data) {
    return platform::Data(data.rbegin(), data.rend());
}

/*
 * Reports on the parts of the board: isPresent decides whether a part is there, and
 * populateAttributes fills in its attributes. Presence rests on a named device, a registry
 * service, a device count or a valid serial number, depending on the part, while storage always
 * counts as present. Attribute values come from device answers, registry properties, the secure
 * element or the file system. These reporters keep no state of their own, so each call asks the
 * platform again and neither method relies on the other having run.
 */
#include "BoardReporters.h"

#include <memory>

#include "DAComponentUtil.h"
#include "DASoftLinking.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/device.h"
#include "platform/host_system.h"
#include "platform/nearfield.h"
#include "platform/paths.h"
#include "platform/registry.h"

using platform::Dictionary;
using platform::Value;
namespace registry = platform::registry;

namespace {

Value textOrNull(const std::optional<std::string> &text) { return text ? Value(*text) : Value(); }

// An entry of the disk usage's dictionary as decimal text.
Value diskUsageEntry(const char *key) {
    // The usage dictionary is asked for anew on each call, so the available and total figures come
    // from two separate answers.
    auto usage = deviceAnswer(platform::kDiskUsageQuestion);
    const Value *entry = usage ? usage->find(key) : nullptr;
    return textOrNull(entry ? decimalText(*entry) : std::nullopt);
}

} // namespace

Value ComponentStorage::dataCapacity() {
    auto fs = platform::host::fileSystemStatistics(platform::resolvePath("/"));
    if (!fs) {
        return Value();
    }
    // Block counts are in units of the fragment size, so 1000000 blocks of 4096 bytes give
    // "4096000000".
    return Value(std::to_string(fs->blocks * fs->fragmentSize));
}

Value ComponentStorage::dataAvailable() { return diskUsageEntry(platform::kDiskUsageAvailableKey); }

Value ComponentStorage::totalDiskCapacity() { return diskUsageEntry(platform::kDiskUsageTotalKey); }

Value ComponentStorage::serialNumber() {
    for (const char *className : {"QuentaEmbeddedNVMeController", "QuentaVNQ2NVMeController"}) {
        // The first class that has the property settles the result: if its bytes do not convert to
        // text, null is returned without trying the second class.
        if (auto bytes = DAComponentUtil::getBrakelRegistryClass(className, "Serial Number", std::nullopt)) {
            return textOrNull(utf8Text(bytes));
        }
    }
    return Value();
}

bool ComponentStorage::isPresent() { return true; }

void ComponentStorage::populateAttributes(Dictionary &attributes) {
    attributes["nandCapacity"] = dataCapacity();
    attributes["nandAvailable"] = dataAvailable();
    attributes["nandTotalDiskCapacity"] = totalDiskCapacity();
    attributes["serialNumber"] = serialNumber();
}

bool ComponentAudio::isPresent() {
    Dictionary matching = registry::serviceMatching("QuentaEmbeddedAudio");
    matching["CodecUID"] = "Codec";
    auto service = registry::getMatchingService(matching);
    if (!service) {
        tivrel::diagnosticsLog().error("Audio NOT found. Cannot find QuentaEmbeddedAudio service.");
        return false;
    }
    auto ping = service->property("Ping");
    service.reset();
    // isBool has to be tested before boolValue is dereferenced. A missing, non-boolean or false
    // Ping all mean that the codec is absent.
    if (!ping || !ping->isBool() || !*ping->boolValue()) {
        tivrel::diagnosticsLog().error("Audio NOT found. Codec ping failed.");
        return false;
    }
    return true;
}

Value ComponentAudioHapticEngine::arcSerialNumber() {
    return textOrNull(utf8Text(DAComponentUtil::getBrakelRegistryClass("QuentaHP5860", "arc-sn", std::nullopt)));
}

bool ComponentAudioHapticEngine::isPresent() {
    for (const char *name : {"audio-actuator", "audio-actuator0", "audio-haptic"}) {
        if (findDeviceWithName(name)) {
            return true;
        }
    }
    // Without one of the names above, both of these are required; jovrel alone does not count.
    const bool jovrel = findDeviceWithName("jovrel");
    const bool arc = findDeviceWithName("tasmel-arc");
    return jovrel && arc;
}

void ComponentAudioHapticEngine::populateAttributes(Dictionary &attributes) {
    attributes["arcSerialNumber"] = arcSerialNumber();
}

bool ComponentAudioVibrationMotor::isPresent() { return findDeviceWithName("vibrator"); }

std::optional<Value> ComponentBluetooth::bluetoothAddress() { return deviceAnswer("BluetoothAddress"); }

bool ComponentBluetooth::isPresent() { return findDeviceWithName("bluetooth"); }

void ComponentBluetooth::populateAttributes(Dictionary &attributes) {
    attributes["bluetoothAddress"] = stringOrNull(bluetoothAddress());
}

Value ComponentWiFi::wifiDeviceCount() {
    WlanLinks &links = WlanLinks::shared();
    // The Create and Copy calls hand over ownership, so unique_ptr frees both results on each path
    // out.
    std::unique_ptr<platform::wlan::Client> client(links.WlanManagerClientCreate(nullptr, 0));
    if (!client) {
        tivrel::diagnosticsLog().error("WlanManagerClientCreate failed");
        return Value(DAWiFiDeviceCountUnknown);
    }
    std::unique_ptr<platform::Array> devices(links.WlanManagerClientCopyDevices(client.get()));
    return Value(static_cast<uint64_t>(devices ? devices->size() : 0));
}

std::optional<Value> ComponentWiFi::wifiAddress() { return deviceAnswer("WifiAddress"); }

std::optional<Value> ComponentWiFi::serialNumber() { return deviceAnswer("WirelessBoardSerial"); }

// A count that does not convert to a 32-bit integer is taken as 0, so absent. With no client the
// outcome hangs on whether DAWiFiDeviceCountUnknown is above zero.
bool ComponentWiFi::isPresent() { return wifiDeviceCount().int32Value().value_or(0) > 0; }

void ComponentWiFi::populateAttributes(Dictionary &attributes) {
    attributes["wifiAddress"] = stringOrNull(wifiAddress());
    // The address key is written even without an answer, while a missing serial number is left to
    // setAttribute.
    setAttribute(attributes, "serialNumber", serialNumber());
}

std::optional<Value> ComponentMLB::serialNumber() { return deviceAnswer("MainBoardSerialNumber"); }

bool ComponentMLB::isPresent() { return isValidSerialNumber(serialNumber()); }

void ComponentMLB::populateAttributes(Dictionary &attributes) {
    attributes["serialNumber"] = stringOrNull(serialNumber());
}

std::optional<Value> ComponentCalder::serialNumber() { return deviceAnswer("TovanSerialNumber"); }

bool ComponentCalder::isPresent() { return findDeviceWithName("tovan") && isValidSerialNumber(serialNumber()); }

void ComponentCalder::populateAttributes(Dictionary &attributes) {
    setAttribute(attributes, "serialNumber", serialNumber());
}

bool ComponentKetch::isPresent() {
    return DASoftLinking::isNfcFrameworkAvailable() &&
           registry::getMatchingService(registry::serviceMatching("QuentaVarnelControl")) != nullptr;
}

void ComponentKetch::populateAttributes(Dictionary &attributes) {
    // The class is looked up by name at run time. If it is missing or of another type the cast
    // gives null, each later step passes that on, and no serialNumber key is written.
    auto cls = std::dynamic_pointer_cast<const platform::nearfield::SecureElementClass>(
        DASoftLinking::nfcFrameworkClass(platform::nearfield::kSecureElementClassName));
    auto element = cls ? cls->embeddedSecureElement() : nullptr;
    auto serial = element ? element->serialNumber() : std::nullopt;
    if (serial) {
        attributes["serialNumber"] = *serial;
    }
}

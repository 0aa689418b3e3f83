/*
 * Reports camera modules and the structured-light projector from registry properties. A serial
 * read first finds which camera driver class has a service, then asks DAComponentUtil for a named
 * property of that class and turns the bytes into text or base64. The subclasses supply the
 * property names, and some also tie their presence to a device-property question. No lookup result
 * is kept, so a populate that reads two serials searches for the driver again for the second.
 */
#include "ComponentCamera.h"

#include "DAComponentUtil.h"
#include "TivrelValues.h"
#include "platform/registry.h"

using platform::Dictionary;
using platform::Value;

namespace {

// Order matters: if services of two of these classes exist, the earlier name wins and the serials
// are read from it.
const char *const kCameraDriverClasses[] = {"QuentaK3CamIn", "QuentaK5CamIn", "QuentaK7CamIn"};

// The device-property questions of the optional modules.
constexpr const char *kHasSuperWideCamera = "GhTl/H/kcNe/Q89fRvyi0Q";
constexpr const char *kHasTelephotoCamera = "JYexOpPUuzsAkf4JT6i3Kg";
// Asked for both the front IR camera and the projector, so the two share one presence answer.
constexpr const char *kHasFrontIRCamera = "DK0SrnKPETvxPCG/De8xQw";

// An absent text reaches stringOrNull as an absent Value and an empty one as a present Value, so
// the two stay distinct up to that call.
Value stringOrNullOf(const std::optional<std::string> &text) {
    return stringOrNull(text ? std::optional<Value>(*text) : std::nullopt);
}

} // namespace

bool ComponentCameraBase::isPresent() { return BrakelRegClassName().has_value(); }

void ComponentCameraBase::populateAttributes(Dictionary &attributes) {
    attributes["serialNumber"] = stringOrNullOf(serialNumber());
}

std::optional<std::string> ComponentCameraBase::BrakelRegClassName() {
    for (const char *name : kCameraDriverClasses) {
        if (platform::registry::getMatchingService(platform::registry::serviceMatching(name))) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ComponentCameraBase::serialNumber() { return std::nullopt; }

std::optional<std::string> ComponentCameraBase::moduleSerialNumber(const std::string &property) {
    const auto driver = BrakelRegClassName();
    // Without a driver the class name is null, which getBrakelregData logs and answers with
    // nothing. The length caps a data property; a string property comes back whole.
    const auto bytes = DAComponentUtil::getBrakelregData(driver ? driver->c_str() : nullptr, property,
                                                         kCameraModuleSerialNumLength, std::nullopt);
    if (!bytes) {
        return std::string();
    }
    std::string text(bytes->begin(), bytes->end());
    // A data property cut at the length limit in the middle of a multi-byte character fails this
    // check and gives nothing.
    return isValidUTF8(text) ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// Base64 keeps bytes that need not be text. Unlike moduleSerialNumber, an absent property gives
// nothing rather than an empty string, and the front IR fallback relies on that.
std::optional<std::string> ComponentCameraBase::sensorSerial(const std::string &property) {
    const auto driver = BrakelRegClassName();
    const auto bytes = DAComponentUtil::getBrakelregData(driver ? driver->c_str() : nullptr, property,
                                                         kCameraModuleSerialNumLength, std::nullopt);
    return bytes ? std::optional<std::string>(base64Text(*bytes)) : std::nullopt;
}

bool ComponentCameraBase::presentWith(const std::string &question) {
    const bool driver = BrakelRegClassName().has_value();
    // Evaluated before the return so that the question is put even when no driver was found; moved
    // behind the && it would be skipped.
    const bool answer = deviceBoolean(question);
    return driver && answer;
}

std::optional<std::string> ComponentCameraFront::serialNumber() {
    return moduleSerialNumber("FrontCameraModuleSerialNumString");
}

std::optional<std::string> ComponentCameraRear::serialNumber() {
    return moduleSerialNumber("BackCameraModuleSerialNumString");
}

bool ComponentCameraRearSuperWide::isPresent() { return presentWith(kHasSuperWideCamera); }

std::optional<std::string> ComponentCameraRearSuperWide::serialNumber() {
    return moduleSerialNumber("BackSuperWideCameraModuleSerialNumString");
}

bool ComponentCameraRearTelephoto::isPresent() { return presentWith(kHasTelephotoCamera); }

std::optional<std::string> ComponentCameraRearTelephoto::serialNumber() {
    return moduleSerialNumber("BackTeleCameraModuleSerialNumString");
}

bool ComponentCameraFrontIR::isPresent() { return presentWith(kHasFrontIRCamera); }

void ComponentCameraFrontIR::populateAttributes(Dictionary &attributes) {
    ComponentCameraBase::populateAttributes(attributes);
    attributes["sensorSerialNumber"] = stringOrNullOf(sensorSerialNumber());
}

std::optional<std::string> ComponentCameraFrontIR::serialNumber() {
    return moduleSerialNumber("FrontIRCameraModuleSerialNumString");
}

std::optional<std::string> ComponentCameraFrontIR::sensorSerialNumber() {
    auto sorvel = sorvelSerialNumber();
    // The Pentrel property is read only when the Sorvel one gave nothing. A Sorvel property that
    // exists but holds no bytes still counts as found.
    return sorvel ? sorvel : pentrelSerialNumber();
}

std::optional<std::string> ComponentCameraFrontIR::sorvelSerialNumber() { return sensorSerial("SorvelSNUM"); }

std::optional<std::string> ComponentCameraFrontIR::pentrelSerialNumber() { return sensorSerial("PentrelSNUM"); }

bool ComponentStrobeFrontSLP::isPresent() { return presentWith(kHasFrontIRCamera); }

void ComponentStrobeFrontSLP::populateAttributes(Dictionary &attributes) {
    ComponentCameraBase::populateAttributes(attributes);
    attributes["flexDisconnected"] = flexDisconnected();
}

std::optional<std::string> ComponentStrobeFrontSLP::serialNumber() {
    return moduleSerialNumber("FrontIRStructuredLightProjectorSerialNumString");
}

bool ComponentStrobeFrontSLP::flexDisconnected() {
    auto bytes = DAComponentUtil::getBrakelRegistryName("dalvo", "dalvo-b2b-unplug-detected", std::nullopt);
    // The first byte decides: a boolean true arrives as 01, and an integer 1 as 01 followed by
    // seven zero bytes. A missing entry, a missing property or empty data all give false.
    return bytes && !bytes->empty() && (*bytes)[0] != 0;
}

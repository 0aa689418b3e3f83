/*
 * Decides whether each button or switch exists. Sleep and home look for a name in the list read
 * from the registry's "buttons" node, and each check reads that node again; the volume buttons and
 * the ringer ask for a capability flag and never touch the list.
 */
#include "ComponentButton.h"

#include <algorithm>
#include <cstring>

#include "DAComponentUtil.h"
#include "TivrelLog.h"
#include "TivrelValues.h"

namespace {

constexpr int32_t kMaxButtonEntries = 30;

} // namespace

ComponentButtonBase::ComponentButtonBase() : fButtonsDetected(buttonsDetected()) {}

std::optional<std::vector<std::string>> ComponentButtonBase::buttonsDetected() {
    static const char kName[] = "buttons";
    BrakelEntry found[kMaxButtonEntries];
    int32_t count = 0;
    // sizeof counts the terminating zero, so the value searched for is 8 bytes: "buttons" and its
    // zero.
    if (FindDevicesWithProp("BrakelService:name",
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(kName), sizeof kName), found,
                            kMaxButtonEntries, &count) != 0) {
        return std::nullopt;
    }
    if (count == 0) {
        tivrel::diagnosticsLog().error("Error: BrakelService:buttons is not found in BrakelRegistry");
        return std::nullopt;
    }
    platform::Dictionary properties;
    // Only the first match is read, however many were found.
    if (found[0]->allProperties(properties) != platform::registry::kSuccess) {
        tivrel::diagnosticsLog().error("Error: BrakelRegistryEntryCreateVXProperties failed");
        return std::nullopt;
    }
    // Stays empty when the property is missing or of another type, which gives an empty list, not
    // nothing.
    platform::Data bytes;
    if (auto it = properties.find("button-names"); it != properties.end()) {
        if (const platform::Data *data = it->second.data()) {
            bytes = *data;
        } else if (const std::string *text = it->second.string()) {
            bytes.assign(text->begin(), text->end());
        }
    }
    return parseStringToArray(bytes.data(), bytes.size());
}

std::vector<std::string> ComponentButtonBase::parseStringToArray(const uint8_t *bytes, size_t length) {
    std::vector<std::string> names;
    size_t start = 0;
    // The bytes "hold\0menu\0x" give "hold" and "menu"; "x" has no zero after it. A null pointer
    // gives an empty list.
    for (size_t i = 0; bytes && i < length; ++i) {
        if (bytes[i] == 0) {
            std::string name(reinterpret_cast<const char *>(bytes) + start, i - start);
            if (isValidUTF8(name)) {
                names.push_back(std::move(name));
            }
            start = i + 1;
        }
    }
    return names;
}

// An unreadable node counts as the button being absent.
bool ComponentButtonBase::detects(const std::string &name) {
    auto names = buttonsDetected();
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

bool ComponentButtonSleep::isPresent() { return detects("hold"); }

bool ComponentButtonHome::isPresent() { return detects("menu"); }

bool ComponentButtonVolumeIncrement::isPresent() { return deviceBoolean("volume-buttons"); }

bool ComponentButtonVolumeDecrement::isPresent() { return deviceBoolean("volume-buttons"); }

bool ComponentButtonRinger::isPresent() { return deviceBoolean("ringer-switch"); }

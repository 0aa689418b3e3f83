/*
 * Turns the paired-devices fixture into a list of devices and answers queries over it. A query
 * goes through the cache, which calls the fixture reader when it needs the list, and the selector
 * then picks from the result. The file is taken whole or not at all: one bad entry means no paired
 * device. UUID texts are checked for shape and held in upper case, so that a capability lookup is
 * a plain string comparison.
 */
#include "platform/setupflow/paired_devices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/fixture.h"
#include "platform/log.h"

namespace platform::setupflow {
namespace {

constexpr const char *kService = "paired-devices";

std::string upper(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

using Devices = std::vector<std::shared_ptr<const YRDevice>>;

std::shared_ptr<const Devices> readFixture() {
    std::optional<Value> value = fixture::read(kService);
    if (!value) {
        // A file that does not read is logged by the reader.
        std::error_code ec;
        // Only a missing file gets this notice. The error_code overload keeps a failing file
        // system query from throwing.
        if (!std::filesystem::exists(fixture::path(kService), ec)) {
            log::platformChannel().notice("paired devices: no %s: no paired device", fixture::path(kService));
        }
        return nullptr;
    }
    fixture::Reader reader(kService);
    auto devices = std::make_shared<Devices>();
    const Array *entries = value->array();
    if (!entries) {
        reader.refuse("", "not an array of devices");
    }
    // The loop ends at the first refusal. For a file holding a good device and then 3, the device
    // is added, "/1" is refused, and finish() below discards both.
    for (size_t i = 0; entries && i < entries->size() && reader.ok(); ++i) {
        const std::string at = "/" + std::to_string(i);
        const Value &entry = (*entries)[i];
        if (!entry.isDictionary()) {
            reader.refuse(at, "not an object");
            break;
        }
        std::optional<std::string> name = reader.string(entry, "name", at, true);
        std::optional<bool> active = reader.boolean(entry, "active", at, true);
        const Array *capabilities = reader.array(entry, "capabilities", at, true);
        std::vector<std::string> uuids;
        for (size_t k = 0; capabilities && k < capabilities->size(); ++k) {
            const std::string *text = (*capabilities)[k].string();
            if (!text || !isUUIDText(*text)) {
                reader.refuse(at + "/capabilities/" + std::to_string(k), "not a UUID text");
                break;
            }
            uuids.push_back(*text);
        }
        // The two optionals are dereferenced only while nothing has been refused, so a missing
        // name or a non-boolean active never reaches this line.
        if (reader.ok()) {
            devices->push_back(std::make_shared<YRDevice>(std::move(*name), *active, uuids));
        }
    }
    if (!reader.finish()) {
        return nullptr;
    }
    return devices;
}

fixture::Cache<Devices> &devicesCache() {
    static auto *cache = new fixture::Cache<Devices>(readFixture); // lives for the process
    return *cache;
}

} // namespace

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits: the first fills 0 to 7, which puts a dash at 8, the
        // next fills 9 to 12, which puts one at 13, and so on up to 36 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

YRDevice::YRDevice(std::string name, bool active, const std::vector<std::string> &capabilities)
    : fName(std::move(name)), fActive(active) {
    // Texts are not checked here. One that is no UUID is stored but can never match, since
    // supportsCapability turns such a query away first.
    for (const std::string &uuid : capabilities) {
        fCapabilities.push_back(upper(uuid));
    }
}

bool YRDevice::supportsCapability(std::string_view uuid) const {
    if (!isUUIDText(uuid)) {
        return false;
    }
    return std::find(fCapabilities.begin(), fCapabilities.end(), upper(uuid)) != fCapabilities.end();
}

std::shared_ptr<YRPairedDeviceRegistry> YRPairedDeviceRegistry::sharedInstance() {
    // The registry object holds no devices itself; they live in the cache, so a pointer kept by a
    // caller still sees a later reading of the file.
    static auto *registry = new std::shared_ptr<YRPairedDeviceRegistry>(std::make_shared<YRPairedDeviceRegistry>());
    return *registry;
}

YRPairedDeviceRegistry::Selector YRPairedDeviceRegistry::activePairedDeviceSelectorBlock() {
    return [](const YRDevice &device) { return device.isActive(); };
}

std::vector<std::shared_ptr<const YRDevice>>
YRPairedDeviceRegistry::getAllDevicesMatching(const Selector &selector) const {
    std::vector<std::shared_ptr<const YRDevice>> out;
    // A null list, from a missing or refused file, gives an empty result.
    if (auto devices = devicesCache().get()) {
        // An empty selector accepts nothing; calling it would throw std::bad_function_call.
        std::copy_if(devices->begin(), devices->end(), std::back_inserter(out),
                     [&](const auto &device) { return selector && selector(*device); });
    }
    return out;
}

} // namespace platform::setupflow

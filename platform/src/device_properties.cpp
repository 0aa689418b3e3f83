/*
 * Answers questions about the device from a settings file and maps its product type to a
 * DeviceType. deviceProperties() loads a DeviceSettings on first use and shares it under a mutex
 * until setDeviceProperties puts another in its place. The constructor fills in or corrects three
 * settings, so the rest of the code can count on their kind. currentDeviceType queries the shared
 * object and looks the answer up in kProducts.
 */
#include <mutex>

#include "platform/device.h"
#include "platform/device_type.h"
#include "platform/host_system.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"

namespace platform {
namespace {

struct Instance {
    std::mutex mutex;
    std::shared_ptr<const DeviceProperties> properties;
};

Instance &instance() {
    static Instance *i = new Instance; // outlives statics that ask at exit
    return *i;
}

// Callers rely on the kind of these answers; a wrong one must not reach them.
void applyDefault(Dictionary &settings, const char *key, Value::Kind kind, Value fallback) {
    auto it = settings.find(key);
    if (it == settings.end()) {
        settings.emplace(key, std::move(fallback));
    } else if (it->second.kind() != kind) {
        // The message prints fallback, so it has to come before the move on the next line.
        log::platformChannel().error("device: \"%s\" holds a %s, using %@", key, it->second.className(), fallback);
        it->second = std::move(fallback);
    }
}

} // namespace

// After this the three keys exist with these kinds, even if the file was empty or held something
// else. query() depends on it.
DeviceSettings::DeviceSettings(Dictionary settings) : fSettings(std::move(settings)) {
    applyDefault(fSettings, "ProductType", Value::Kind::String, Value(kDefaultProductType));
    applyDefault(fSettings, "InternalBuild", Value::Kind::Bool, Value(false));
    applyDefault(fSettings, "SupportsLumo", Value::Kind::Bool, Value(true));
}

std::shared_ptr<DeviceSettings> DeviceSettings::fromFile(const std::string &path) {
    return std::make_shared<DeviceSettings>(plist::readDictionary(path));
}

std::optional<Value> DeviceSettings::query(const std::string &question) const {
    if (question == kSupportedPlatformQuestion) {
        // The constructor guarantees a Bool here, so neither at() nor the dereference needs a
        // check. The answer is true or nothing at all, not false.
        if (*fSettings.at("SupportsLumo").boolValue()) {
            return Value(true);
        }
        return std::nullopt;
    }
    auto it = fSettings.find(question);
    if (it == fSettings.end()) {
        // An entry in the settings file takes precedence; the real disk is measured only when
        // there is none.
        return question == kDiskUsageQuestion ? rootDiskUsage() : std::nullopt;
    }
    return it->second;
}

std::optional<Value> rootDiskUsage() {
    auto fs = host::fileSystemStatistics(resolvePath("/"));
    if (!fs) {
        return std::nullopt;
    }
    // Made in place: g++ 12 at -O3 takes a moved-from temporary value for an uninitialized one.
    std::optional<Value> usage(std::in_place, Dictionary{});
    Dictionary &entries = *usage->dictionary();
    // Block counts are in units of the fragment size: 1000 blocks of 4096 bytes make 4096000.
    entries[kDiskUsageAvailableKey] = Value(fs->availableBlocks * fs->fragmentSize);
    entries[kDiskUsageTotalKey] = Value(fs->blocks * fs->fragmentSize);
    return usage;
}

std::shared_ptr<const DeviceProperties> deviceProperties() {
    Instance &i = instance();
    std::lock_guard<std::mutex> lock(i.mutex);
    // Loaded once and then kept, so later edits to the file go unnoticed. Setting null properties
    // makes the next call read it again.
    if (!i.properties) {
        i.properties = DeviceSettings::fromFile(resolvePath(kDeviceSettingsPath));
    }
    return i.properties;
}

void setDeviceProperties(std::shared_ptr<const DeviceProperties> properties) {
    Instance &i = instance();
    std::lock_guard<std::mutex> lock(i.mutex);
    i.properties = std::move(properties);
}

namespace {

// The product table: each product type, its device type and the model number of its battery case.
const struct {
    const char *productType;
    DeviceType type;
    const char *batteryCaseModel;
} kProducts[] = {
    {"W301", DeviceType::W301, "BC-W301"},
    {"M521", DeviceType::M521, "BC-M521"},
    {"M531", DeviceType::M531, "BC-M531"},
};

} // namespace

DeviceType deviceTypeForProductType(const std::optional<Value> &productType) {
    // No answer at all gives Unknown. An answer that is not in the table, or is not even a string,
    // gives Other.
    if (!productType) {
        return DeviceType::Unknown;
    }
    if (const std::string *s = productType->string()) {
        for (const auto &row : kProducts) {
            if (*s == row.productType) {
                return row.type;
            }
        }
    }
    return DeviceType::Other;
}

std::optional<std::string> batteryCaseModelNumber(DeviceType type) {
    for (const auto &row : kProducts) {
        if (row.type == type) {
            return row.batteryCaseModel;
        }
    }
    // Reached for Unknown and Other, which have no row in the table.
    return std::nullopt;
}

// Asks anew each time, so replaced properties take effect at once.
DeviceType currentDeviceType() { return deviceTypeForProductType(deviceProperties()->query("ProductType")); }

} // namespace platform

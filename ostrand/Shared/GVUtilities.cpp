#include "GVUtilities.h"

#include "LumoLog.h"
#include "platform/device.h"
#include "platform/regular_file.h"

namespace {

std::optional<platform::Value> ask(const char *question) { return platform::deviceProperties()->query(question); }

} // namespace

std::string GVDeviceModelNameFromAnswer(const std::optional<platform::Value> &answer) {
    if (!answer) {
        return "?";
    }
    if (const std::string *name = answer->string()) {
        return *name;
    }
    // A malformed device description must not end the daemon.
    lumo::generalLog().error("GVGetDeviceModelName: ProductType is a %s, not a string", answer->className());
    return "?";
}

bool GVIsSupportedPlatformFromAnswer(const std::optional<platform::Value> &answer) {
    // The capability question is answered only on devices that have the chip.
    return answer.has_value();
}

bool GVIsInternalBuildFromAnswer(const std::optional<platform::Value> &answer) {
    return answer && answer->isBool() && *answer->boolValue();
}

std::string GVGetDeviceModelName() {
    static const auto *name = new std::string(GVDeviceModelNameFromAnswer(ask("ProductType"))); // never destroyed
    return *name;
}

std::shared_ptr<platform::DispatchQueue> GVGetGlobalQueue() {
    static const auto *queue = new std::shared_ptr<platform::DispatchQueue>(
        platform::DispatchQueue::create("com.quenta.gavr.globalq")); // never destroyed
    return *queue;
}

bool GVIsSupportedPlatform() {
    static const bool supported = GVIsSupportedPlatformFromAnswer(ask(kGVSupportedPlatformQuestion));
    return supported;
}

bool GVIsInternalBuild() {
    static const bool internal = GVIsInternalBuildFromAnswer(ask("InternalBuild"));
    return internal;
}

std::optional<int64_t> getFileSize(const std::string &path) {
    // A FIFO at the path must not block the caller, and a folder has no size to compare.
    std::string error;
    const std::optional<uint64_t> size = platform::regularFileSize(path, &error);
    if (!size) {
        lumo::generalLog().info("getFileSize: cannot use %s: %s", path, error);
        return std::nullopt;
    }
    return static_cast<int64_t>(*size);
}

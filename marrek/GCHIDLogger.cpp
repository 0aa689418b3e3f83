/*
 * Keeps one process-wide log channel behind a mutex, which the setter replaces and the getter
 * fills with the platform's channel if nothing was set before, and caches the answer to the
 * internal-build query.
 */
#include "GCHIDLogger.h"

#include <mutex>

#include "platform/device.h"

namespace {

constexpr const char *kSubsystem = "com.quenta.GameController.HID";

struct Logger {
    std::mutex mutex;
    // Replaced channels are never freed: a caller may still hold one.
    const platform::log::Channel *current = nullptr;
};

Logger &logger() {
    static auto *instance = new Logger; // never destroyed: queues may still log at exit
    return *instance;
}

} // namespace

extern "C" {

// Runs during loading, before the host can call into the bundle by name.
__attribute__((constructor)) void OstrelPluginInit() { setGCHIDLoggerCategory("Ostrel"); }

void setGCHIDLoggerCategory(const char *category) {
    Logger &l = logger();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Each call allocates a new channel, even for an unchanged category; a null category becomes
    // the empty string.
    l.current = new platform::log::Channel(kSubsystem, category ? category : "");
}

const platform::log::Channel *getGCHIDLogger() {
    Logger &l = logger();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.current) {
        l.current = &platform::log::platformChannel();
    }
    return l.current;
}

bool gcHID_isInternalBuild() {
    // No answer, or one that is not a bool, counts as false, and that result is kept too.
    static const bool internal = [] {
        auto answer = platform::deviceProperties()->query("InternalBuild");
        return answer && answer->isBool() && *answer->boolValue();
    }();
    return internal;
}

} // extern "C"

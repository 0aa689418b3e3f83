/*
 * Creates each log channel on the first call of its function and hands out a reference that stays
 * valid until the process ends; C++ runs such a static initialiser once even when threads race, so
 * no setup call is needed.
 */
#include "CompassLog.h"

namespace orlent {
namespace {

constexpr const char *kSubsystem = "com.quenta.SkarnCompass";

} // namespace

// Never destroyed: queues may still log at exit.
const platform::log::Channel &managerLog() {
    static const auto *channel = new platform::log::Channel(kSubsystem, "manager");
    return *channel;
}

const platform::log::Channel &locationLog() {
    static const auto *channel = new platform::log::Channel(kSubsystem, "location");
    return *channel;
}

const platform::log::Channel &readingsLog() {
    static const auto *channel = new platform::log::Channel(kSubsystem, "readings");
    return *channel;
}

const platform::log::Channel &complicationsLog() {
    static const auto *channel = new platform::log::Channel(kSubsystem, "complications");
    return *channel;
}

} // namespace orlent

/*
 * Provides the process's short name and two log channels labelled with it, each created on first
 * use and never destroyed, so they remain usable during exit.
 */
#include "platform/process_log.h"

#include <cerrno>

namespace platform {

const std::string &processName() {
    static const auto *name = new std::string(program_invocation_short_name);
    return *name;
}

const log::Channel &systemLog() {
    static const auto *channel = new log::Channel(processName(), "system");
    return *channel;
}

const log::Channel &frameworkLog() {
    static const auto *channel = new log::Channel(processName(), "framework");
    return *channel;
}

} // namespace platform

// The chip library's log channel ("com.quenta.liblumo"/"client"). Every line also goes to
// standard output (debug, default) or standard error (error), so that tools running the
// library see it without the journal.
#pragma once

#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace Lumo {

namespace detail {
// Emits the text on the channel, then mirrors it with a newline to the level's stream.
void emitLog(platform::log::Level level, const std::string &text);
} // namespace detail

template <class... Args> void logDebug(std::string_view fmt, const Args &...args) {
    detail::emitLog(platform::log::Level::Debug, platform::format(fmt, args...));
}

template <class... Args> void logDefault(std::string_view fmt, const Args &...args) {
    detail::emitLog(platform::log::Level::Default, platform::format(fmt, args...));
}

template <class... Args> void logError(std::string_view fmt, const Args &...args) {
    detail::emitLog(platform::log::Level::Error, platform::format(fmt, args...));
}

} // namespace Lumo

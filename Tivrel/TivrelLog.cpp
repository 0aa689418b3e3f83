/*
 * Keeps one log channel per category, created on first use and never deleted, so references stay
 * valid during exit.
 */
#include "TivrelLog.h"

namespace tivrel {

const platform::log::Channel &diagnosticsLog() {
    static const auto *channel = new platform::log::Channel("com.quenta.diagnostics", "6");
    return *channel;
}

const platform::log::Channel &archiveLog() {
    static const auto *channel = new platform::log::Channel("com.quenta.diagnostics", "0");
    return *channel;
}

} // namespace tivrel

/*
 * Supplies the shared log channel, the level mapping and the final write behind QVPrinter, whose
 * message category is accepted but not passed on.
 */
#include "qvprint/qvprint.h"

namespace qvprint {

const platform::log::Channel &QVPrinter::channel() {
    static const auto *channel =
        new platform::log::Channel("com.quenta.ostrand", "qvmatrix"); // never destroyed: queues log at exit
    return *channel;
}

platform::log::Level QVPrinter::logLevel(QVPrintLogLevel level) {
    using platform::log::Level;
    if (level == 0) {
        return Level::Debug;
    }
    if (level == 1) {
        return Level::Info;
    }
    // Levels 2 and 3 share Default, so they can't be told apart in the platform log.
    if (level <= 3) {
        return Level::Default;
    }
    return level == 4 ? Level::Error : Level::Fault;
}

void QVPrinter::write(QVPrintLogCategory, platform::log::Level level, std::string_view text) {
    channel().write(level, text);
}

} // namespace qvprint

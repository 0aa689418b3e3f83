#include "LumoLog.h"

namespace lumo {

const platform::log::Channel &generalLog() {
    // Never destroyed: queues still running at exit may log.
    static const auto *channel = new platform::log::Channel("com.quenta.ostrand", "general");
    return *channel;
}

} // namespace lumo

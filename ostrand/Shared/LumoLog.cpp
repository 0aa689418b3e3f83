#include "LumoLog.h"

namespace lumo {

const platform::log::Channel &generalLog() {
    static const platform::log::Channel channel("com.quenta.ostrand", "general");
    return channel;
}

} // namespace lumo

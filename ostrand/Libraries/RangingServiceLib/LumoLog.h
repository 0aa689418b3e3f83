// The ranging library writes to the daemon's own log channel.
#pragma once

#include "platform/log.h"

namespace lumo {

// "com.quenta.ostrand" / "general", created on first use.
const platform::log::Channel &rangingLog();

} // namespace lumo

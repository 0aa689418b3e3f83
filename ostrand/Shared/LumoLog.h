// The daemon's own log channel, shared by its libraries.
#pragma once

#include "platform/log.h"

namespace lumo {

// "com.quenta.ostrand" / "general", created on first use.
const platform::log::Channel &generalLog();

} // namespace lumo

// The extension's diagnostic log: reporters write to category 6; the archive helper to 0.
#pragma once

#include "platform/log.h"

namespace tivrel {

const platform::log::Channel &diagnosticsLog();
const platform::log::Channel &archiveLog();

} // namespace tivrel

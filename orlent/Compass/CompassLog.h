// The compass's log channels: "com.quenta.SkarnCompass" with the categories "manager",
// "location", "readings" and "complications".
#pragma once

#include "platform/log.h"

namespace orlent {

const platform::log::Channel &managerLog();
const platform::log::Channel &locationLog();
const platform::log::Channel &readingsLog();
const platform::log::Channel &complicationsLog();

} // namespace orlent

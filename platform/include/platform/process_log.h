// The simple logs every process has: the plain system log (one line per call, no levels of its
// own) and the plug-in framework's log. Both are channels whose subsystem is the process's name.
#pragma once

#include <string>

#include "platform/log.h"

namespace platform {

// The short name the process was started under.
const std::string &processName();

// (process, "system").
const log::Channel &systemLog();
// (process, "framework").
const log::Channel &frameworkLog();

} // namespace platform

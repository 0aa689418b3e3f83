// What the plug-in hosts share: finding a bundle folder and loading its library, whose classes
// then stand in the class table (platform::runtime).
#pragma once

#include <memory>
#include <string>

#include "platform/bundle.h"

namespace bundlehost {

// The folder to load: `option` when given, else <name> beside the running program when there is
// one, else `fallback` (the build tree's).
std::string locate(const std::string &option, const std::string &name, const std::string &fallback);

// Loads the bundle's library with immediate binding; null, with the reason in `error`, when the
// folder is no bundle, names no library, or the library does not load (dlerror's text).
std::shared_ptr<const platform::Bundle> load(const std::string &folder, std::string *error);

} // namespace bundlehost

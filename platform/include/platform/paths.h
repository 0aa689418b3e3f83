// The state root: every absolute path the daemon uses ("/var/db/ostrand/...", "/etc/...") lives
// under OSTRAND_ROOT (default "/"), so tests and the demo run unprivileged in a folder of their own.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// OSTRAND_ROOT, read on each call; "/" when it is unset or empty.
std::string stateRoot();

// "/var/db/ostrand/x" -> "<root>/var/db/ostrand/x". A relative path is taken as relative to the root.
std::string resolvePath(std::string_view absolutePath);

} // namespace platform

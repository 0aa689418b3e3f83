// The running system's build version, read under the state root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "SystemBuildVersion" of /etc/system-version.plist when it has one; else BUILD_ID of
// /etc/os-release, then its VERSION_ID; nothing when none of them is there.
std::optional<std::string> systemBuildVersion();

// The value of one KEY=value line of an os-release text, unquoted; nothing when it is absent.
std::optional<std::string> osReleaseField(std::string_view text, std::string_view key);

} // namespace platform

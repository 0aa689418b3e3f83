// Asset settings: data that the platform keeps for the daemon, by domain. Here they are the
// files of <root>/var/lib/ostrand/assets/<domain>/, one regular file per key; nothing comes over
// the network. Tools put files there (ostrand-grid writes the location domain's grid tile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform {

inline constexpr const char *kAssetSettingsFolder = "/var/lib/ostrand/assets";
inline constexpr uint64_t kMaxAssetSettingBytes = 16u << 20;

// A copy of the domain's settings: each regular file of its folder as data under the file's
// name. No folder: nothing. Links, other kinds of entry and files over kMaxAssetSettingBytes are
// left out, each logged.
std::optional<Dictionary> copyAssetSettings(const std::string &domain);

} // namespace platform

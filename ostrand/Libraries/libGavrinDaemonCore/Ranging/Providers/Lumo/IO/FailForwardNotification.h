// The alert shown when the chip's last firmware update failed: once per boot of the device, in
// the user's language, with a button that opens a page about it; its outcome goes to analytics.
#pragma once

#include <optional>
#include <string>
#include <vector>

inline constexpr const char *kGavrinBundleIdentifier = "com.quenta.Gavrin";
// Where the daemon's bundle folder sits, under the state root.
inline constexpr const char *kBundlesFolder = "/usr/share/ostrand";
inline constexpr const char *kFailForwardSessionKey = "LumoFFNotificationSessionId";

// Blocks until the user has answered or the alert failed.
void FailForwardNotification();

// The device's boot identifier, none when it cannot be read.
std::optional<std::string> copyBootSessionId();
// The text for the key in the user's most preferred localization of the daemon's bundle.
std::optional<std::string> copyLocalizedAlertString(const std::string &key);
// The bundle's localization for the user's languages (the list holds one).
std::optional<std::vector<std::string>> copyPreferredLocalizations();

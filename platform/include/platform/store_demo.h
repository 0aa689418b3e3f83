// Store demonstration mode: the device runs as a demonstration unit in a shop. The preference
// "StoreDemoMode" (a boolean) of the suite "com.quenta.demo-settings" says so; absent, or of
// another kind, it is off.
#pragma once

namespace platform {

inline constexpr const char *kDemoSettingsSuite = "com.quenta.demo-settings";
inline constexpr const char *kStoreDemoModeKey = "StoreDemoMode";

// Read anew on each call.
bool isStoreDemoMode();

} // namespace platform

#pragma once
// Lays out a state root for running the daemon unprivileged: its strings bundle and an
// entitlements file granting the given executables the services' entitlements. The daemon makes
// its private state folder itself, and the simulated device lays out its own part (booter,
// firmware) when it starts.

#include <string>
#include <vector>

struct StateRootLayout {
    // Granted, each by its resolved path, every entitlement below.
    std::vector<std::string> entitledExecutables;
    std::vector<std::string> entitlements{"com.quenta.ostrand.rqm", "com.quenta.ostrand.diagnostics"};
    // The bundle's Resources folder to copy; empty: the one in the source tree.
    std::string bundleResources;
};

// False, with the reason in `error`, when a part cannot be made.
bool layOutStateRoot(const std::string &root, const StateRootLayout &layout, std::string *error);

// A bundle's information dictionary (platform::Bundle's bundle.plist). The extension's bundle is
// the folder of the library that holds this code.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

// <folder>/bundle.plist's dictionary (empty when the file is missing); absent when there is no folder.
std::optional<platform::Dictionary> bundleInfoAtPath(const std::string &folder);
// The running extension's.
std::optional<platform::Dictionary> extensionBundleInfo();
// An entry that is a string; absent otherwise.
std::optional<platform::Value> bundleEntry(const std::optional<platform::Dictionary> &info, const std::string &key);

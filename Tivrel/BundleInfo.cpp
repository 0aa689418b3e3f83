/*
 * Reads bundle information dictionaries, by folder or for the running code, and picks string
 * entries out of them; no bundle leads to no dictionary and then to no entry.
 */
#include "BundleInfo.h"

#include "platform/bundle.h"

namespace {

std::optional<platform::Dictionary> infoOf(const std::shared_ptr<const platform::Bundle> &bundle) {
    return bundle ? std::optional<platform::Dictionary>(bundle->infoDictionary()) : std::nullopt;
}

} // namespace

std::optional<platform::Dictionary> bundleInfoAtPath(const std::string &folder) {
    return infoOf(platform::Bundle::atPath(folder));
}

std::optional<platform::Dictionary> extensionBundleInfo() {
    // The function's own address picks the bundle, so this code has to stay in the extension's
    // library.
    return infoOf(platform::Bundle::containingAddress(reinterpret_cast<const void *>(&extensionBundleInfo)));
}

std::optional<platform::Value> bundleEntry(const std::optional<platform::Dictionary> &info, const std::string &key) {
    if (!info) {
        return std::nullopt;
    }
    auto it = info->find(key);
    return it != info->end() && it->second.isString() ? std::optional<platform::Value>(it->second) : std::nullopt;
}

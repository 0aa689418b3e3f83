#include "BundleInfo.h"

#include <dlfcn.h>
#include <filesystem>

#include "platform/plist.h"

std::optional<platform::Dictionary> bundleInfoAtPath(const std::string &folder) {
    auto contents = platform::plist::readFile(folder + "/bundle.plist");
    if (contents.status != platform::plist::FileStatus::Ok || !contents.value->isDictionary()) {
        return std::nullopt;
    }
    return *contents.value->dictionary();
}

std::optional<platform::Dictionary> extensionBundleInfo() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void *>(&extensionBundleInfo), &info) == 0 || !info.dli_fname) {
        return std::nullopt;
    }
    return bundleInfoAtPath(std::filesystem::path(info.dli_fname).parent_path().string());
}

std::optional<platform::Value> bundleEntry(const std::optional<platform::Dictionary> &info, const std::string &key) {
    if (!info) {
        return std::nullopt;
    }
    auto it = info->find(key);
    return it != info->end() && it->second.isString() ? std::optional<platform::Value>(it->second) : std::nullopt;
}

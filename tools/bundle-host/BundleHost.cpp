/*
 * Finds the folder of a plug-in bundle and loads the library it names; a host passes the folder
 * that locate picks on to load, which reports a failure as text.
 */
#include "BundleHost.h"

#include <filesystem>

#include "platform/runtime.h"

namespace bundlehost {

std::string locate(const std::string &option, const std::string &name, const std::string &fallback) {
    if (!option.empty()) {
        return option;
    }
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = program.parent_path() / name;
        // A missing folder gives false through ec instead of an exception, and the fallback is
        // taken.
        if (std::filesystem::is_directory(beside, ec)) {
            return beside.string();
        }
    }
    return fallback;
}

std::shared_ptr<const platform::Bundle> load(const std::string &folder, std::string *error) {
    auto bundle = platform::Bundle::atPath(folder);
    if (!bundle) {
        *error = folder + ": no bundle folder";
        return nullptr;
    }
    const std::optional<std::string> executable = bundle->executablePath();
    if (!executable) {
        *error = folder + ": " + platform::Bundle::kInfoFileName + " names no " + platform::Bundle::kExecutableKey;
        return nullptr;
    }
    // open is handed error to fill in, so only null is left to return.
    if (!platform::runtime::open(*executable, platform::runtime::Binding::Immediate, error)) {
        return nullptr;
    }
    return bundle;
}

} // namespace bundlehost

// A state root for the Tivrel fuzz targets: one temporary folder for the run, whose fixture files
// each input replaces before the services read them again.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/diagnostics.h"
#include "platform/fixture.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace tivrel::fuzz {

inline const std::string &root() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tivrel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        ::setenv("OSTRAND_ROOT", pattern.c_str(), 1);
        ::setenv("OSTRAND_LOG_LEVEL", "fault", 1);
        ::setenv("TZ", "UTC", 1);
        platform::log::setThreshold(platform::log::Level::Fault);
        std::filesystem::create_directories(pattern + platform::fixture::kFolder);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("OSTRAND_ROOT"), ec);
        });
        return pattern;
    }();
    return path;
}

inline void writeFixture(std::string_view service, std::string_view bytes) {
    root();
    std::ofstream(platform::fixture::path(service), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces the device settings (device.plist) under the root.
inline void writeDeviceSettings(std::string_view bytes) {
    root();
    std::ofstream(platform::resolvePath(platform::kDeviceSettingsPath), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the reporter as the host does; its report line must read back as JSON.
inline void reportLineReadsBack(const char *name, platform::diagnostics::Reporter &reporter) {
    const bool present = reporter.isPresent();
    platform::Dictionary attributes;
    reporter.populateAttributes(attributes);
    if (!platform::json::decode(platform::diagnostics::reportLine({name, std::nullopt}, present, attributes))) {
        __builtin_trap();
    }
}

// The input cut at each line "--" into up to `count` parts; missing parts are empty.
inline std::vector<std::string_view> parts(std::string_view bytes, size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        const size_t cut = bytes.find("\n--\n");
        if (cut == std::string_view::npos) {
            break;
        }
        out.push_back(bytes.substr(0, cut));
        bytes.remove_prefix(cut + 4);
    }
    out.push_back(bytes);
    out.resize(count);
    return out;
}

} // namespace tivrel::fuzz

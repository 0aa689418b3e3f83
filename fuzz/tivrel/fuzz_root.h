// A state root for the Tivrel fuzz targets: one temporary folder for the run, whose fixture files
// each input replaces before the services read them again.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/fixture.h"

namespace tivrel::fuzz {

inline const std::string &root() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tivrel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::abort();
        }
        ::setenv("OSTRAND_ROOT", pattern.c_str(), 1);
        ::setenv("OSTRAND_LOG_LEVEL", "fault", 1);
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

} // namespace tivrel::fuzz

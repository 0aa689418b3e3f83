// A private state root for a fuzz run (removed at exit), and the logs silenced below faults so
// that the run spends its time on the input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log.h"

inline void useFuzzStateRoot() {
    static const std::string root = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "ostrand-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) {
            std::abort();
        }
        ::setenv("OSTRAND_ROOT", dir.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("OSTRAND_ROOT"), ec);
        });
        platform::log::setThreshold(platform::log::Level::Fault);
        return dir;
    }();
    (void)root;
}

inline void writeBytes(const std::string &path, const uint8_t *data, size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
}

/*
 * Points OSTRAND_ROOT at a new temporary folder while the object lives, then puts the variable
 * back and deletes the folder.
 */
#include "platform/testing/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace platform::testing {

TempStateRoot::TempStateRoot() {
    std::filesystem::path base = std::filesystem::temp_directory_path() / "ostrand-root-XXXXXX";
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TempStateRoot: mkdtemp failed");
    }
    fPath = pattern;
    if (const char *previous = std::getenv("OSTRAND_ROOT")) {
        // Copied into a string, since the setenv below may invalidate the pointer from getenv.
        fPrevious = previous;
    }
    ::setenv("OSTRAND_ROOT", fPath.c_str(), 1);
}

TempStateRoot::~TempStateRoot() {
    if (fPrevious) {
        ::setenv("OSTRAND_ROOT", fPrevious->c_str(), 1);
    } else {
        ::unsetenv("OSTRAND_ROOT");
    }
    std::error_code ec;
    // Failures to delete are dropped so that the destructor doesn't throw.
    std::filesystem::remove_all(fPath, ec);
}

} // namespace platform::testing

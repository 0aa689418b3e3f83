/*
 * Places absolute paths under a configurable root directory, which is "/" when OSTRAND_ROOT is
 * unset or empty.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace platform {

std::string stateRoot() {
    const char *root = std::getenv("OSTRAND_ROOT");
    if (root == nullptr || *root == '\0') {
        return "/";
    }
    return root;
}

std::string resolvePath(std::string_view absolutePath) {
    std::string root = stateRoot();
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    // With root "/tmp/r/" and path "//var/a", both trims together give "/tmp/r/var/a", with one
    // slash at the seam.
    while (!absolutePath.empty() && absolutePath.front() == '/') {
        absolutePath.remove_prefix(1);
    }
    if (root == "/") {
        return "/" + std::string(absolutePath);
    }
    return root + "/" + std::string(absolutePath);
}

} // namespace platform

// Whole-file replacement that a crash or a concurrent reader never sees half done: the bytes go
// to a temporary file in the same folder, which is synced and then renamed over the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Creates missing parent folders. On failure the target is untouched and `error` says why.
bool replaceFileAtomically(const std::string &path, std::string_view contents, std::string *error = nullptr);

// Renames the file to "<path><suffix>", or "<path><suffix>.1", ".2", ... when that is taken, never
// over an existing file; the name it took, or nothing (and `error` says why).
std::optional<std::string> moveAside(const std::string &path, const std::string &suffix, std::string *error = nullptr);

} // namespace platform

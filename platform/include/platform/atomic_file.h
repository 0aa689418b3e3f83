// Whole-file replacement that a crash or a concurrent reader never sees half done: the bytes go
// to a temporary file in the same folder, which is synced and then renamed over the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// Who may use the new file, and the folders made on the way to it.
struct FileProtection {
    mode_t fileMode = 0644;
    std::optional<mode_t> folderMode; // absent: the process's default (umask)
};

// For data only the daemon's user may read: the file 0600, missing folders 0700. An existing
// folder keeps its mode.
inline constexpr FileProtection kOwnerOnlyProtection{0600, 0700};

// Creates missing parent folders. On failure the target is untouched and `error` says why.
bool replaceFileAtomically(const std::string &path, std::string_view contents, std::string *error = nullptr,
                           const FileProtection &protection = {});

// Renames the file to "<path><suffix>", or "<path><suffix>.1", ".2", ... when that is taken, never
// over an existing file; the name it took, or nothing (and `error` says why).
std::optional<std::string> moveAside(const std::string &path, const std::string &suffix, std::string *error = nullptr);

} // namespace platform

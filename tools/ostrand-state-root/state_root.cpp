/*
 * Builds a directory tree under the given root: first a copy of the resources folder, then a
 * property list that grants each executable the same entitlements, and last that file's mode. The
 * first step that fails ends the work with a reason for the caller, and what was already made
 * stays in place.
 */
#include "state_root.h"

#include <filesystem>
#include <system_error>

#include "platform/entitlements.h"
#include "platform/plist.h"
#include "platform/value.h"

namespace fs = std::filesystem;

namespace {

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string *error, const std::string &what, const std::error_code &ec) {
    *error = what + ": " + ec.message();
    return false;
}

} // namespace

bool layOutStateRoot(const std::string &root, const StateRootLayout &layout, std::string *error) {
    std::error_code ec;
    const fs::path base = fs::absolute(root, ec);
    const fs::path bundle = base / "usr/share/ostrand/com.quenta.Gavrin/Resources";
    fs::create_directories(bundle, ec);
    if (!ec) {
        // Overwriting lets the tool run again on an existing root. Files that are no longer in the
        // source folder are not removed.
        fs::copy(layout.bundleResources.empty() ? std::string(OSTRAND_GAVRIN_RESOURCES) : layout.bundleResources,
                 bundle, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    // Covers both steps above, as the copy is skipped when creating the folder has failed.
    if (ec) {
        return fail(error, "cannot copy the strings bundle to " + bundle.string(), ec);
    }

    platform::Dictionary granted;
    for (const std::string &entitlement : layout.entitlements) {
        granted[entitlement] = platform::Value(true);
    }
    platform::Array entries;
    // Each path must exist, since canonical fails otherwise. All are resolved before the file is
    // written, so one bad path leaves an earlier entitlements file as it was.
    for (const std::string &executable : layout.entitledExecutables) {
        // The file compares the caller's resolved executable.
        const fs::path resolved = fs::canonical(executable, ec);
        if (ec) {
            return fail(error, "cannot resolve " + executable, ec);
        }
        entries.push_back(platform::Value(platform::Dictionary{{"Executable", platform::Value(resolved.string())},
                                                               {"Entitlements", platform::Value(granted)}}));
    }
    // Joining an absolute path would discard the base: "/tmp/r" joined with "/etc/x" is "/etc/x".
    // Dropping the leading slash gives "/tmp/r/etc/x" and keeps the file inside the root.
    const fs::path file = base / fs::path(platform::ipc::kEntitlementsPath).relative_path();
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return fail(error, "cannot create " + file.parent_path().string(), ec);
    }
    std::string why;
    if (!platform::plist::writeFile(file.string(), platform::Value(std::move(entries)), platform::plist::Format::Xml,
                                    &why)) {
        *error = "cannot write " + file.string() + ": " + why;
        return false;
    }
    // Read only when not writable by group or others.
    fs::permissions(
        file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
    if (ec) {
        return fail(error, "cannot set the mode of " + file.string(), ec);
    }
    return true;
}

// Entitlements of bus callers: a property-list file that grants entitlement values to callers
// picked by the credentials the bus reports (uid, and the executable of the pid).
//
// The file is an array of entries, each a dictionary with any of "UID" (integer) and
// "Executable" (absolute path) and the granted "Entitlements" (dictionary). An entry applies
// when every key it names matches; an entry naming neither applies to every caller. Applying
// entries are merged in file order, a later value replacing an earlier one under the same key.
// Values are kept as written: what counts as granted is the service's rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc.h"
#include "platform/value.h"

namespace platform::ipc {

// Under the state root.
inline constexpr const char *kEntitlementsPath = "/etc/ostrand/entitlements.plist";
// Larger files are refused unread.
inline constexpr uint64_t kMaxEntitlementsFileSize = 1u << 20;

struct EntitlementEntry {
    std::optional<uint32_t> uid;
    std::optional<std::string> executable;
    Dictionary entitlements;

    bool appliesTo(const Credentials &credentials) const;
};

// The entries of a file's bytes (either property-list form). Nothing, with the reason in
// `error`, when the bytes are no property list or not an array; an entry that is not a
// dictionary, names another key, or holds a key of the wrong kind is left out, with a line in
// `problems`, so that a mistyped entry never grants anything.
std::optional<std::vector<EntitlementEntry>> parseEntitlements(std::string_view bytes, std::string *error = nullptr,
                                                               std::vector<std::string> *problems = nullptr);

// The merged entitlements of every entry that applies.
Dictionary entitlementsFor(const std::vector<EntitlementEntry> &entries, const Credentials &credentials);

// Reads <root>/etc/ostrand/entitlements.plist. A file that is missing reads as empty; one that
// is not a regular file, cannot be read, is not owned by root or by `ownUid`, is writable by
// group or others, or does not parse is logged and reads as empty. Left-out entries are logged.
std::vector<EntitlementEntry> readEntitlementsFile(uint32_t ownUid);

} // namespace platform::ipc

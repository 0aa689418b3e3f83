/*
 * Decides which entitlements a caller has, from a property list holding an array of entries.
 * readEntitlementsFile reads the file and turns it away if untrustedFileReason gives a reason;
 * parseEntitlements then makes entries of the bytes through entryOf, and entitlementsFor merges
 * those that apply to the given credentials. A file that fails as a whole yields no entries, while
 * a bad entry is left out and the others still count.
 */
#include "platform/entitlements.h"

#include <sys/stat.h>

#include <limits>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/regular_file.h"

namespace platform::ipc {

namespace {

const log::Channel &entitlementsLog() {
    static const log::Channel channel("com.quenta.ostrand", "ipc");
    return channel;
}

constexpr const char *kUidKey = "UID";
constexpr const char *kExecutableKey = "Executable";
constexpr const char *kEntitlementsKey = "Entitlements";

// The entry of a dictionary, or why it cannot be one.
std::optional<EntitlementEntry> entryOf(const Value &value, std::string &problem) {
    const Dictionary *dictionary = value.dictionary();
    if (!dictionary) {
        problem = "is not a dictionary";
        return std::nullopt;
    }
    EntitlementEntry entry;
    // Entitlements may be an empty dictionary, so a flag, not the size, tells whether the key was
    // there.
    bool granted = false;
    for (const auto &[key, item] : *dictionary) {
        if (key == kUidKey) {
            const std::optional<int64_t> uid = item.isInteger() ? item.int64Value() : std::nullopt;
            // The range is tested before the cast: 4294967296 would otherwise narrow to 0 and -1
            // to 4294967295, each a different user.
            if (!uid || *uid < 0 || *uid > std::numeric_limits<uint32_t>::max()) {
                problem = "has a UID that is not an integer from 0 to 4294967295";
                return std::nullopt;
            }
            entry.uid = static_cast<uint32_t>(*uid);
        } else if (key == kExecutableKey) {
            const std::string *path = item.string();
            if (!path || path->empty() || path->front() != '/') {
                problem = "has an Executable that is not an absolute path";
                return std::nullopt;
            }
            entry.executable = *path;
        } else if (key == kEntitlementsKey) {
            const Dictionary *entitlements = item.dictionary();
            if (!entitlements) {
                problem = "has Entitlements that are not a dictionary";
                return std::nullopt;
            }
            entry.entitlements = *entitlements;
            granted = true;
        } else {
            // One unknown key refuses the entry. If a misspelt UID key were skipped instead, the
            // entry would have no user restriction and apply to more callers.
            problem = "names the unknown key \"" + key + "\"";
            return std::nullopt;
        }
    }
    if (!granted) {
        problem = "has no Entitlements";
        return std::nullopt;
    }
    return entry;
}

} // namespace

// Each condition counts only when the entry names it, and those named must all hold. An entry with
// neither UID nor Executable applies to every caller.
bool EntitlementEntry::appliesTo(const Credentials &credentials) const {
    if (uid && *uid != credentials.uid) {
        return false;
    }
    // An unknown executable matches no entry that names one.
    if (executable && (credentials.executable.empty() || *executable != credentials.executable)) {
        return false;
    }
    return true;
}

// An empty result means the document as a whole is unusable, and error says why; a bad entry only
// adds a line to problems. Both pointers may be null.
std::optional<std::vector<EntitlementEntry>> parseEntitlements(std::string_view bytes, std::string *error,
                                                               std::vector<std::string> *problems) {
    std::string why;
    std::optional<Value> decoded = plist::decode(bytes, &why);
    if (!decoded) {
        if (error) {
            *error = "not a property list: " + why;
        }
        return std::nullopt;
    }
    const Array *array = decoded->array();
    if (!array) {
        if (error) {
            *error = "the top level is not an array";
        }
        return std::nullopt;
    }
    std::vector<EntitlementEntry> entries;
    for (size_t i = 0; i < array->size(); ++i) {
        std::string problem;
        if (auto entry = entryOf((*array)[i], problem)) {
            entries.push_back(std::move(*entry));
        } else if (problems) {
            // The index counts from zero: a second entry without the key gives "entry 1 has no
            // Entitlements".
            problems->push_back("entry " + std::to_string(i) + " " + problem);
        }
    }
    return entries;
}

Dictionary entitlementsFor(const std::vector<EntitlementEntry> &entries, const Credentials &credentials) {
    Dictionary merged;
    for (const EntitlementEntry &entry : entries) {
        if (!entry.appliesTo(credentials)) {
            continue;
        }
        for (const auto &[key, value] : entry.entitlements) {
            // A later entry wins: if entry 0 gives a key true and entry 1 gives it false, the
            // result is false. Values are replaced whole, not merged inside.
            merged.insert_or_assign(key, value);
        }
    }
    return merged;
}

std::vector<EntitlementEntry> readEntitlementsFile(uint32_t ownUid) {
    const std::string path = resolvePath(kEntitlementsPath);
    RegularFileRead read = readRegularFile(path, kMaxEntitlementsFileSize);
    if (read.status == RegularFileRead::Status::Missing) {
        entitlementsLog().info("[ipc] no entitlements file at %s", path);
        return {};
    }
    if (read.status != RegularFileRead::Status::Ok) {
        entitlementsLog().error("[ipc] entitlements file %s not read (%s); no caller is entitled", path, read.error);
        return {};
    }
    // This comes before parsing, so a refused file adds no entry.
    if (const auto reason = untrustedFileReason(read, ownUid)) {
        entitlementsLog().error("[ipc] entitlements file %s %s; read as empty", path, *reason);
        return {};
    }
    std::string error;
    std::vector<std::string> problems;
    auto entries = parseEntitlements(read.bytes, &error, &problems);
    if (!entries) {
        entitlementsLog().error("[ipc] entitlements file %s: %s; read as empty", path, error);
        return {};
    }
    for (const std::string &problem : problems) {
        entitlementsLog().error("[ipc] entitlements file %s: %s; left out", path, problem);
    }
    return std::move(*entries);
}

} // namespace platform::ipc

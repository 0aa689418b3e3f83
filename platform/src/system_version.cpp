/*
 * Finds one string that identifies the installed system build. The property list is asked first,
 * and only when it holds no string build entry is the os-release text read, under a size cap. That
 * text is then scanned line by line, once for each key in order of preference, and the value found
 * has its shell quoting removed. If neither source has an answer the result is nullopt.
 */
#include "platform/system_version.h"

#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/regular_file.h"

namespace platform {
namespace {

constexpr uint64_t kMaxOsReleaseBytes = 64 * 1024;

// A shell-style value: double quotes with backslash escapes, single quotes taken as they are.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    // A lone or unmatched quote fails both tests, so such a value is returned unchanged.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            // The escaped character is taken as it is: a\"b gives a"b. A backslash in last place
            // has nothing to escape and is kept.
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

} // namespace

std::optional<std::string> osReleaseField(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and the last line would be read for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The '=' must follow the key at once, so the key VERSION does not match VERSION_ID=12.
        // The strict size test keeps line[key.size()] in range.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return unquoted(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> systemBuildVersion() {
    const Dictionary version = plist::readDictionary(resolvePath("/etc/system-version.plist"));
    auto build = version.find("SystemBuildVersion");
    if (build != version.end() && build->second.isString()) {
        return *build->second.string();
    }
    const RegularFileRead osRelease = readRegularFile(resolvePath("/etc/os-release"), kMaxOsReleaseBytes);
    if (osRelease.status != RegularFileRead::Status::Ok) {
        return std::nullopt;
    }
    for (const char *key : {"BUILD_ID", "VERSION_ID"}) {
        if (auto value = osReleaseField(osRelease.bytes, key)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace platform

/*
 * Reads facts about the host from system files and calls: boot time, system version, time zone, a
 * file's creation time and a file system's size. The text sources pass through resolvePath and
 * readText to parsers that see only a string, while birthTime and fileSystemStatistics use the
 * caller's path as given. A source that can't be read or parsed gives an empty result, except that
 * the time zone falls back through several sources to "UTC". Nothing is cached, so each call reads
 * its source again.
 */
#include "platform/host_system.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/regular_file.h"

namespace platform::host {
namespace {

constexpr double kReferenceDateUnix = 978307200.0; // 2001-01-01T00:00:00Z

// Small text files only: the sources here are a few kilobytes at most.
constexpr size_t kMaxText = 1 << 20;

// Folds missing, unreadable and too large into one empty result, so callers can't tell them apart.
std::optional<std::string> readText(const std::string &path) {
    RegularFileRead read = readRegularFile(path, kMaxText);
    return read.status == RegularFileRead::Status::Ok ? std::optional<std::string>(std::move(read.bytes))
                                                      : std::nullopt;
}

// The result is a view into the caller's text and must not outlive it; blank text gives an empty
// view.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A shell word: quotes removed, backslash escapes undone outside single quotes. None when a quote
// is left open or an unquoted blank splits the word.
std::optional<std::string> unquote(std::string_view word) {
    // Neighbouring quoted and bare pieces join into one word: "a b"'c'd gives a bcd.
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // Tested before the backslash, because inside single quotes a backslash is an ordinary
        // character.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (c == '\\') {
            // Steps onto the escaped character, so an escaped quote or blank is taken literally; a
            // backslash at the very end has nothing to escape.
            if (++i >= word.size()) {
                return std::nullopt;
            }
            out += word[i];
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                out += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ' ' || c == '\t') {
            return std::nullopt;
        } else {
            out += c;
        }
    }
    return quote ? std::nullopt : std::optional<std::string>(out);
}

// The 9 is the length of "zoneinfo/", so /usr/share/zoneinfo/Europe/Paris gives Europe/Paris.
// Without that directory the result is empty.
std::string zoneAfterZoneinfo(const std::string &path) {
    const size_t at = path.rfind("zoneinfo/");
    return at == std::string::npos ? std::string() : path.substr(at + 9);
}

} // namespace

// The first "btime " line decides: if its number is malformed or negative the result is empty, and
// later lines are not tried.
std::optional<int64_t> parseBootTime(std::string_view procStat) {
    while (!procStat.empty()) {
        const size_t end = procStat.find('\n');
        std::string_view line = procStat.substr(0, end);
        // The last line may lack a newline. Adding 1 to npos would wrap to 0 and the loop would
        // read the same text forever.
        procStat = end == std::string_view::npos ? std::string_view() : procStat.substr(end + 1);
        if (line.rfind("btime ", 0) != 0) {
            continue;
        }
        line = trim(line.substr(6));
        int64_t seconds = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
        // from_chars stops at the first character that isn't a digit, so the pointer test is what
        // refuses "12x".
        if (line.empty() || ec != std::errc() || ptr != line.data() + line.size() || seconds < 0) {
            return std::nullopt;
        }
        return seconds;
    }
    return std::nullopt;
}

std::optional<BootTime> bootTime() {
    auto text = readText(resolvePath("/proc/stat"));
    auto seconds = text ? parseBootTime(*text) : std::nullopt;
    return seconds ? std::optional<BootTime>(BootTime{*seconds, 0}) : std::nullopt;
}

// Lines that don't parse are skipped rather than failing the whole text, and a repeated key keeps
// its last readable value.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == 0 || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        if (!std::all_of(key.begin(), key.end(), isKeyCharacter)) {
            continue;
        }
        // The split was at the first equals sign, so the value may contain more of them.
        if (auto value = unquote(line.substr(equals + 1))) {
            out[std::string(key)] = std::move(*value);
        }
    }
    return out;
}

// The second path is tried only when the first can't be read, not when it lacks a field. Absent
// fields leave their keys out of the dictionary.
Dictionary systemVersionDictionary() {
    auto text = readText(resolvePath("/etc/os-release"));
    if (!text) {
        text = readText(resolvePath("/usr/lib/os-release"));
    }
    Dictionary out;
    if (!text) {
        return out;
    }
    const auto fields = parseOSRelease(*text);
    const std::pair<const char *, const char *> keys[] = {{"VERSION_ID", kProductVersionKey},
                                                          {"VERSION", kMarketingVersionKey}};
    for (const auto &[field, key] : keys) {
        if (auto it = fields.find(field); it != fields.end()) {
            out[key] = it->second;
        }
    }
    return out;
}

std::optional<std::string> currentDeviceSystemVersion() {
    const Dictionary version = systemVersionDictionary();
    auto it = version.find(kProductVersionKey);
    return it != version.end() && it->second.isString() ? std::optional<std::string>(*it->second.string())
                                                        : std::nullopt;
}

std::string localTimeZoneName() {
    if (const char *tz = std::getenv("TZ"); tz && *tz) {
        // A leading colon is dropped and a zoneinfo path is cut down:
        // ":/usr/share/zoneinfo/Asia/Tokyo" gives Asia/Tokyo, while "EST5EDT" stays as it is. A
        // lone ":" leaves nothing and falls through to the files.
        std::string zone = tz[0] == ':' ? tz + 1 : tz;
        const std::string named = zoneAfterZoneinfo(zone);
        zone = named.empty() ? zone : named;
        if (!zone.empty()) {
            return zone;
        }
    }
    if (auto text = readText(resolvePath("/etc/timezone"))) {
        const std::string_view first = trim(std::string_view(*text).substr(0, text->find('\n')));
        if (!first.empty()) {
            return std::string(first);
        }
    }
    char target[4096];
    const std::string link = resolvePath("/etc/localtime");
    // readlink adds no terminator, so the string is built from the returned length. When the path
    // is not a link the call fails and "UTC" is used.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
        const std::string zone = zoneAfterZoneinfo(std::string(target, static_cast<size_t>(n)));
        if (!zone.empty()) {
            return zone;
        }
    }
    return "UTC";
}

std::optional<Date> birthTime(const std::string &path) {
    struct statx st {};
    // statx can succeed on a file system that records no creation time, so the returned mask must
    // be checked too.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    // A creation time of 978307201 s and 500000000 ns becomes 1.5.
    return Date{static_cast<double>(st.stx_btime.tv_sec) - kReferenceDateUnix +
                static_cast<double>(st.stx_btime.tv_nsec) / 1e9};
}

std::optional<FileSystemStatistics> fileSystemStatistics(const std::string &path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // f_bavail counts the blocks open to unprivileged users, and both counts are in units of
    // f_frsize, so multiply by it to get bytes.
    return FileSystemStatistics{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail),
                                static_cast<uint64_t>(st.f_frsize)};
}

} // namespace platform::host

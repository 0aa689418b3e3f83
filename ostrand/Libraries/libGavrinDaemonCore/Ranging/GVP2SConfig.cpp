/*
 * Turns a preference setting into range-enable options applied over a caller's parameters. The
 * setting becomes a path, the path a size-limited read, the bytes a dictionary, and the dictionary
 * goes to the range-enable parser. A failure before the parser is logged, or is silent when
 * nothing is set, and leaves the parameters as they were; only the parser's rejection reaches the
 * caller as false.
 */
#include "GVP2SConfig.h"

#include <unistd.h>

#include "GVRangeEnableParameters.h"
#include "LumoLog.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/regular_file.h"

using lumo::generalLog;

namespace {

// Gives -1 for a character that is no hex digit, which the caller tests before combining digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Nothing for a malformed escape or an escaped NUL, which no path may hold.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2 and stops here, while "%41" has size 3 and goes
        // on.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        // Steps over the two digits so that decoded output is not decoded again: "%2541" becomes
        // "%41", not "A".
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::string> GVP2SConfigPathFromPreference(const std::string &value) {
    std::optional<std::string> path;
    constexpr std::string_view kScheme = "file://";
    constexpr std::string_view kLocalhost = "localhost";
    std::string_view text(value);
    if (text.substr(0, kScheme.size()) == kScheme) {
        text.remove_prefix(kScheme.size());
        if (text.substr(0, kLocalhost.size()) == kLocalhost) {
            text.remove_prefix(kLocalhost.size());
        }
        path = percentDecoded(text);
    } else {
        // A plain path is taken literally, so a percent sign in it stays a percent sign.
        path = value;
    }
    // The NUL search matters for the plain form, since the decoder has already refused an escaped
    // NUL.
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return platform::resolvePath(*path);
}

std::optional<platform::Dictionary> GVP2SConfigOptionsFromBytes(std::string_view bytes, std::string *error) {
    std::string why;
    std::optional<platform::Value> value = platform::plist::decode(bytes, &why);
    if (!value) {
        if (error) {
            *error = why;
        }
        return std::nullopt;
    }
    if (!value->isDictionary()) {
        if (error) {
            *error = std::string("its top level is of class ") + value->className() + ", not a dictionary";
        }
        return std::nullopt;
    }
    return *value->dictionary();
}

std::optional<platform::Dictionary> GVReadP2SConfigOptions() {
    auto suite = platform::Preferences::suite(kGVPreferencesSuite);
    if (!suite) {
        return std::nullopt;
    }
    const std::optional<std::string> setting = suite->stringValue(kGVP2SConfigPlistPathKey);
    if (!setting) {
        return std::nullopt;
    }
    const std::optional<std::string> path = GVP2SConfigPathFromPreference(*setting);
    if (!path) {
        generalLog().error("P2S option file: %s names no absolute path or file URL; using the defaults.", *setting);
        return std::nullopt;
    }
    const platform::RegularFileRead file = platform::readRegularFile(*path, kGVP2SConfigMaxFileSize);
    if (file.status != platform::RegularFileRead::Status::Ok) {
        generalLog().error("P2S option file %s unreadable: %s; using the defaults.", *path, file.error);
        return std::nullopt;
    }
    // Ownership is judged against the effective user, and before the bytes are decoded, so a
    // refused file never reaches the property-list decoder.
    if (const auto reason = platform::untrustedFileReason(file, static_cast<uint32_t>(::geteuid()))) {
        generalLog().error("P2S option file %s %s; using the defaults.", *path, *reason);
        return std::nullopt;
    }
    std::string why;
    std::optional<platform::Dictionary> options = GVP2SConfigOptionsFromBytes(file.bytes, &why);
    if (!options) {
        generalLog().error("P2S option file %s does not read as a dictionary: %s; using the defaults.", *path, why);
    }
    return options;
}

bool GVApplyP2SConfigOptions(lumo::RangeEnableParameters &params, const char *dictionaryLine,
                             platform::ErrorValue *error) {
    const std::optional<platform::Dictionary> options = GVReadP2SConfigOptions();
    // Having no options counts as success: the parameters and the error are left untouched.
    if (!options) {
        return true;
    }
    const std::string separator(44, '=');
    generalLog().notice("%s", separator);
    generalLog().notice(dictionaryLine, platform::Value(*options));
    generalLog().notice("%s", separator);
    // The parser stores as it goes, so on false the parameters may already hold the options
    // accepted before the rejected one.
    return GVParseRangeEnableParameters(&*options, params, error);
}

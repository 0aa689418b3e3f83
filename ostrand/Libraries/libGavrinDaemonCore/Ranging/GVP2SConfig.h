#pragma once
// The point-to-share option file: a property list of range-enable options named by the
// "P2SConfigPlistPath" preference, applied on top of the default point-to-share requests.

#include <optional>
#include <string>

#include "platform/value.h"

inline constexpr const char *kGVPreferencesSuite = "com.quenta.ostrand";
inline constexpr const char *kGVP2SConfigPlistPathKey = "P2SConfigPlistPath";
// Larger option files are refused unread.
inline constexpr uint64_t kGVP2SConfigMaxFileSize = 1u << 20;

// The path a preference value names: a file URL ("file:///x", percent escapes decoded) or an
// absolute path, resolved under the state root. Nothing for anything else.
std::optional<std::string> GVP2SConfigPathFromPreference(const std::string &value);

// The option file's bytes as an option dictionary; nothing, with the reason, when they hold no
// property list or another kind.
std::optional<platform::Dictionary> GVP2SConfigOptionsFromBytes(std::string_view bytes, std::string *error);

// The option dictionary of the file the preference names, or nothing when the preference is
// unset or the file does not read as a dictionary. The file is trusted only when it is a regular
// file owned by root or this process's user and writable by neither group nor others; anything
// else is logged and read as no file, so the defaults stand.
std::optional<platform::Dictionary> GVReadP2SConfigOptions();

namespace lumo {
struct RangeEnableParameters;
}

// Reads the option file and, when it gives a dictionary, logs it between two lines of 44 "="
// with `dictionaryLine` (one "%@" for the dictionary) and parses it into `params`. True when
// there is no file or the parse succeeded; false with the parser's error otherwise.
bool GVApplyP2SConfigOptions(lumo::RangeEnableParameters &params, const char *dictionaryLine,
                             platform::ErrorValue *error);

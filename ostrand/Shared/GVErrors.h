// The daemon's error domain: every error a client receives is made here, with the code's
// built-in texts under the localized keys and the caller's entries over them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/value.h"

inline constexpr const char *kGVErrorDomain = "com.quenta.Gavrin.ErrorDomain";
// The platform's standard user-info keys, under the names the daemon's code uses.
inline constexpr const char *kGVLocalizedDescriptionKey = platform::kLocalizedDescriptionKey;
// GVCreateError fills the reason and the suggestion only for code 100; with other codes they are
// present only if the caller passes them.
inline constexpr const char *kGVLocalizedFailureReasonKey = platform::kLocalizedFailureReasonKey;
inline constexpr const char *kGVLocalizedRecoverySuggestionKey = platform::kLocalizedRecoverySuggestionKey;

// Codes without a case, such as 105 and 107 in the gaps, get the default text, so the result is
// never null. The texts are string literals: they live as long as the process and must not be
// freed.
inline const char *GVErrorDescription(int64_t code) {
    switch (code) {
    case 100:
        return "Unsupported ranging configuration.";
    case 101:
        return "Failed to place service request.";
    case 102:
        return "Failed to initiate a ranging session.";
    case 103:
        return "Failed to stop a ranging session.";
    case 104:
        return "Failed to set Lumo config.";
    case 106:
        return "Invalid peer information.";
    case 108:
        return "Invalid ticket id.";
    case 109:
        return "Lumo Provider not ready.";
    case 110:
        return "Timeout.";
    case 111:
        return "Unexpected service state.";
    case 112:
        return "Not user triggered request.";
    case 113:
        return "Client has no registered request.";
    case 200:
        return "Failed to start estimating gavrin to peer.";
    case 201:
        return "Failed to stop estimating gavrin to peer.";
    case 202:
        return "Failed to consume RSSI sample.";
    case 999:
        return "Internal Error";
    case 2000:
        return "Unsupported global parameters combination.";
    default:
        return "Undefined Error";
    }
}

// The code picks the built-in texts but is itself stored unchanged, even when it is not in the
// list. For example, code 110 with a caller's description of "No reply" gives an error that still
// has code 110 but reads "No reply" instead of "Timeout."
inline platform::ErrorValue GVCreateError(int64_t code, const std::optional<platform::Dictionary> &userInfo = {}) {
    platform::Dictionary info;
    info[kGVLocalizedDescriptionKey] = platform::Value(std::string(GVErrorDescription(code)));
    if (code == 100) {
        info[kGVLocalizedFailureReasonKey] =
            platform::Value(std::string("Missing parameters or invalid values provided."));
        info[kGVLocalizedRecoverySuggestionKey] =
            platform::Value(std::string("Make sure that the values provided are supported in this version."));
    }
    // This loop has to stay after the built-in entries, because the later assignment to a key
    // wins. Without caller entries the built-in ones remain as they are.
    if (userInfo) {
        for (const auto &[key, value] : *userInfo) {
            info[key] = value;
        }
    }
    // The dictionary becomes const here, so every entry must be in place before this line.
    return platform::ErrorValue{kGVErrorDomain, code, std::make_shared<const platform::Dictionary>(std::move(info))};
}

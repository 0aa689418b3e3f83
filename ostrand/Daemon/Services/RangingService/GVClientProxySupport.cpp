/*
 * Reads a client's name and pid out of its information dictionary and builds errors carrying their
 * own texts. The readers fall back to a neutral value, so log lines can be formatted before the
 * client has sent any information.
 */
#include "GVClientProxySupport.h"

std::string GVClientProcessName(const std::optional<platform::Dictionary> &clientInfo) {
    if (clientInfo) {
        // An entry of another type is treated like a missing one, so the caller gets an empty name
        // in both cases.
        const auto it = clientInfo->find(GVProcessNameKey);
        if (it != clientInfo->end() && it->second.string()) {
            return *it->second.string();
        }
    }
    return "";
}

int32_t GVClientProcessIdentifier(const std::optional<platform::Dictionary> &clientInfo) {
    if (clientInfo) {
        const auto it = clientInfo->find(GVProcessIdentifierKey);
        if (it != clientInfo->end()) {
            return it->second.int32Value().value_or(0);
        }
    }
    return 0;
}

platform::ErrorValue GVProxyError(int64_t code, const std::string &description,
                                  const std::optional<std::string> &failureReason,
                                  const std::optional<std::string> &recoverySuggestion) {
    platform::Dictionary info{{kGVLocalizedDescriptionKey, platform::Value(description)}};
    // The optional texts add their key just when given; an absent text leaves no empty entry in
    // the dictionary.
    if (failureReason) {
        info[kGVLocalizedFailureReasonKey] = platform::Value(*failureReason);
    }
    if (recoverySuggestion) {
        info[kGVLocalizedRecoverySuggestionKey] = platform::Value(*recoverySuggestion);
    }
    return GVCreateError(code, info);
}

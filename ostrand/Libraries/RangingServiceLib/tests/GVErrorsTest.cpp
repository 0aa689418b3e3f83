/*
 * Pins down the errors GVCreateError builds: the description each code gets, the fallback for
 * codes without one, and how entries from the caller mix with the built-in ones. Both tests read
 * the user info through one helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "GVErrors.h"

namespace {

std::string text(const platform::ErrorValue &error, const char *key) {
    auto it = error.userInfo->find(key);
    return it == error.userInfo->end() ? "<none>" : *it->second.string();
}

TEST(GVCreateError, BuiltInTextsPerCode) {
    // The last six rows expect the fallback: gaps such as 105 and 107, neighbours of known codes
    // such as 1000 and 2001, zero and a negative code.
    const std::pair<int64_t, const char *> cases[] = {
        {101, "Failed to place service request."},
        {102, "Failed to initiate a ranging session."},
        {103, "Failed to stop a ranging session."},
        {104, "Failed to set Lumo config."},
        {106, "Invalid peer information."},
        {108, "Invalid ticket id."},
        {109, "Lumo Provider not ready."},
        {110, "Timeout."},
        {111, "Unexpected service state."},
        {112, "Not user triggered request."},
        {113, "Client has no registered request."},
        {200, "Failed to start estimating gavrin to peer."},
        {201, "Failed to stop estimating gavrin to peer."},
        {202, "Failed to consume RSSI sample."},
        {999, "Internal Error"},
        {2000, "Unsupported global parameters combination."},
        {105, "Undefined Error"},
        {107, "Undefined Error"},
        {1000, "Undefined Error"},
        {2001, "Undefined Error"},
        {0, "Undefined Error"},
        {-3, "Undefined Error"},
    };
    for (const auto &[code, description] : cases) {
        const platform::ErrorValue error = GVCreateError(code);
        EXPECT_EQ(error.domain, "com.quenta.Gavrin.ErrorDomain");
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.userInfo->size(), 1u) << code;
        EXPECT_EQ(text(error, kGVLocalizedDescriptionKey), description);
    }
    // Kept out of the loop because code 100 carries three entries, which the loop's size check of
    // 1 would reject.
    const platform::ErrorValue unsupported = GVCreateError(100);
    EXPECT_EQ(unsupported.userInfo->size(), 3u);
    EXPECT_EQ(text(unsupported, kGVLocalizedFailureReasonKey), "Missing parameters or invalid values provided.");
}

TEST(GVCreateError, CallerEntriesWinAndAreKept) {
    platform::Dictionary info;
    info[kGVLocalizedDescriptionKey] = platform::Value("Bad channel.");
    info["Extra"] = platform::Value(7);
    // The caller's description replaces the built-in one, while the recovery suggestion, which the
    // caller left out, is still filled in.
    const platform::ErrorValue error = GVCreateError(100, info);
    EXPECT_EQ(text(error, kGVLocalizedDescriptionKey), "Bad channel.");
    EXPECT_EQ(text(error, kGVLocalizedRecoverySuggestionKey),
              "Make sure that the values provided are supported in this version.");
    EXPECT_EQ(error.userInfo->at("Extra").int64Value(), 7);
}

} // namespace

// The vocabulary of version-0 responses that every part of the daemon uses: keys, status codes,
// templates and builders, and the daemon's error domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value.h"

namespace harrowd {

inline constexpr const char *kStatusKey = "Status";
inline constexpr const char *kErrorKey = "Error";
inline constexpr const char *kOutputKey = "Output";
inline constexpr const char *kDataKey = "Data";

enum WLStatus : uint32_t {
    kStatusSuccess = 0,
    kStatusRefused = 4,    // not a dictionary, command not a string or not recognised, a query refused
    kStatusNoResponse = 6, // kNoResponseError
    kStatusCommandFailed = 7,
    kStatusLogDirectory = 43, // a log directory is missing or is a file
    kStatusNoCrashReport = 45,
};

inline constexpr const char *kNoResponseError = "Failed to get a response from the device.";

// Errors of the daemon; the only code is kStatusCommandFailed, with the failure text as the
// localized description.
inline constexpr const char *kWLErrorDomain = "WLErrorDomain";
platform::ErrorValue makeWLError(int64_t code, const std::string &description);

// A status as responses carry it (an unsigned 32-bit number).
platform::Value statusValue(uint32_t status);

// {"Status": 4, "Error": "", "Output": ""}, new for each use.
platform::Dictionary defaultFailure();
// {"Status": 0, "Error": "", "Output": "Success", "Data": ""}.
platform::Dictionary successTemplate();

// {"Status": 0, "Error": "", "Output": ""}.
platform::Dictionary createEmptyResponse();
// "Status", "Error" and "Output" always (an absent text is empty), "Data" only when given.
platform::Dictionary createResponse(uint32_t status, const std::optional<std::string> &error,
                                    const std::optional<std::string> &output,
                                    const std::optional<platform::Value> &data);

} // namespace harrowd

/*
 * Builds the dictionaries, status numbers and error values that responses are made of. The
 * builders return a fresh dictionary by value, so a caller may alter its copy freely, and statuses
 * pass through statusValue to keep one number width.
 */
#include "WLMessages.h"

#include <memory>

namespace harrowd {

platform::ErrorValue makeWLError(int64_t code, const std::string &description) {
    return platform::ErrorValue{kWLErrorDomain, code,
                                std::make_shared<const platform::Dictionary>(platform::Dictionary{
                                    {platform::kLocalizedDescriptionKey, platform::Value(description)}})};
}

// Fixes the width at 4 bytes, so the number's type doesn't depend on how it was built.
platform::Value statusValue(uint32_t status) { return platform::Value(status).withNumberWidth(4); }

platform::Dictionary defaultFailure() {
    return {{kStatusKey, statusValue(kStatusRefused)}, {kErrorKey, ""}, {kOutputKey, ""}};
}

platform::Dictionary successTemplate() {
    return {{kStatusKey, statusValue(kStatusSuccess)}, {kErrorKey, ""}, {kOutputKey, "Success"}, {kDataKey, ""}};
}

platform::Dictionary createEmptyResponse() { return createResponse(kStatusSuccess, std::nullopt, std::nullopt, {}); }

platform::Dictionary createResponse(uint32_t status, const std::optional<std::string> &error,
                                    const std::optional<std::string> &output,
                                    const std::optional<platform::Value> &data) {
    platform::Dictionary response{
        {kStatusKey, statusValue(status)}, {kErrorKey, error.value_or("")}, {kOutputKey, output.value_or("")}};
    // An absent value leaves the key out altogether, unlike successTemplate, which carries an
    // empty "Data" text.
    if (data) {
        response.emplace(kDataKey, *data);
    }
    return response;
}

} // namespace harrowd

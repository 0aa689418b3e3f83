// The diagnostics support framework's date formatters, chosen by type. Type 0 writes RFC 3339 in
// the local time zone with its offset, in whole seconds ("2024-03-01T12:00:00+00:00" under
// TZ=UTC). The project has this one formatter.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

namespace platform::diagnostics {

class DateFormatter {
public:
    // Null for a type the framework does not have.
    static std::shared_ptr<const DateFormatter> formatterWithType(int type);

    // No text for a date that is not finite, or whose local year is outside 1 to 9999.
    std::optional<std::string> stringFromDate(const Date &date) const;
    // No text for a value that is not a date.
    std::optional<std::string> stringFromValue(const Value &value) const;
};

} // namespace platform::diagnostics

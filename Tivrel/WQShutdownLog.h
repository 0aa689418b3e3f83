// The battery's shutdown records from the power-log service, each turned into a report record
// with the extension's key names, a formatted time stamp and two sample arrays.
#pragma once

#include <functional>
#include <optional>

#include "platform/value.h"

class WQShutdownLog {
public:
    // Applied to each record before it is appended; gives what to append.
    using Formatter = std::function<platform::Value(platform::Dictionary record)>;

    // Appends one object per answered entry that has a usable time stamp, in answer order.
    void addShutdownLogToArray(platform::Array &array, const Formatter &formatter);
    // The record of one answered entry; nothing for an entry that is no dictionary or has no
    // time stamp that formats.
    std::optional<platform::Dictionary> processedBatteryShutdownDataEntry(const std::optional<platform::Value> &entry);

    static platform::Value nullableBoolNumberWithNumber(const std::optional<platform::Value> &value);
    static platform::Value nullableIntegerNumberWithNumber(const std::optional<platform::Value> &value);
    static bool isValidNumber(const std::optional<platform::Value> &value);
};

/*
 * Asks the power-log service for the battery's shutdown data and turns each entry into a record
 * under the report's own key names. The query's answer is checked first, then each entry is
 * converted, passed through the caller's formatter and appended. An entry without a usable time
 * stamp is skipped, while a missing reading becomes null, so finished records all have the same
 * keys.
 */
#include "WQShutdownLog.h"

#include <string>

#include "ComponentBatteryInternalBase.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/date_formatter.h"
#include "platform/powerlog_queries.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Record keys and the entry keys their numbers come from.
const struct {
    const char *key, *entryKey;
} kNumbers[] = {
    {"previousUIPercent", "UISOC"},
    {"temperature", "Temperature"},
    {"presentDepthOfDischarge", "PresentDOD"},
    {"lifeTimeMaxRa08", "MaximumRa0-8"},
    {"nominalChargeCapacity", "NominalChargeCapacity"},
    {"previousNominalChargeCapacity", "NominalChargeCapacityPrevious"},
    {"fullChargeCapacity", "FullChargeCapacity"},
    {"previousFullChargeCapacity", "FullChargeCapacityPrevious"},
    {"remainingCapacity", "RemainingCapacity"},
    {"previousRemainingCapacity", "RemainingCapacityPrevious"},
    {"cycleCount", "CycleCount"},
    {"lifetimeMaxDischargeCurrent", "MaximumDischargeCurrent"},
    {"lifetimeTimeAbove95Percent", "TimeAbove95Perc"},
    {"voltage", "Voltage"},
    {"previousVoltage", "VoltagePrevious"},
    {"current", "AverageCurrent"},
    {"previousCurrent", "AverageCurrentPrevious"},
    {"lifetimeCyclesSincePreviousQmax", "CycleCountLastQmax"},
    {"resistanceScaleValue", "ResScale"},
    {"steadyStateResistance", "RSS"},
};

// Copies the value out, so the result does not depend on the entry's lifetime. A key that holds
// the null value still counts as present.
std::optional<Value> entryValue(const Value &entry, const std::string &key) {
    const Value *v = entry.find(key);
    return v ? std::optional<Value>(*v) : std::nullopt;
}

// The entry's "<prefix><first>" to "<prefix><last>", each a number or null.
Array samples(const Value &entry, const char *prefix, int first, int last) {
    Array out;
    // Both ends are included, and a missing sample keeps its place as null. For "RaTable_" 1 to 15
    // the array has 15 elements, with "RaTable_1" at index 0.
    for (int i = first; i <= last; ++i) {
        out.push_back(numberOrNull(entryValue(entry, prefix + std::to_string(i))));
    }
    return out;
}

} // namespace

void WQShutdownLog::addShutdownLogToArray(Array &array, const Formatter &formatter) {
    auto answer = platform::powerlog::queries()->registeredQuery(ComponentBatteryInternalBase::kPowerLogClient,
                                                                 "BatteryQueryForShutdownData", {});
    if (!answer) {
        tivrel::diagnosticsLog().error("[ERROR] BatteryQueryForShutdownData returned nil");
        return;
    }
    tivrel::diagnosticsLog().notice("BatteryQueryForShutdownData: %@", Value(*answer));
    auto list = answer->find("BatteryShutdownData");
    // A missing key and a value of another kind are treated alike: the caller's array stays as it
    // was.
    if (list == answer->end() || !list->second.isArray()) {
        tivrel::diagnosticsLog().notice("BatteryShutdownData is empty");
        return;
    }
    for (const Value &entry : *list->second.array()) {
        // The formatter sees finished records only, so the array can grow by fewer elements than
        // there were entries.
        if (auto record = processedBatteryShutdownDataEntry(entry)) {
            array.push_back(formatter(std::move(*record)));
        }
    }
}

std::optional<Dictionary> WQShutdownLog::processedBatteryShutdownDataEntry(const std::optional<Value> &entry) {
    // A stamp that is found also proves that the entry holds a value, which the dereferences below
    // rely on.
    const Value *stamp = entry ? entry->find("BatteryShutdownTimestamp") : nullptr;
    if (!stamp) {
        return std::nullopt;
    }
    auto text = platform::diagnostics::DateFormatter::formatterWithType(0)->stringFromValue(*stamp);
    if (!text) {
        return std::nullopt;
    }
    Dictionary record{{"timestamp", Value(*text)}};
    for (const auto &n : kNumbers) {
        // The value is taken over whatever its kind; only a missing one is replaced, by null.
        record[n.key] = numberOrNull(entryValue(*entry, n.entryKey));
    }
    record["rawRaData"] = samples(*entry, "RaTable_", 1, 15);
    record["averageCurrentSamples"] = samples(*entry, "DLOG_", 0, 19);
    // Unlike the readings above, this one is checked and converted: a nonzero number gives true,
    // zero gives false, and text or a missing value gives null.
    record["upoReboot"] = nullableBoolNumberWithNumber(entryValue(*entry, "UpoReboot"));
    return record;
}

Value WQShutdownLog::nullableBoolNumberWithNumber(const std::optional<Value> &value) {
    // The number check has to come first, because the conversion's optional result is dereferenced
    // without another test.
    return isValidNumber(value) ? Value(*value->boolValue()) : Value();
}

Value WQShutdownLog::nullableIntegerNumberWithNumber(const std::optional<Value> &value) {
    return isValidNumber(value) ? Value(*value->int64Value()) : Value();
}

bool WQShutdownLog::isValidNumber(const std::optional<Value> &value) { return value && value->isNumber(); }

// The internal battery's power-log, power-source and mitigation builders.
#include "ComponentBatteryInternalBase.h"
#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/date_formatter.h"
#include "platform/json.h"
#include "platform/notify.h"
#include "platform/power_management.h"
#include "platform/powerlog_queries.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr const char *kMitigationStateNotification = "com.quenta.thermalmonitor.mitigationState";

// The named power-log query's answer, logged; nothing (logged) when it answers nothing.
std::optional<Dictionary> ask(const std::string &query) {
    auto answer =
        platform::powerlog::queries()->registeredQuery(ComponentBatteryInternalBase::kPowerLogClient, query, {});
    if (!answer) {
        tivrel::diagnosticsLog().error("[ERROR] %s returned nil", query);
        return std::nullopt;
    }
    tivrel::diagnosticsLog().notice("%s: %@", query, Value(*answer));
    return answer;
}

// Copies out one entry, or nothing when the key is missing. An entry holding the null value still
// counts as found, so callers that need a type must test it.
std::optional<Value> entry(const Dictionary &answer, const std::string &key) {
    auto it = answer.find(key);
    return it == answer.end() ? std::nullopt : std::optional<Value>(it->second);
}

} // namespace

std::optional<Dictionary> ComponentBatteryInternalBase::generateMaxMinAvgCapacity() {
    auto answer = ask("BatteryQueryForCapacity");
    if (!answer) {
        return std::nullopt;
    }
    Dictionary out;
    for (const char *key : {"fullChargeCapacityMax", "fullChargeCapacityMin", "fullChargeCapacityAvg"}) {
        out[key] = integerNumberWithNumber(entry(*answer, key));
    }
    return out;
}

// Answer keys start with a capital and reported keys with a small letter, so TemperatureMax
// becomes temperatureMax; mixing the two spellings makes the lookup miss.
std::optional<Dictionary> ComponentBatteryInternalBase::generateTempuratureData() {
    auto answer = ask("BatteryQueryForTemperature");
    if (!answer) {
        return std::nullopt;
    }
    return Dictionary{{"temperatureMax", numberOrNull(entry(*answer, "TemperatureMax"))},
                      {"temperatureMin", numberOrNull(entry(*answer, "TemperatureMin"))},
                      {"temperatureAvg", numberOrNull(entry(*answer, "TemperatureAvg"))}};
}

// Gives nothing only when the query itself fails. A state or metrics entry that is missing or not
// an array becomes null on its own, without affecting the other.
std::optional<Dictionary> ComponentBatteryInternalBase::generateUPOStepper() {
    auto answer = ask("BatteryQueryForUPOStepper");
    if (!answer) {
        return std::nullopt;
    }
    auto state = entry(*answer, "State");
    if (!state || !state->isArray()) {
        tivrel::diagnosticsLog().error(
            "[ERROR] BatteryQueryForUPOStepper returned nil or unexpected class for state array");
        // Assigning a null value also fills an empty optional, which the unchecked *state in the
        // return depends on.
        state = Value();
    }
    auto metrics = entry(*answer, "Metrics");
    if (!metrics || !metrics->isArray()) {
        tivrel::diagnosticsLog().error(
            "[ERROR] BatteryQueryForUPOStepper returned nil or unexpected class for metrics array");
        metrics = Value();
    }
    // The list is edited inside metrics itself, so the return picks up the rewritten stamps. After
    // the null fallback above there is no list to walk.
    if (Array *elements = metrics->array()) {
        const auto formatter = platform::diagnostics::DateFormatter::formatterWithType(0);
        for (Value &element : *elements) {
            Dictionary *metric = element.dictionary();
            auto stamp = metric ? metric->find("BatteryShutdownTimestamp") : Dictionary::iterator();
            // metric has to be tested first: for an element that is not a dictionary, stamp is a
            // default iterator and there is no end() to compare with.
            if (metric && stamp != metric->end()) {
                // A time stamp that does not format is left out rather than passed on raw.
                auto text = formatter->stringFromValue(stamp->second);
                setAttribute(*metric, "BatteryShutdownTimestamp", text ? std::optional<Value>(*text) : std::nullopt);
            }
        }
    }
    return Dictionary{{"upoStepper", Dictionary{{"state", *state}, {"metrics", *metrics}}}};
}

std::optional<Dictionary> ComponentBatteryInternalBase::generateBatteryConfig() {
    auto answer = ask("BatteryQueryForConfig");
    if (!answer) {
        return std::nullopt;
    }
    Value config;
    auto list = entry(*answer, "BatteryConfig");
    const Array *configs = list ? list->array() : nullptr;
    // Only the last element is reported: of three configurations the first two are ignored. A
    // missing or empty list, or a last element that is not a dictionary, leaves config null.
    // Emptiness is tested first because back() needs an element.
    if (configs && !configs->empty() && configs->back().isDictionary()) {
        Value encoded(_encodeDataInDictionary(*configs->back().dictionary()));
        // The check is made on the encoded result. When it fails the whole configuration stays
        // null, yet batteryConfigDataReady is still reported.
        if (platform::json::isJSONRepresentable(encoded)) {
            config = std::move(encoded);
        } else {
            tivrel::diagnosticsLog().error("Battery config is still not serializable, omitting.");
        }
    } else {
        tivrel::diagnosticsLog().error(
            "[ERROR] BatteryQueryForConfig returned nil, unexpected class, or zero count for config array");
    }
    return Dictionary{{"batteryConfigDataReady", numberOrNull(entry(*answer, "dataReady"))},
                      {"batteryConfig", std::move(config)}};
}

std::optional<Dictionary> ComponentBatteryInternalBase::generatePowerSourceData() {
    static const struct {
        const char *key, *entryKey;
    } kKeys[] = {{"serviceBatteryWarning", "Battery Service State"},
                 {"serviceBatteryFlags", "Battery Service Flags"},
                 {"maximumCapacityPercent", "Maximum Capacity Percent"}};
    auto sources = platform::power::powerManagement()->copyPowerSources(platform::power::kPowerSourceInternal);
    // Points into sources, which has to stay alive and unchanged until the loop below is done.
    const Value *first = sources && !sources->empty() ? &sources->front() : nullptr;
    if (!first) {
        tivrel::diagnosticsLog().fault("Power-source query failed, cannot gather power source information in "
                                       "ComponentBatteryInternalBase");
    }
    Dictionary out;
    for (const auto &k : kKeys) {
        const Value *value = first ? first->find(k.entryKey) : nullptr;
        // -1 marks a value that could not be read, including all three when there is no source. A
        // source holding just Maximum Capacity Percent 87 gives -1, -1 and 87.
        out[k.key] = value ? *value : Value(-1);
    }
    return out;
}

// Always returns a dictionary. A state of 0 can be a real reading or either failure; only the
// fault log tells.
std::optional<Dictionary> ComponentBatteryInternalBase::generateMitigationState() {
    auto center = platform::notify::center();
    uint64_t state = 0;
    int token = 0;
    const platform::notify::Status registered = center->registerCheck(kMitigationStateNotification, token);
    if (registered != platform::notify::kStatusOK) {
        tivrel::diagnosticsLog().fault("notice_register_check failed in ComponentBatteryInternalBase: %d", registered);
    } else {
        const platform::notify::Status read = center->getState(token, state);
        if (read != platform::notify::kStatusOK) {
            tivrel::diagnosticsLog().fault("notice_get_state failed in ComponentBatteryInternalBase: %d", read);
            state = 0;
        }
        // Reached after a good and a failed read alike, so a registered token is given back; a
        // failed registration leaves none to cancel.
        center->cancel(token);
    }
    return Dictionary{{"perfMitigationState", Value(static_cast<unsigned long long>(state))}};
}

/*
 * Gathers the internal battery's attributes from registry nodes, device answers and asynchronous
 * power-management queries, and merges them into the caller's dictionary. The node readers share
 * one lookup that returns its own copy of the properties, and the values picked out of it are
 * pointers into that copy, so it has to stay in a local while they are used. Queries block the
 * calling thread, each up to fPowerQueryWait, and run only when the SMC service is found. The
 * serial number is kept for the whole process behind a mutex, so every reporter sees the same one.
 */
#include "ComponentBatteryInternalBase.h"

#include <mutex>

#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/fixture.h"
#include "platform/json.h"
#include "platform/power_management.h"
#include "platform/registry.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
namespace registry = platform::registry;

namespace {

// Indexed by the type number passed to copyBatteryHeatMap, so the order ties each map to its key
// in the result.
const char *const kHeatMapNames[] = {"wired", "wireless", "discharging"};

// The battery serial number, read once per process. Reading the device fixtures again (tests)
// counts as a new device, so it is read again too.
struct SerialNumberOnce {
    // Guards both fields below; the fixture reset takes it too.
    std::mutex mutex;
    // Set even when no serial was found, so a failed read is remembered as well and is not tried
    // again until a reset.
    bool read = false;
    std::optional<std::string> serial;
};

// The static's initialisation runs once even with concurrent first calls, so a single reset is
// registered. The object is never deleted because that reset holds a raw pointer to it.
SerialNumberOnce &serialNumberOnce() {
    static auto *once = [] {
        auto *o = new SerialNumberOnce; // lives for the process
        platform::fixture::addReset([o] {
            std::lock_guard<std::mutex> lock(o->mutex);
            o->read = false;
            o->serial.reset();
        });
        return o;
    }();
    return *once;
}

// A member of properties the caller holds.
const Value *member(const std::optional<Dictionary> &&, const std::string &) = delete;
// The result points into the dictionary and is valid only as long as that is; the deleted overload
// above rejects a temporary at compile time. Null covers both an absent dictionary and an absent
// key.
const Value *member(const std::optional<Dictionary> &dictionary, const std::string &key) {
    if (!dictionary) {
        return nullptr;
    }
    auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
}

// Copies the value, so the result may outlive the dictionary the pointer leads into.
std::optional<Value> optional(const Value *value) { return value ? std::optional<Value>(*value) : std::nullopt; }

// One query's answer cell, shared by the waiter and the completion, so that a completion that
// comes after the wait writes into a cell that still exists, and nobody reads it.
struct QueryCell {
    platform::Semaphore done;
    std::mutex mutex;
    Dictionary answer;
};

// The answer is filled only when answered is true; the status is what the start call returned,
// whatever became of the completion.
struct QueryOutcome {
    bool answered = false;
    platform::power::Status status = 0;
    Dictionary answer;
};

// Turns a completion-based query into a blocking one. The completion owns the cell jointly with
// this function, so an answer after the timeout still has somewhere to go. The wait takes place
// whatever status the start call returned, and callers look at answered before status.
template <class Start> QueryOutcome waitForQuery(Start start, platform::Nanoseconds wait) {
    auto cell = std::make_shared<QueryCell>();
    QueryOutcome outcome;
    outcome.status = start(platform::ConcurrentExecutor::global(), [cell](const Dictionary &answer) {
        {
            std::lock_guard<std::mutex> lock(cell->mutex);
            cell->answer = answer;
        }
        // Signalled after the answer is stored and the lock released, so a woken waiter finds the
        // complete answer.
        cell->done.signal();
    });
    outcome.answered = cell->done.waitFor(wait);
    if (outcome.answered) {
        std::lock_guard<std::mutex> lock(cell->mutex);
        outcome.answer = cell->answer;
    }
    return outcome;
}

// A text's integer value: after leading blanks an optional sign and digits, saturating at the
// 64-bit limits; 0 when there are no digits.
int64_t leadingInteger(const std::string &text) {
    size_t i = text.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string::npos) {
        return 0;
    }
    const bool negative = text[i] == '-';
    // The comparison adds 1 when a sign is present, stepping over it; a second sign is no digit
    // and gives 0.
    i += text[i] == '-' || text[i] == '+';
    uint64_t magnitude = 0;
    // The negative side reaches one further, to 2^63, which is the magnitude of INT64_MIN.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tested before multiplying, so the product cannot overflow. For positive text at
        // 922337203685477580, a next digit 7 gives exactly INT64_MAX, while 8 exceeds the quotient
        // and saturates. Once at the limit, further digits leave it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Negated while still unsigned, because 2^63 has no positive int64_t; it becomes INT64_MIN.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

} // namespace

ComponentBatteryInternalBase::ComponentBatteryInternalBase(platform::Nanoseconds powerQueryWait)
    : fPowerQueryWait(powerQueryWait) {}

// Rests on the remembered serial, so presence does not change with later registry reads in the
// same process.
bool ComponentBatteryInternalBase::isPresent() { return isValidSerialNumber(serialNumber()); }

// Later steps overwrite equal keys from earlier ones, so the order of the calls decides which
// value wins.
void ComponentBatteryInternalBase::populateAttributes(Dictionary &attributes) {
    attributes["serialNumber"] = serialNumber();
    if (auto gasGauge = getGasGaugeData()) {
        for (auto &[key, value] : *gasGauge) {
            attributes[key] = value;
        }
    }
    addRawRaDataToDictionary(attributes);
    // With the default 10 s wait, one cycle-count query and three heat-map queries in sequence can
    // hold this call for about 40 s.
    if (hasSMC()) {
        addCycleCountHistoryToDictionary(attributes);
        addHeatMapToDictionary(attributes);
    } else {
        tivrel::diagnosticsLog().notice("SMC not found, skipping heat map and cycle count history.");
    }
    addInductiveChargingParametersToDictionary(attributes);
    attributes["isBatteryCharging"] = isBatteryCharging();
    attributes["currentBatteryLevel"] = batteryLevel();
    attributes["isExternalPowerConnected"] = isPowerConnected();
    attributes["upoCount"] = upoCount();
    attributes["fbsn"] = fbsn();
}

// The lock is held across the registry read, so concurrent first callers wait for one read instead
// of each doing their own.
Value ComponentBatteryInternalBase::serialNumber() {
    SerialNumberOnce &once = serialNumberOnce();
    std::lock_guard<std::mutex> lock(once.mutex);
    if (!once.read) {
        once.read = true;
        const auto properties = _powerSourceNodeProperties();
        // "Serial" takes precedence; the second key is used when the first is missing or is not a
        // string.
        for (const char *key : {"Serial", "BatterySerialNumber"}) {
            const Value *value = member(properties, key);
            if (value && value->isString()) {
                once.serial = *value->string();
                break;
            }
        }
    }
    return stringOrNull(once.serial ? std::optional<Value>(*once.serial) : std::nullopt);
}

Value ComponentBatteryInternalBase::batteryLevel() {
    auto level = deviceAnswer("BatteryCurrentCapacity");
    if (!level || !level->isNumber()) {
        return stringOrNull(std::nullopt);
    }
    // Reported as text: an integer level of 75 becomes "75", and a floating-point one uses its own
    // description.
    return stringOrNull(Value(level->isDouble() ? level->description() : std::to_string(*level->int64Value())));
}

Value ComponentBatteryInternalBase::isBatteryCharging() { return numberOrNull(deviceAnswer("BatteryIsCharging")); }

Value ComponentBatteryInternalBase::isPowerConnected() {
    return numberOrNull(deviceAnswer("ExternalPowerSourceConnected"));
}

Value ComponentBatteryInternalBase::upoCount() {
    // Held in a local because member() hands back a pointer into it; optional() then copies the
    // value out.
    const auto pmu = _pmuNodeProperties();
    return numberOrNull(optional(member(pmu, "BrakelPMUBootUPOCounter")));
}

Value ComponentBatteryInternalBase::fbsn() {
    const auto charger = _chargerNodeProperties();
    const Value *id = member(charger, "battery-factory-id");
    const Data *bytes = id ? id->data() : nullptr;
    if (!bytes) {
        return Value();
    }
    // The zero byte is required: 'A', '1', 0, 'x' gives "A1", while 'A', '1' alone gives null.
    // Bytes after the zero are not checked, and a leading zero gives an empty string.
    auto zero = std::find(bytes->begin(), bytes->end(), 0);
    if (zero == bytes->end() || std::any_of(bytes->begin(), zero, [](uint8_t b) { return b > 0x7F; })) {
        return Value();
    }
    return Value(std::string(bytes->begin(), zero));
}

// Gives nothing only when the node's properties could not be read; a node without these keys gives
// an empty dictionary.
std::optional<Dictionary> ComponentBatteryInternalBase::getGasGaugeData() {
    auto properties = _powerSourceNodeProperties();
    if (!properties) {
        return std::nullopt;
    }
    Dictionary gauge;
    // The nominal capacity sits at the node's top level, whereas the three capacities and counts
    // below are nested in "BatteryData".
    if (const Value *nominal = member(properties, "NominalChargeCapacity")) {
        gauge["nominalChargeCapacity"] = *nominal;
    }
    const Value *batteryData = member(properties, "BatteryData");
    if (const Dictionary *data = batteryData ? batteryData->dictionary() : nullptr) {
        static const struct {
            const char *from, *to;
        } kKeys[] = {
            {"MaxCapacity", "fullChargeCapacity"}, {"CycleCount", "cycleCount"}, {"DesignCapacity", "designCapacity"}};
        for (const auto &[key, value] : *data) {
            for (const auto &k : kKeys) {
                if (key == k.from) {
                    gauge[k.to] = value;
                }
            }
        }
    }
    return gauge;
}

bool ComponentBatteryInternalBase::hasSMC() {
    return registry::getMatchingService(registry::serviceMatching("QuentaSMC")) != nullptr;
}

// Both keys are written in every case, with empty text where the node, the nested entry or its
// byte data is absent.
void ComponentBatteryInternalBase::addRawRaDataToDictionary(Dictionary &dictionary) {
    std::string lifetime, ra;
    const auto powerSource = _powerSourceNodeProperties();
    const Value *batteryData = member(powerSource, "BatteryData");
    if (batteryData && batteryData->isDictionary()) {
        const Value *life = batteryData->find("LifetimeData");
        const Value *raw = life ? life->find("Raw") : nullptr;
        if (raw && raw->isData()) {
            lifetime = base64Text(*raw->data());
        }
        const Value *table = batteryData->find("RaTableRaw");
        if (table && table->isData()) {
            ra = base64Text(*table->data());
        }
    }
    dictionary["lifetimeDataRaw"] = lifetime;
    dictionary["rawRaData"] = ra;
}

// A timeout, an error status or a malformed answer leaves the key out; null is written only when
// the history was found but cannot be expressed as JSON.
void ComponentBatteryInternalBase::addCycleCountHistoryToDictionary(Dictionary &dictionary) {
    const QueryOutcome outcome = waitForQuery(
        [](const auto &queue, auto completion) {
            return platform::power::powerManagement()->copyCycleCountData(queue, std::move(completion));
        },
        fPowerQueryWait);
    if (!outcome.answered) {
        tivrel::diagnosticsLog().error("BrakelPM cycle count history query timed out");
        return;
    }
    if (outcome.status != 0) {
        tivrel::diagnosticsLog().error("Fetching cycle count data resulted in error: 0x%0x", outcome.status);
        return;
    }
    tivrel::diagnosticsLog().notice("Cycle count data: %@", Value(outcome.answer));
    auto history = outcome.answer.find("batteryCycleCountData");
    if (history == outcome.answer.end() || !history->second.isDictionary()) {
        tivrel::diagnosticsLog().error("Cycle count data not found or not in the right format: %@.",
                                       Value(outcome.answer));
        return;
    }
    // Encoding comes before the JSON test because JSON has no type for raw bytes; as base64 text
    // they can pass.
    Value encoded(_encodeDataInDictionary(*history->second.dictionary()));
    if (platform::json::isJSONRepresentable(encoded)) {
        dictionary["cycleCountHistory"] = std::move(encoded);
    } else {
        tivrel::diagnosticsLog().error("Could not serialize cycle count data: %@", Value(outcome.answer));
        dictionary["cycleCountHistory"] = Value();
    }
}

// The types are queried one after another, and a failure drops only its own map. "heatMap" is
// written even when no map was obtained, as an empty dictionary.
void ComponentBatteryInternalBase::addHeatMapToDictionary(Dictionary &dictionary) {
    Dictionary maps;
    for (int type = 0; type < 3; ++type) {
        const std::string name = kHeatMapNames[type];
        const QueryOutcome outcome = waitForQuery(
            [type](const auto &queue, auto completion) {
                return platform::power::powerManagement()->copyBatteryHeatMap(type, queue, std::move(completion));
            },
            fPowerQueryWait);
        if (!outcome.answered) {
            tivrel::diagnosticsLog().error("BrakelPM heat map query timed out for: %@", name);
            continue;
        }
        if (outcome.status != 0) {
            tivrel::diagnosticsLog().error("Fetching heat map resulted in error [%@]: 0x%0x", name, outcome.status);
            continue;
        }
        tivrel::diagnosticsLog().notice("Heat map data: %@", Value(outcome.answer));
        auto map = outcome.answer.find("batteryHeatMapData");
        if (map == outcome.answer.end() || !map->second.isDictionary()) {
            tivrel::diagnosticsLog().error("Heat map not found [%@].", name);
        } else if (platform::json::isJSONRepresentable(map->second)) {
            maps[name] = map->second;
        } else {
            tivrel::diagnosticsLog().error("Could not serialize heat map [%@]: %@", name, Value(outcome.answer));
        }
    }
    dictionary["heatMap"] = std::move(maps);
}

void ComponentBatteryInternalBase::addInductiveChargingParametersToDictionary(Dictionary &dictionary) {
    const auto powerSource = _powerSourceNodeProperties();
    if (const Value *parameters = member(powerSource, "InductiveChargingParameters")) {
        dictionary["inductiveChargingParameters"] = *parameters;
    }
}

// A missing value, one that is not a number and a real -1 all come out as -1, so callers cannot
// tell them apart.
Value ComponentBatteryInternalBase::integerNumberWithNumber(const std::optional<Value> &value) {
    if (!value || !value->isNumber()) {
        return Value(-1);
    }
    return Value(*value->int64Value());
}

// Splitting "1,-2,70000" at "," gives 1, -2 and 4464. Empty pieces count as 0, so empty text gives
// a single 0 and a trailing separator adds one. An empty separator leaves the text as one piece.
Array ComponentBatteryInternalBase::_stringToSInt16Array(const std::string &text, const std::string &separator) {
    Array out;
    size_t start = 0;
    for (;;) {
        const size_t end = separator.empty() ? std::string::npos : text.find(separator, start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Keeps the low 16 bits and reads them as signed: 40000 becomes -25536. Text that
        // saturated at INT64_MAX has all those bits set and becomes -1.
        const auto number = static_cast<int64_t>(static_cast<int16_t>(static_cast<uint16_t>(leadingInteger(piece))));
        out.emplace_back(number); // built in place: g++ 12 -O3 misreads the moved temporary
        if (end == std::string::npos) {
            return out;
        }
        start = end + separator.size();
    }
}

// Recurses with the two container encoders below, which call back here for each element; keys,
// element order and values of other types are kept. The input is not changed.
Value ComponentBatteryInternalBase::_encodeDataInObject(const Value &object) {
    if (const Data *data = object.data()) {
        tivrel::diagnosticsLog().notice("Encoding raw data object: \"%@\"", object);
        return Value(base64Text(*data));
    }
    if (const Dictionary *dictionary = object.dictionary()) {
        return Value(_encodeDataInDictionary(*dictionary));
    }
    if (const Array *array = object.array()) {
        return Value(_encodeDataInArray(*array));
    }
    return object;
}

Dictionary ComponentBatteryInternalBase::_encodeDataInDictionary(const Dictionary &dictionary) {
    Dictionary out;
    for (const auto &[key, value] : dictionary) {
        out[key] = _encodeDataInObject(value);
    }
    return out;
}

Array ComponentBatteryInternalBase::_encodeDataInArray(const Array &array) {
    Array out;
    out.reserve(array.size());
    for (const Value &value : array) {
        out.push_back(_encodeDataInObject(value));
    }
    return out;
}

std::optional<Dictionary> ComponentBatteryInternalBase::_powerSourceNodeProperties() {
    return _nodePropertiesForServiceMatching({{registry::kClassMatchKey, Value("BrakelPMPowerSource")}},
                                             std::string("InductiveChargingParameters"));
}

// Tries two places for the charger; the second lookup happens only when the first yields no
// properties, and its result is final.
std::optional<Dictionary> ComponentBatteryInternalBase::_chargerNodeProperties() {
    auto charger = _nodePropertiesForServiceMatching(
        {{registry::kClassMatchKey, Value("BrakelPlatformDevice")}, {registry::kNameMatchKey, Value("charger")}},
        std::nullopt);
    if (charger) {
        return charger;
    }
    return _nodePropertiesForServiceMatching(
        {{registry::kClassMatchKey, Value("QuentaSMCInterface")}, {registry::kNameMatchKey, Value("smc-charger")}},
        std::nullopt);
}

// Selects the service by a property and its value instead of by node name.
std::optional<Dictionary> ComponentBatteryInternalBase::_pmuNodeProperties() {
    return _nodePropertiesForServiceMatching(
        {{registry::kClassMatchKey, Value("BrakelService")},
         {registry::kPropertyMatchKey, Value(Dictionary{{"BrakelPMUBootErrorClear", Value(0)}})}},
        std::nullopt);
}

std::optional<Dictionary>
ComponentBatteryInternalBase::_nodePropertiesForServiceMatching(const Dictionary &matching,
                                                                const std::optional<std::string> &extraKey) {
    auto service = registry::getMatchingService(matching);
    if (!service) {
        tivrel::diagnosticsLog().error("[ERROR] Could not find the service matched by: %@", Value(matching));
        return std::nullopt;
    }
    Dictionary properties;
    // The status is checked only after the extra key has been read, but a failure still discards
    // everything, the extra value included.
    const registry::Status status = service->allProperties(properties);
    std::optional<Value> extra;
    bool extraFound = false;
    if (extraKey) {
        if (auto value = service->property(*extraKey)) {
            // Recorded apart from the value, so that a property which exists but is no dictionary
            // can be told from an absent one.
            extraFound = true;
            if (value->isDictionary()) {
                extra = std::move(value);
            }
        }
    }
    if (status != registry::kSuccess) {
        tivrel::diagnosticsLog().error("[ERROR] Could not create properties");
        return std::nullopt;
    }
    // Found as a dictionary, the extra value replaces the one read in bulk; found as anything
    // else, extra is still empty and the entry is removed. If it was not found, the bulk
    // properties stay as they are.
    if (extraKey && extraFound) {
        setAttribute(properties, *extraKey, extra);
    } else if (extraKey) {
        tivrel::diagnosticsLog().error("[ERROR] Could not get extra property %@", *extraKey);
    }
    return properties;
}

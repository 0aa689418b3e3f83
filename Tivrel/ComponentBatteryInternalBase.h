// The internal battery's reporter base: the gas gauge and lifetime data of the power-source
// node, the charger and power-management-unit nodes, device properties, and the two power
// management queries (cycle-count history, heat maps), with the power-log builders the concrete
// reporter adds and the encoders that turn byte data inside nested values into text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ComponentBase.h"
#include "platform/dispatch.h"
#include "platform/value.h"

class ComponentBatteryInternalBase : public ComponentBase,
                                     public std::enable_shared_from_this<ComponentBatteryInternalBase> {
public:
    // How long each power-management query is waited for.
    static constexpr std::chrono::seconds kPowerQueryWait{10};
    // The power-log service's client identifier for battery queries.
    static constexpr int32_t kPowerLogClient = 32;

    explicit ComponentBatteryInternalBase(platform::Nanoseconds powerQueryWait = kPowerQueryWait);

    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

    // The battery's serial number, read once per process: a string or the null value.
    platform::Value serialNumber();
    platform::Value batteryLevel();
    platform::Value isBatteryCharging();
    platform::Value isPowerConnected();
    platform::Value upoCount();
    // The charger's factory id up to its first zero byte, when those bytes are ASCII; else null.
    platform::Value fbsn();
    std::optional<platform::Dictionary> getGasGaugeData();
    bool hasSMC();

    void addRawRaDataToDictionary(platform::Dictionary &dictionary);
    void addCycleCountHistoryToDictionary(platform::Dictionary &dictionary);
    void addHeatMapToDictionary(platform::Dictionary &dictionary);
    void addInductiveChargingParametersToDictionary(platform::Dictionary &dictionary);

    // The power-log and power-source builders; each gives the keys to merge, or nothing.
    std::optional<platform::Dictionary> generateMaxMinAvgCapacity();
    std::optional<platform::Dictionary> generateTempuratureData();
    std::optional<platform::Dictionary> generatePowerSourceData();
    std::optional<platform::Dictionary> generateMitigationState();
    std::optional<platform::Dictionary> generateUPOStepper();
    std::optional<platform::Dictionary> generateBatteryConfig();

    // A number's integer value, else -1.
    static platform::Value integerNumberWithNumber(const std::optional<platform::Value> &value);
    // The text split at the separator, each piece's integer value truncated to 16 bits.
    static platform::Array _stringToSInt16Array(const std::string &text, const std::string &separator);
    // The value with every byte-data object inside replaced by its base64 text.
    static platform::Value _encodeDataInObject(const platform::Value &object);
    static platform::Dictionary _encodeDataInDictionary(const platform::Dictionary &dictionary);
    static platform::Array _encodeDataInArray(const platform::Array &array);

    std::optional<platform::Dictionary> _powerSourceNodeProperties();
    std::optional<platform::Dictionary> _chargerNodeProperties();
    std::optional<platform::Dictionary> _pmuNodeProperties();
    // Every property of the first matching service; the extra key is read on its own and
    // replaces the one read with the rest (a value that is no dictionary removes it).
    static std::optional<platform::Dictionary>
    _nodePropertiesForServiceMatching(const platform::Dictionary &matching, const std::optional<std::string> &extraKey);

private:
    platform::Nanoseconds fPowerQueryWait;
};

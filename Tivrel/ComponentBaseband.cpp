/*
 * Checks the radio's health and collects the modem's identity, SIM, eUICC and call figures.
 * isPresent starts an asynchronous check and waits a limited time for it; the completion also
 * stores the firmware preflight answer in the object, guarded by fMutex. populateAttributes takes
 * the eUICC chip ID from that stored answer, so isPresent or setPreflightData has to come first or
 * the eUICC details stay out. The remaining device answers are asked for at the moment they are
 * reported.
 */
#include "ComponentBaseband.h"

#include "TivrelLog.h"
#include "TivrelValues.h"
#include "platform/diagnostics_support.h"
#include "platform/telephony_health.h"

using platform::Dictionary;
using platform::Value;

namespace {

// The device-property questions of the second SIM.
constexpr const char *kSecondSimStatus = "EqQ4zc1QzLmhJpmozv1LJA";
constexpr const char *kSecondSimTrayStatus = "SC220Z+9T96yYuJripF7mg";

void logCall(const char *method) { tivrel::diagnosticsLog().notice("%s", method); }

std::optional<Value> member(const std::optional<Value> &dictionary, const std::string &key) {
    const Value *v = dictionary ? dictionary->find(key) : nullptr;
    return v ? std::optional<Value>(*v) : std::nullopt;
}

// Only raw data is encoded: bytes 01 02 03 give "AQID", while a string or number gives nothing.
std::optional<Value> base64Of(const std::optional<Value> &value) {
    const platform::Data *bytes = value ? value->data() : nullptr;
    return bytes ? std::optional<Value>(base64Text(*bytes)) : std::nullopt;
}

// The health check's answer, shared by the waiter and the completion.
struct HealthCell {
    platform::Semaphore done;
    std::mutex mutex;
    bool healthy = false;
};

} // namespace

ComponentBaseband::ComponentBaseband(platform::Nanoseconds radioHealthWait) : fRadioHealthWait(radioHealthWait) {}

// Returns a copy made under the lock, since the completion may be storing a new answer on another
// thread.
std::optional<Value> ComponentBaseband::preflightData() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPreflightData;
}

void ComponentBaseband::setPreflightData(std::optional<Value> data) {
    std::lock_guard<std::mutex> lock(fMutex);
    fPreflightData = std::move(data);
}

bool ComponentBaseband::isPresent() {
    // Shared ownership keeps the cell alive for a completion that arrives after the wait has run
    // out and this function has returned.
    auto cell = std::make_shared<HealthCell>();
    // Weak, so a pending check does not keep the reporter alive. It is empty if no shared_ptr owns
    // the object, and then the preflight answer is not stored.
    std::weak_ptr<ComponentBaseband> weak = weak_from_this();
    platform::telephony::RadioHealthClient client(platform::ConcurrentExecutor::global());
    client.checkRadioBootHealth([cell, weak](bool healthy, std::optional<platform::ErrorValue> error) {
        {
            // The lock ends with this block, so it is not held during the device question or the
            // signal.
            std::lock_guard<std::mutex> lock(cell->mutex);
            cell->healthy = healthy;
        }
        if (auto self = weak.lock()) {
            // Stored whatever the health result or error, but before the signal, so that after a
            // finished wait populateAttributes can see it.
            self->setPreflightData(stringOrNull(deviceAnswer("FirmwarePreflightInfo")));
        }
        if (error) {
            tivrel::diagnosticsLog().error("%@", error->localizedDescription().value_or(error->description()));
        }
        cell->done.signal();
    });
    // A timeout counts as not present, even if a healthy answer comes later. Such a late
    // completion can still set the preflight data.
    if (!cell->done.waitFor(fRadioHealthWait)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(cell->mutex);
    return cell->healthy;
}

void ComponentBaseband::populateAttributes(Dictionary &attributes) {
    attributes["basebandVersion"] = stringOrNull(basebandFirmwareVersion());
    attributes["imei"] = stringOrNull(IMEI());
    attributes["meid"] = stringOrNull(MEID());
    attributes["iccid"] = stringOrNull(ICCID());
    attributes["eUICCChipID"] = stringOrNull(eUICCChipID());
    // The chip ID was stored just above, so this lookup adds no key. When it is null the five
    // eUICC entries below are left out altogether, not written as null.
    if (!attributes["eUICCChipID"].isNull()) {
        attributes["eUICC"] = stringOrNull(eUICC());
        attributes["eUICCFwUpdateCurrentVersion"] = stringOrNull(eUICCFwUpdateCurrentVersion());
        attributes["eUICCFwUpdateGoldFwMac"] = stringOrNull(eUICCFwUpdateGoldFwMac());
        attributes["eUICCFwUpdateLoaderVersion"] = stringOrNull(eUICCFwUpdateLoaderVersion());
        attributes["eUICCFwUpdateOperationMode"] = stringOrNull(eUICCFwUpdateOperationMode());
    }
    attributes["simStatus"] = stringOrNull(simStatus());
    attributes["simTrayStatus"] = stringOrNull(simTrayStatus());
    attributes["secondSimStatus"] = stringOrNull(secondSimStatus());
    attributes["secondSimTrayStatus"] = stringOrNull(secondSimTrayStatus());
    attributes["hasBaseband"] = true;
    setAttribute(attributes, "serialNumber", serialNumber());
    // Written as null first so the key is there even when isDravikActive holds and the statistics
    // are skipped.
    attributes["callStatistics"] = Value();
    if (!platform::diagnostics::isDravikActive()) {
        attributes["callStatistics"] = dictionaryOrNull(cellularCallStatistics());
    }
}

std::optional<Value> ComponentBaseband::basebandFirmwareVersion() {
    logCall("-[ComponentBaseband basebandFirmwareVersion]");
    return deviceAnswer("BasebandFirmwareVersion");
}

std::optional<Value> ComponentBaseband::IMEI() {
    logCall("-[ComponentBaseband IMEI]");
    return deviceAnswer("MobileEquipmentIdentityNumber");
}

std::optional<Value> ComponentBaseband::MEID() {
    logCall("-[ComponentBaseband MEID]");
    return deviceAnswer("MobileEquipmentIdentifier");
}

std::optional<Value> ComponentBaseband::ICCID() {
    logCall("-[ComponentBaseband ICCID]");
    return deviceAnswer("IntegratedCircuitCardIdentifier");
}

std::optional<Value> ComponentBaseband::eUICC() {
    logCall("-[ComponentBaseband eUICC]");
    return base64Of(member(preflightData(), "EUICCCSN"));
}

std::optional<Value> ComponentBaseband::eUICCChipID() {
    logCall("-[ComponentBaseband eUICCChipID]");
    return member(preflightData(), "EUICCChipID");
}

std::optional<Value> ComponentBaseband::eUICCFwUpdateCurrentVersion() {
    logCall("-[ComponentBaseband eUICCFwUpdateCurrentVersion]");
    return base64Of(member(deviceAnswer("BasebandFirmwareUpdateInfo"), "kKervoFwUpdateCurrentVersion"));
}

std::optional<Value> ComponentBaseband::eUICCFwUpdateGoldFwMac() {
    logCall("-[ComponentBaseband eUICCFwUpdateGoldFwMac]");
    return base64Of(member(deviceAnswer("BasebandFirmwareUpdateInfo"), "kKervoFwUpdateGoldFwMac"));
}

std::optional<Value> ComponentBaseband::eUICCFwUpdateLoaderVersion() {
    logCall("-[ComponentBaseband eUICCFwUpdateLoaderVersion]");
    // Read from the preflight answer, unlike the other three firmware-update values, which come
    // from BasebandFirmwareUpdateInfo.
    return base64Of(member(preflightData(), "EUICCFirmwareLoaderVersion"));
}

std::optional<Value> ComponentBaseband::eUICCFwUpdateOperationMode() {
    logCall("-[ComponentBaseband eUICCFwUpdateOperationMode]");
    // A number gives its decimal digits, a string itself, anything else its description.
    auto mode = member(deviceAnswer("BasebandFirmwareUpdateInfo"), "kKervoFwUpdateOperationMode");
    return mode ? std::optional<Value>(mode->description()) : std::nullopt;
}

std::optional<Value> ComponentBaseband::simStatus() {
    logCall("-[ComponentBaseband simStatus]");
    return deviceAnswer("SIMStatus");
}

std::optional<Value> ComponentBaseband::simTrayStatus() {
    logCall("-[ComponentBaseband simTrayStatus]");
    return deviceAnswer("SIMTrayStatus");
}

std::optional<Value> ComponentBaseband::secondSimStatus() {
    logCall("-[ComponentBaseband secondSimStatus]");
    return deviceAnswer(kSecondSimStatus);
}

std::optional<Value> ComponentBaseband::secondSimTrayStatus() {
    logCall("-[ComponentBaseband secondSimTrayStatus]");
    return deviceAnswer(kSecondSimTrayStatus);
}

std::optional<Value> ComponentBaseband::serialNumber() {
    logCall("-[ComponentBaseband serialNumber]");
    return deviceAnswer("BasebandUniqueId");
}

std::optional<Value> ComponentBaseband::cellularCallStatistics() {
    logCall("-[ComponentBaseband cellularCallStatistics]");
    platform::diagnostics::CallStatisticsAggregator aggregator;
    // A new aggregator is made for each call, and aggregation is begun before its result is asked
    // for.
    aggregator.beginAggregation();
    auto statistics = aggregator.getSynchronousResult();
    return statistics ? std::optional<Value>(*statistics) : std::nullopt;
}

// The cellular baseband: present when the radio reports a healthy boot; its identities,
// firmware, embedded SIM details, SIM and tray status, and call statistics.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "ComponentBase.h"
#include "platform/dispatch.h"

class ComponentBaseband : public ComponentBase, public std::enable_shared_from_this<ComponentBaseband> {
public:
    // How long the presence test waits for the radio's boot health.
    static constexpr std::chrono::seconds kRadioHealthWait{30};

    explicit ComponentBaseband(platform::Nanoseconds radioHealthWait = kRadioHealthWait);

    // Blocks for at most the wait; a health check answered later still refreshes preflightData
    // while the reporter lives.
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

    // "FirmwarePreflightInfo" as the last health check read it (null when the device had none);
    // nothing before one.
    std::optional<platform::Value> preflightData() const;
    void setPreflightData(std::optional<platform::Value> data);

    std::optional<platform::Value> basebandFirmwareVersion();
    std::optional<platform::Value> IMEI();
    std::optional<platform::Value> MEID();
    std::optional<platform::Value> ICCID();
    std::optional<platform::Value> eUICC();
    std::optional<platform::Value> eUICCChipID();
    std::optional<platform::Value> eUICCFwUpdateCurrentVersion();
    std::optional<platform::Value> eUICCFwUpdateGoldFwMac();
    std::optional<platform::Value> eUICCFwUpdateLoaderVersion();
    std::optional<platform::Value> eUICCFwUpdateOperationMode();
    std::optional<platform::Value> simStatus();
    std::optional<platform::Value> simTrayStatus();
    std::optional<platform::Value> secondSimStatus();
    std::optional<platform::Value> secondSimTrayStatus();
    std::optional<platform::Value> serialNumber();
    std::optional<platform::Value> cellularCallStatistics();

private:
    platform::Nanoseconds fRadioHealthWait;
    mutable std::mutex fMutex; // guards fPreflightData: a late health check writes it
    std::optional<platform::Value> fPreflightData;
};

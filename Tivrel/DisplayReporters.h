// The display and touch reporters: the display's zoomed mode, panel serial number and the BIM
// records of the touch EEPROM; the touch controller's reset count; the pressure-sensitive touch
// feature and the controller's critical errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ComponentBase.h"
#include "platform/registry.h"
#include "platform/value.h"

class ComponentDisplay : public ComponentBase {
public:
    // Region sizes above this are refused rather than allocated; a record is 32 bytes.
    static constexpr uint64_t kMaxRegionSize = 1u << 20;

    bool isPresent() override;
    bool zoomed();
    std::optional<std::string> serialNumber();
    // {"BIM1": record or null, "BIM2": record or null}; absent when neither region holds one.
    std::optional<platform::Dictionary> retrieveBIMData();
    // Both use the connection of the running retrieveBIMData.
    std::optional<platform::Data> readFactoryDataForRegion(uint32_t region);
    std::optional<uint64_t> factoryDataSizeForRegion(uint32_t region);
    // The record of a region's first 32 bytes; absent for an unwritten one.
    static std::optional<platform::Dictionary> parseBIMData(const std::optional<platform::Data> &data);
    void populateAttributes(platform::Dictionary &attributes) override;

private:
    // Held only while retrieveBIMData runs.
    std::shared_ptr<platform::registry::Service> eepromService;
    std::shared_ptr<platform::registry::UserClient> driverConnect;
};

class ComponentMultiTouch : public ComponentBase {
public:
    // "ResetCount" of the multitouch device's registry entry, or the null value.
    platform::Value resetCount();
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

    const platform::Dictionary &tmpProfile() const { return fTmpProfile; }
    void setTmpProfile(platform::Dictionary profile) { fTmpProfile = std::move(profile); }

private:
    platform::Dictionary fTmpProfile;
};

class ComponentBryn : public ComponentBase {
public:
    // The default multitouch device exists and supports force.
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

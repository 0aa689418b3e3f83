// The device as a whole and its software state: identities, versions and builds, important dates,
// time and uptime, release flags, carriers, media identifiers, battery usage times and modes; and
// the logging-consent state.
#pragma once

#include <optional>
#include <string>

#include "ComponentBase.h"
#include "platform/value.h"

class ComponentSystemBase : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;

    // Seconds since boot; the integer 0 when the boot time cannot be read.
    platform::Value systemUptime();
    std::string UCID();
    std::optional<platform::Value> deviceName();
    std::optional<platform::Value> deviceColor();
    std::optional<platform::Value> deviceType();
    std::optional<platform::Value> deviceVersion();
    std::optional<platform::Value> cpuArchitecture();
    std::optional<platform::Value> UDID();
    std::optional<platform::Value> modelNumber();
    std::optional<platform::Value> regulatoryModelNumber();
    std::optional<platform::Value> buildVersion();
    std::optional<platform::Value> diagnosticsBuild();
    std::optional<platform::Value> systemVersion();
    std::optional<platform::Value> serialNumber();
    std::optional<platform::Value> diagnosticsVersion();
    std::optional<platform::Value> lastRestoreDate();
    std::optional<platform::Value> lastUpdateDate();
    std::optional<platform::Value> lastEraseDate();
    std::optional<platform::Date> rootCreationDate();
    std::optional<platform::Value> setupCompletedDate();
    std::optional<platform::Value> setupAssistantCompletionDate();
    std::string localTime();
    std::optional<platform::Value> marketingVersion();
    std::optional<platform::Value> chipID();
    // Both asked once per process.
    bool isBetaBuild();
    bool isInternalInstall();
    bool isLestraDevice();
    std::optional<platform::Value> marketingName();
    std::optional<platform::Value> productClass();
    bool isSetupAssistantCompleted();
};

class ComponentSystem : public ComponentSystemBase {
public:
    void populateAttributes(platform::Dictionary &attributes) override;

    std::optional<platform::Value> carrierName();
    std::optional<platform::Value> carrierName2();
    // The carrier of the n-th subscription, in the order the subscriptions are listed.
    std::optional<platform::Value> carrierNameForSimCard(size_t index);
    std::optional<platform::Value> carrierBundleVersion();
    // Each moves the media identifiers' expiry to 14 days from now first.
    std::optional<platform::Value> zuvnID();
    std::optional<platform::Value> mediaID();
    // -1 when the home-screen service does not answer.
    platform::Value currentStandbyTime();
    platform::Value currentUsageTime();
    bool isInDiagnosticsMode();
    platform::Value storeDemoModeEnabled();
};

class ComponentSoftwareWexlor : public ComponentBase {
public:
    bool isPresent() override;
    void populateAttributes(platform::Dictionary &attributes) override;
};

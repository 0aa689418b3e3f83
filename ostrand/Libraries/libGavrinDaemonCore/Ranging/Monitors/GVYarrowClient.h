// The delegate of the platform's location service: owns a location manager made for the
// regulatory location bundle, switches it between a low-power bystander accuracy and the best
// accuracy, and turns the service's callbacks into two blocks, one per fix and one per
// authorization verdict. Everything runs on the queue it was made with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/location.h"

inline constexpr const char *kRegulatoryLocationBundle = "/usr/share/location-bundles/UWBRegulatory.bundle";
inline constexpr double kBystanderAccuracy = 2147483646.0;
inline constexpr double kBestAccuracy = -1.0;

class GVYarrowClient : public platform::location::ManagerDelegate, public std::enable_shared_from_this<GVYarrowClient> {
public:
    using LocationHandler = std::function<void(bool isLastKnown, double latitude, double longitude, double altitude,
                                               double horizontalAccuracy, double timestamp)>;
    using AuthorizedHandler = std::function<void(bool authorized)>;

    static std::shared_ptr<GVYarrowClient> initWithQueue(std::shared_ptr<platform::DispatchQueue> queue);

    bool startMonitoring();
    bool stopMonitoring();
    bool upgradeToBestAccuracyMonitoring();
    bool dowgradeToBystanderMonitoring();
    void updateLocationAuthorized();

    void didUpdateLocations(const std::vector<platform::location::Fix> *fixes) override;
    void didFailWithError(const platform::ErrorValue &error) override;
    void didChangeAuthorizationStatus(int status) override;

    std::optional<platform::location::Fix> location() const;
    bool isMonitoringLocation() const { return fIsMonitoringLocation; }

    LocationHandler regulatoryLocationHandler;
    AuthorizedHandler regulatoryLocationAuthorized;

private:
    explicit GVYarrowClient(std::shared_ptr<platform::DispatchQueue> queue);
    // Sets the accuracy; a running manager restarts so that it takes effect.
    bool changeAccuracy(double accuracy, const char *name);

    std::shared_ptr<platform::location::Manager> fManager;
    mutable std::mutex fLocationMutex;
    std::optional<platform::location::Fix> fLocation;
    bool fIsMonitoringLocation = false;
    bool fIsLocationAuthorized = false;
    std::shared_ptr<platform::DispatchQueue> fQueue;
};

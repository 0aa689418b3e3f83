// The location service: a manager, made for an effective bundle identifier whose authorization
// it carries, reports that authorization when made and whenever it changes, and while it updates
// delivers fixes (or errors) to its delegate on the delegate's queue. A manager asks for
// when-in-use authorization for its identifier, follows a desired accuracy, and gives fixes
// with their vertical accuracy, fix type and, when switched on, a ground-altitude estimate. On
// this host there is no location service of its own: the process's service makes no manager
// unless the simulator or a test installed another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::yarrow {

inline constexpr const char *kErrorDomain = "com.quenta.yarrow";
inline constexpr int64_t kErrorLocationUnknown = 0; // no fix yet; more may come
inline constexpr int64_t kErrorDenied = 1;

// Authorization statuses as the platform numbers them.
inline constexpr int kAuthorizationNotDetermined = 0;
inline constexpr int kAuthorizationRestricted = 1;
inline constexpr int kAuthorizationDenied = 2;
inline constexpr int kAuthorizationAlways = 3;
inline constexpr int kAuthorizationWhenInUse = 4;

// Desired accuracies in metres; below zero asks for the best the device can do.
inline constexpr double kAccuracyBest = -1;
inline constexpr double kAccuracyNearestTenMeters = 10;
inline constexpr double kAccuracyHundredMeters = 100;

struct GroundAltitude {
    double estimate = 0;    // metres
    double uncertainty = 0; // metres
    bool operator==(const GroundAltitude &) const = default;
};

struct Fix {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1; // metres; negative: no position
    double altitude = 0;            // metres
    double verticalAccuracy = -1;   // metres; negative: no altitude
    Date timestamp;
    int fixType = 0; // 1 to 3: satellite fixes
    std::optional<GroundAltitude> groundAltitude;
    bool operator==(const Fix &) const = default;
    std::string description() const;
};

class ManagerDelegate {
public:
    virtual ~ManagerDelegate() = default;
    virtual void locationManagerDidChangeAuthorizationStatus(int status) = 0;
    virtual void locationManagerDidUpdateLocations(const std::vector<Fix> &fixes) = 0;
    virtual void locationManagerDidFailWithError(const ErrorValue &error) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    virtual void requestWhenInUseAuthorization() = 0;
    virtual void setDesiredAccuracy(double metres) = 0;
    virtual double desiredAccuracy() const = 0;
    virtual void setGroundAltitudeEnabled(bool enabled) = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
};

class Service {
public:
    virtual ~Service() = default;
    // The delegate is held weakly and called on `queue`. Null when no manager can be made.
    virtual std::shared_ptr<Manager> createManager(const std::string &effectiveBundleIdentifier,
                                                   std::weak_ptr<ManagerDelegate> delegate,
                                                   std::shared_ptr<DispatchQueue> queue) = 0;
};

// The process's service; null restores the default, which makes no manager.
std::shared_ptr<Service> service();
void setService(std::shared_ptr<Service> service);

} // namespace platform::yarrow

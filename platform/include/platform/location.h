// The location service: a manager, made for a location bundle, delivers fixes and the
// authorization verdict to its delegate on the delegate's queue while updates run. On this host
// there is no location service of its own: the process's service makes no manager unless the
// simulator or a test installed another.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/value.h"

namespace platform::location {

// Authorization statuses as the platform numbers them.
inline constexpr int kAuthorizationNotDetermined = 0;
inline constexpr int kAuthorizationRestricted = 1;
inline constexpr int kAuthorizationDenied = 2;
inline constexpr int kAuthorizationAlways = 3;
inline constexpr int kAuthorizationWhenInUse = 4;

struct Fix {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = 0; // metres
    std::string description() const;
};

class ManagerDelegate {
public:
    virtual ~ManagerDelegate() = default;
    virtual void didUpdateLocations(const std::vector<Fix> *fixes) = 0;
    virtual void didFailWithError(const ErrorValue &error) = 0;
    virtual void didChangeAuthorizationStatus(int status) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    // Metres; below zero asks for the best the device can do.
    virtual void setDesiredAccuracy(double metres) = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
};

class Service {
public:
    virtual ~Service() = default;
    // The delegate is held weakly and called on `queue`. Null when no manager can be made.
    virtual std::shared_ptr<Manager> createManager(const std::string &bundlePath,
                                                   std::weak_ptr<ManagerDelegate> delegate,
                                                   std::shared_ptr<DispatchQueue> queue) = 0;
};

// The process's service; null restores the default, which makes no manager.
std::shared_ptr<Service> service();
void setService(std::shared_ptr<Service> service);

} // namespace platform::location

// The one source of compass readings in a process. Clients, each known by a token, get headings
// and inclines at the fastest rate any unpaused client asks for, the calibration flag, and (in the
// application instance) locations and altitudes. The manager follows the true-north choice and the
// stored bearing of the compass preferences; in store demonstration mode it runs no sensor and
// serves the idealized readings.
//
// Clients call the operations on the main queue, and their handlers run there. Headings and
// inclines are made on the motion queue; preference and notification deliveries hop to the main
// queue, so the client records need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrlentExport.h"
#include "VYReadings.h"
#include "platform/dispatch.h"
#include "platform/motion.h"
#include "platform/notifications.h"
#include "platform/object.h"
#include "platform/preferences.h"
#include "platform/timers.h"
#include "platform/yarrow.h"

// A client's key: equal to any token (of either kind) with the same value.
class ORLENT_EXPORT VYManagerToken : public platform::Object {
public:
    explicit VYManagerToken(uint64_t value = 0) : fValue(value) {}
    uint64_t value() const { return fValue; }
    std::string className() const override { return "VYManagerToken"; }
    std::string description() const override;
    bool isEqual(const platform::Object &other) const override;
    using platform::Object::isEqual;

private:
    uint64_t fValue;
};

class ORLENT_EXPORT VYManagerMotionToken : public VYManagerToken {
public:
    using VYManagerToken::VYManagerToken;
    static VYManagerMotionToken tokenWithValue(uint64_t value) { return VYManagerMotionToken(value); }
    std::string className() const override { return "VYManagerMotionToken"; }
};

class ORLENT_EXPORT VYManagerLocationToken : public VYManagerToken {
public:
    using VYManagerToken::VYManagerToken;
    static VYManagerLocationToken tokenWithValue(uint64_t value) { return VYManagerLocationToken(value); }
    std::string className() const override { return "VYManagerLocationToken"; }
};

// What a manager runs on. The process's environment has the platform's services; tests pass
// fakes.
struct ORLENT_EXPORT VYManagerEnvironment {
    std::function<std::shared_ptr<platform::motion::MotionManager>()> makeMotionManager;
    std::shared_ptr<platform::yarrow::Service> location; // null: no location updates
    std::shared_ptr<platform::Preferences> defaults;     // "com.quenta.compass"
    std::shared_ptr<platform::NotificationCenter> notifications;
    std::shared_ptr<platform::TimerFactory> timers;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
    std::function<platform::Date()> now;
    bool showingIdealizedData = false;

    static VYManagerEnvironment process();
};

class ORLENT_EXPORT VYManager : public platform::Object,
                                public platform::yarrow::ManagerDelegate,
                                public std::enable_shared_from_this<VYManager> {
public:
    using MotionHandler =
        std::function<void(const std::shared_ptr<const VYHeading> &, const std::shared_ptr<const VYIncline> &)>;
    using CalibratedHandler = std::function<void(bool)>;
    using LocationHandler =
        std::function<void(const std::shared_ptr<const VYLocation> &, const std::shared_ptr<const VYAltitude> &)>;
    // Told the name of a property ("heading", "calibrated", ...) after it changed, on the thread
    // that changed it.
    using PropertyObserver = std::function<void(const std::string &property)>;

    static constexpr const char *kDefaultsSuite = "com.quenta.compass";
    static constexpr const char *kBearingKey = "Bearing";
    static constexpr const char *kTrueNorthKey = "kMagneticNorth";
    static constexpr const char *kShowsElevationAccuracyKey = "ShowsElevationAccuracy";
    static constexpr const char *kDemoSuite = "com.quenta.Tamrin";
    static constexpr const char *kStandaloneIsSecuredKey = "StandaloneIsSecured";
    static constexpr const char *kPrefsChangedNotification = "com.quenta.compass.PrefsChanged";
    static constexpr const char *kMotionQueueLabel = "com.quenta.skarncompass.motionUpdates";
    static constexpr const char *kLocationIdentity = "com.quenta.SkarnCompass.dovrakapp.dovrakextension";

    // The process's two instances, made on first request on the process's environment.
    static std::shared_ptr<VYManager> sharedAppManager();
    static std::shared_ptr<VYManager> sharedComplicationManager();
    // Store demonstration mode with "StandaloneIsSecured"; decided once per process.
    static bool showingIdealizedData();
    // The same, read now.
    static bool readShowingIdealizedData();
    static bool showsElevationAccuracy();

    static std::shared_ptr<VYManager> create(bool complicationStyle, VYManagerEnvironment environment);
    ~VYManager() override;

    std::string className() const override { return "VYManager"; }

    // Motion clients: both handlers are required (a missing one gives no token). Rate 1 asks
    // for 30 Hz, anything else for 60 Hz.
    std::optional<VYManagerMotionToken> startMotionUpdates(int64_t rate, MotionHandler handler,
                                                           CalibratedHandler calibratedHandler);
    std::optional<VYManagerMotionToken> startMotionUpdates(MotionHandler handler, CalibratedHandler calibratedHandler) {
        return startMotionUpdates(0, std::move(handler), std::move(calibratedHandler));
    }
    void stopMotionUpdates(const VYManagerToken &token);
    void setPaused(bool paused, const VYManagerToken &token);

    std::optional<VYManagerLocationToken> startLocationUpdates(LocationHandler handler);
    void stopLocationUpdates(const VYManagerToken &token);

    bool paused() const { return fExternallyPaused; }
    void setPaused(bool paused);
    bool usesTrueNorth() const { return fUsesTrueNorth; }
    void setUsesTrueNorth(bool usesTrueNorth);
    bool calibrated() const { return fCalibrated; }

    // Write the compass preferences; `bearing` follows through the preference observation.
    void setValueForBearing(double bearing);
    void clearValueForBearing();

    std::shared_ptr<const VYHeading> heading() const;
    std::shared_ptr<const VYIncline> incline() const;
    std::shared_ptr<const VYLocation> location() const;
    std::shared_ptr<const VYAltitude> altitude() const;
    std::shared_ptr<const VYBearing> bearing() const;
    void setHeading(std::shared_ptr<const VYHeading> value);
    void setIncline(std::shared_ptr<const VYIncline> value);
    void setLocation(std::shared_ptr<const VYLocation> value);
    void setAltitude(std::shared_ptr<const VYAltitude> value);
    void setBearing(std::shared_ptr<const VYBearing> value);

    // 0 for an empty observer (logged).
    uint64_t addPropertyObserver(PropertyObserver observer);
    void removePropertyObserver(uint64_t token);

    // The location state, for those who watch the manager work.
    int64_t locationAccuracyState() const { return fLocationAccuracyState; }
    int locationAuthorizationStatus() const { return fLocationAuthorizationStatus; }
    bool runningLocation() const { return fRunningLocation; }
    bool runningMotion() const { return fRunningMotion; }

    // Location delegate entries, on the main queue.
    void locationManagerDidChangeAuthorizationStatus(int status) override;
    void locationManagerDidUpdateLocations(const std::vector<platform::yarrow::Fix> &fixes) override;
    void locationManagerDidFailWithError(const platform::ErrorValue &error) override;

private:
    struct MotionClient {
        double updateInterval;
        MotionHandler handler;
        CalibratedHandler calibratedHandler;
    };

    VYManager(bool complicationStyle, VYManagerEnvironment environment);
    void start();

    void publish(const std::string &property) const;
    void updateRunning();
    void updateMotionRunning();
    void updateMotionTimerRate();
    int referenceFrameForDeviceMotion() const { return fUsesTrueNorth ? 8 : 4; }
    void queueMotionUpdate();
    void queueUpdateMotion(const std::optional<platform::motion::DeviceMotion> &sample);
    void queueMotionError(const platform::ErrorValue &error);
    void resetMotion();
    void setCalibrated(bool calibrated);
    void notifyMotionHandlers();
    void updateTrueNorthFromUserDefaults();
    void handlePrefsChanged();
    void bearingChanged(const std::optional<platform::Value> &value);

    void createLocationManager();
    void updateLocationRunning();
    void updateLocationManagerWithCurrentAuthorizationStatus();
    void startLocationUpdatesNow();
    void stopLocationUpdatesNow();
    void requestBetterLocation();
    void updateLocation(const std::optional<platform::yarrow::Fix> &fix,
                        const std::optional<platform::ErrorValue> &error);
    void notifyLocationUpdateHandlers();

    const bool fComplicationStyle;
    const VYManagerEnvironment fEnv;
    std::shared_ptr<platform::motion::MotionManager> fMotionManager;
    uint64_t fMotionToken = 0;
    std::map<uint64_t, MotionClient> fMotionUpdateHandlers;
    std::set<uint64_t> fMotionPausedTokens;
    std::atomic<bool> fRunningMotion{false};
    std::shared_ptr<platform::DispatchQueue> fMotionUpdateQueue;
    std::shared_ptr<platform::Timer> fMotionUpdateTimer;
    double fMotionUpdateInterval = 0;

    std::shared_ptr<platform::yarrow::Manager> fLocationManager;
    uint64_t fLocationToken = 0;
    std::map<uint64_t, LocationHandler> fLocationUpdateHandlers;
    std::atomic<bool> fRunningLocation{false};
    bool fTriedInitialLocation = false;
    std::atomic<int> fLocationAuthorizationStatus{0};
    std::atomic<int64_t> fLocationAccuracyState{0};

    std::atomic<bool> fExternallyPaused{false};
    std::atomic<bool> fCalibrated{false};
    std::atomic<bool> fUsesTrueNorth{false};

    mutable std::mutex fReadingsMutex;
    std::shared_ptr<const VYHeading> fHeading;
    std::shared_ptr<const VYIncline> fIncline;
    std::shared_ptr<const VYLocation> fLocation;
    std::shared_ptr<const VYAltitude> fAltitude;
    std::shared_ptr<const VYBearing> fBearing;

    mutable std::mutex fObserversMutex;
    std::map<uint64_t, std::shared_ptr<const PropertyObserver>> fObservers;
    uint64_t fNextObserver = 1;

    std::vector<uint64_t> fDefaultsObservers;
    uint64_t fNotificationObserver = 0;
};

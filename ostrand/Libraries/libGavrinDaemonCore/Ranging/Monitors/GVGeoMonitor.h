// Decides the regulatory area: the ISO country code or special key whose rules UWB follows. It
// weighs the SIM slots' country codes, the device's grid region, airplane mode and the stored
// area, telling a known area (airplane mode, a recent code, a recent fix in a restricted cell)
// from one that is only last known (the stored area, an old code). While the area is only last
// known it searches for a fix with a timeout and bounded retries, and backs off while location
// use is not authorized. Each new area goes to the callback. Everything runs on the queue given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "GVGeoMonitoring.h"
#include "GVLocationMonitor.h"
#include "GVMccMonitor.h"
#include "GVStateMachine.h"
#include "LumoRegulatoryCompliance.h"
#include "LumoSystemAssertion.h"
#include "platform/dispatch.h"

inline constexpr const char *kAreaAirplane = "_SPL::AIRPLANE";
inline constexpr const char *kAreaBackoff = "_SPL::BACKOFF";
inline constexpr const char *kAreaInvalid = "_SPL::INVALID";

class GVGeoMonitor final : public GVGeoMonitoring {
public:
    enum class State : int32_t { Init = 0, RegulatoryAreaKnown = 1, RegulatoryAreaLastKnown = 2, Backoff = 3 };
    enum class Event : int32_t {
        Enter = 0,
        Exit = 1,
        RegulatoryAreaKnown = 2,
        RegulatoryAreaLastKnown = 3,
        BackoffTimer = 4,
        LocationAuthorized = 5,
        LocationNotAuthorized = 6,
        LocationAvailable = 7,
        LocationQueryTimeout = 8,
        LocationRetry = 9,
        TriggerLocationRequest = 10,
    };
    static const char *stateName(State state);
    static const char *eventName(Event event);

    struct MccGeoInfo {
        bool isLastKnown = false;
        std::string iso;
        double timestamp = 0; // continuous seconds
    };
    struct LocationGeoInfo {
        std::string iso;
        double timestamp = 0;
    };
    struct BestMcc {
        std::string iso;
        bool valid0 = false, recent0 = false, valid1 = false, recent1 = false;
    };

    // Shared by every monitor of the process.
    struct Settings {
        double maxMccAge = 600;
        double maxLocationAge = 1800;
        int32_t locationTimeout = 300;
        int32_t queryInterval = 600;
        int32_t maxRetries = 8;
        bool searchSettingsRead = false;
    };
    static Settings &settings();
    // Back to the defaults, as in a new process.
    static void resetSettings();

    using CountryChangeCallback = GVGeoMonitoring::AreaCallback;

    // What the regulatory provider makes its geographic monitor with.
    static GVGeoMonitorFactory factory(LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance(),
                                       GVRegulatoryFileManager::Options downloadOptions = {});

    GVGeoMonitor(std::shared_ptr<platform::DispatchQueue> queue, CountryChangeCallback onCountryChange,
                 LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance(),
                 GVRegulatoryFileManager::Options downloadOptions = {});
    ~GVGeoMonitor() override;
    GVGeoMonitor(const GVGeoMonitor &) = delete;
    GVGeoMonitor &operator=(const GVGeoMonitor &) = delete;

    // What the regulatory provider calls.
    bool startMonitoring() override;
    void processAirplaneMode(bool on) override;
    void refreshAndTriggerLocation() override;
    void forwardTestMcc(const std::string &mcc) override;

    // The sources' callbacks.
    void processMcc(GVMccMonitor::SimSlot slot, const std::string &iso, bool isLastKnown);
    void processLocation(const std::string &region, bool isLastKnown, double timestamp);
    void processLocationAuthorized(bool authorized);

    void refreshCurrentGeoArea();
    void processTriggerLocation();
    BestMcc bestMccCandidate();
    bool isLocationRecent() const;
    bool isMccRecent(int slot) const;
    static bool isSpecialRegion(const std::string &area);

    // What tests look at.
    State state() const { return fMachine.currentState(); }
    const std::string &currentArea() const { return fCurrentArea; }
    bool isKnown() const { return fIsKnown; }
    const std::string &storedArea() const { return fStoredArea; }
    bool isLocationNeeded() const { return fIsLocationNeeded; }
    bool isLocationMonitoringUpgraded() const { return fIsLocationMonitoringUpgraded; }
    int32_t locationRetriesLeft() const { return fLocationRetriesLeft; }
    bool holdsBackoffAssertion() const { return fBackoffAssertion != nullptr; }
    const LocationGeoInfo &locationCandidate() const { return fLocation; }
    const MccGeoInfo &mccCandidate(int slot) const { return fMcc[slot & 1]; }
    GVLocationMonitor &locationMonitor() { return *fLocationMonitor; }

private:
    State onStateInit(Event event);
    State onStateRegulatoryAreaKnown(Event event);
    State onStateRegulatoryAreaLastKnown(Event event);
    State onStateBackoff(Event event);

    void processRegulatoryAreaKnown();
    void processRegulatoryAreaLastKnown();
    void processLocationAvailable();
    void setIsLocationNeeded();
    void clearIsLocationNeeded();
    void startLocationMonitoringIfNeeded();
    void stopLocationMonitoring();
    void startLocationQuery();
    void reportRegulatoryArea(const std::string &area);
    void takeBackoffAssertion();
    void setStoredRegulatoryArea(const std::string &area);
    void clearStoredRegulatoryArea();
    // The stored area; a damaged file counts as "_SPL::INVALID", a missing one as none.
    void readStoredArea();
    void readSearchSettings();
    double now() const;
    double locationAge() const;

    GVStateMachine<GVGeoMonitor> fMachine;
    CountryChangeCallback fOnCountryChange;
    LocationGeoInfo fLocation;
    MccGeoInfo fMcc[2];
    std::string fCurrentArea;
    bool fIsKnown = false;
    bool fIsValid = false;
    std::string fLastReportedArea;
    std::string fStoredArea;
    std::unique_ptr<Lumo::LumoSystemAssertion> fBackoffAssertion;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    bool fIsLocationNeeded = false;
    bool fIsLocationMonitoringUpgraded = false;
    std::optional<bool> fAirplaneMode; // unknown until the first report
    int32_t fLocationRetriesLeft = 8;
    LumoRegulatoryCompliance &fCompliance;
    std::unique_ptr<GVMccMonitor> fMccMonitor;
    std::unique_ptr<GVLocationMonitor> fLocationMonitor;
};

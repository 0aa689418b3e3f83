// Follows the device's airplane-mode setting, the key "AirplaneMode" of the radio preferences,
// and calls one handler on the monitor's queue whenever the setting may have changed: once right
// after a successful start, then on every change of the preferences file. A radio-preferences
// file that does not read keeps the last good value; before any good read it counts as on, so
// UWB stays off until the file reads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/configuration_preferences.h"
#include "platform/dispatch.h"

enum GVAirplaneModeStatus : unsigned int {
    GVAirplaneModeStatusUnknown = 0,
    GVAirplaneModeOn = 1,
    GVAirplaneModeOff = 2,
};

// The status's name; empty for any other value.
std::string GVAirplaneModeStatusName(GVAirplaneModeStatus status);

inline constexpr const char *kGVRadioPrefsClientName = "com.quenta.Orvane:registerForAirplaneModeNotifications";
inline constexpr const char *kGVRadioPrefsFile = "com.quenta.radios.plist";
inline constexpr const char *kGVAirplaneModeKey = "AirplaneMode";

// What the regulatory provider uses of the airplane-mode monitor.
class GVAirplaneModeMonitoring {
public:
    using Handler = std::function<void(GVAirplaneModeStatus status)>;
    virtual ~GVAirplaneModeMonitoring() = default;
    // None removes the handler.
    virtual void setAirplaneModeChangedHandler(Handler handler) = 0;
    virtual bool startMonitoring() = 0;
};

class GVSystemSettingsMonitor final : public GVAirplaneModeMonitoring,
                                      public std::enable_shared_from_this<GVSystemSettingsMonitor> {
public:
    // A null queue ends the process.
    static std::shared_ptr<GVSystemSettingsMonitor>
    initWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                  std::shared_ptr<platform::ConfigurationPreferencesService> service =
                      platform::ConfigurationPreferencesService::system());

    // True at once when already monitoring; false when the preferences cannot be opened or their
    // changes cannot be followed.
    bool startMonitoring() override;
    // Reads the setting again and calls the handler with it, changed or not.
    void airplaneModeStatusChanged();
    void fetchAndUpdateAirplaneModeStatus();
    GVAirplaneModeStatus airplaneModeStatus();

    Handler airplaneModeChangedHandler() const;
    void setAirplaneModeChangedHandler(Handler handler) override;
    std::shared_ptr<platform::ConfigurationPreferences> radioPrefs() const;
    void setRadioPrefs(std::shared_ptr<platform::ConfigurationPreferences> prefs);
    // The last value read: none, or whether airplane mode is on.
    std::optional<bool> airplaneModeStatusInternal() const;
    void setAirplaneModeStatusInternal(std::optional<bool> value);
    bool monitoring() const;
    void setMonitoring(bool monitoring);

private:
    GVSystemSettingsMonitor(std::shared_ptr<platform::DispatchQueue> queue,
                            std::shared_ptr<platform::ConfigurationPreferencesService> service);
    void openPreferences();

    const std::shared_ptr<platform::DispatchQueue> fQueue;
    const std::shared_ptr<platform::ConfigurationPreferencesService> fService;
    // Held by startMonitoring and around each status delivery.
    std::recursive_mutex fLock;

    mutable std::mutex fMutex; // guards the members below
    bool fMonitoring = false;
    Handler fHandler;
    std::shared_ptr<platform::ConfigurationPreferences> fRadioPrefs;
    std::optional<bool> fStatusInternal;
    bool fGoodRead = false;    // the file has read well since the value was last cleared
    std::string fDamageLogged; // what was last logged about a damaged file; empty after a good read
};

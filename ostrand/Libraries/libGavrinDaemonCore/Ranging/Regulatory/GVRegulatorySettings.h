// The daemon's current regulatory state (country, group, battery case, airplane mode, UWB
// switch) and the channels it allows: a channel is enabled only while all three of its sources
// allow it. Setters answer whether the channel setting or the power table changed; until the
// first snapshot has been taken they apply their change but answer that nothing changed, so
// the first reader pulls the whole state and later changes are pushed. Setters run on one queue;
// snapshots may be taken from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "LumoRegulatoryCompliance.h"
#include "LumoTypes.h"

class GVRegulatorySettings {
public:
    enum class ChannelPreferenceSource : uint8_t { Airplane = 0, RegulatoryArea = 1, UwbSwitch = 2 };

    struct Snapshot {
        bool uwbAllowed = false;
        std::string iso;
        uint8_t group = kRegulatoryNoGroup;
        uint16_t flags = 0; // bit 0: a battery case is attached
        bool operator==(const Snapshot &) const = default;
    };

    struct UpdateResult {
        bool isChannelSettingChanged = false;
        bool isPowerTableChanged = false;
        bool operator==(const UpdateResult &) const = default;
    };

    explicit GVRegulatorySettings(LumoRegulatoryCompliance &compliance = LumoRegulatoryCompliance::instance());

    UpdateResult setAirplaneMode(bool on);
    UpdateResult setBatteryCaseStatus(bool attached);
    UpdateResult setUwbSwitch(bool on);
    // Also persists the area for every new code the country table knows.
    UpdateResult setIsoCountry(const std::string &code);
    UpdateResult clearIsoCountry();
    Snapshot getRegulatorySettingsLocked();

private:
    // Both need fMutex held.
    bool updateChannelSetting(Lumo::LumoChannelConfig channel);
    bool anyChannelEnabled() const;
    UpdateResult updateBothChannels();
    // The answer a setter gives: nothing while no snapshot has been taken (logged with `line`).
    UpdateResult report(const char *line, UpdateResult computed) const;
    void setPreference(ChannelPreferenceSource source, bool value);

    LumoRegulatoryCompliance *const fCompliance;
    std::string fIsoCountry;
    uint8_t fRegulatoryGroup = kRegulatoryNoGroup;
    bool fBatteryCaseStatus = false;
    bool fUwbSwitch = false;
    bool fAirplaneMode = false;
    std::map<Lumo::LumoChannelConfig, std::map<ChannelPreferenceSource, bool>> fChannelPref;
    std::map<Lumo::LumoChannelConfig, bool> fChannelEnabled;
    mutable std::mutex fMutex;
    bool fSettingsRead = false;
};

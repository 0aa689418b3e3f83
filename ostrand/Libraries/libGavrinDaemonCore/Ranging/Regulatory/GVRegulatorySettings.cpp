/*
 * Keeps three permissions for each channel and combines them into one enabled flag per channel. A
 * setter stores its input, has updateBothChannels() recompute the flags, and passes the outcome
 * through report(), which withholds it until getRegulatorySettingsLocked() has run once. fMutex
 * guards the state shared between the setters' queue and the snapshot readers. setIsoCountry()
 * differs in doing its table lookup and its persisting outside that lock.
 */
#include "GVRegulatorySettings.h"

#include "LumoLog.h"

namespace {

using Channel = Lumo::LumoChannelConfig;
using Source = GVRegulatorySettings::ChannelPreferenceSource;

const platform::log::Channel &log() { return lumo::generalLog(); }

const char *channelName(Channel channel) { return channel == Channel::CH5 ? "CH5" : "CH9"; }

} // namespace

// Airplane and RegulatoryArea start as refusals, so no channel is enabled until airplane mode is
// reported off and a permitting country is set. Every map entry is created here because later code
// reads them with at(), which throws on a missing key.
GVRegulatorySettings::GVRegulatorySettings(LumoRegulatoryCompliance &compliance) : fCompliance(&compliance) {
    for (Channel channel : {Channel::CH5, Channel::CH9}) {
        fChannelPref[channel] = {{Source::Airplane, false}, {Source::RegulatoryArea, false}, {Source::UwbSwitch, true}};
        fChannelEnabled[channel] = false;
    }
    log().notice("regulatory,settings,init");
}

// Returns true only when the combined flag flips. With all three permissions true and the flag
// still false it stores true and reports a change; the same call again reports none.
bool GVRegulatorySettings::updateChannelSetting(Channel channel) {
    const auto &prefs = fChannelPref.at(channel);
    log().notice("regulatory,settings,fChannelPref[%s][Airplane],%d", channelName(channel),
                 prefs.at(Source::Airplane) ? 1 : 0);
    log().notice("regulatory,settings,fChannelPref[%s][RegulatoryArea],%d", channelName(channel),
                 prefs.at(Source::RegulatoryArea) ? 1 : 0);
    log().notice("regulatory,settings,fChannelPref[%s][UwbSwitch],%d", channelName(channel),
                 prefs.at(Source::UwbSwitch) ? 1 : 0);
    bool enabled = true;
    for (const auto &[source, allowed] : prefs) {
        if (!allowed) {
            enabled = false;
            break;
        }
    }
    // A reference, so the assignment below updates the map itself.
    bool &current = fChannelEnabled.at(channel);
    log().notice("regulatory,settings,ch,%s,current,%d,newChannelPreference,%d", channelName(channel), current ? 1 : 0,
                 enabled ? 1 : 0);
    if (enabled == current) {
        return false;
    }
    current = enabled;
    return true;
}

bool GVRegulatorySettings::anyChannelEnabled() const {
    for (const auto &[channel, enabled] : fChannelEnabled) {
        if (enabled) {
            return true;
        }
    }
    return false;
}

GVRegulatorySettings::UpdateResult GVRegulatorySettings::updateBothChannels() {
    // Both calls are made before the results are combined; joined directly by ||, a change on CH5
    // would skip CH9 and leave its flag stale.
    const bool ch5 = updateChannelSetting(Channel::CH5);
    const bool ch9 = updateChannelSetting(Channel::CH9);
    return {ch5 || ch9, false};
}

// For sources that treat both channels alike. setIsoCountry() writes its entries one by one, since
// a country may allow only one channel.
void GVRegulatorySettings::setPreference(Source source, bool value) {
    for (auto &[channel, prefs] : fChannelPref) {
        prefs[source] = value;
    }
}

// Expects fMutex held, as it reads fSettingsRead. The change is already stored by now; only the
// answer is dropped. `line` must hold two %d, for the channel flag and the power-table flag.
GVRegulatorySettings::UpdateResult GVRegulatorySettings::report(const char *line, UpdateResult computed) const {
    if (fSettingsRead) {
        return computed;
    }
    log().notice(line, computed.isChannelSettingChanged ? 1 : 0, computed.isPowerTableChanged ? 1 : 0);
    return {};
}

GVRegulatorySettings::UpdateResult GVRegulatorySettings::setAirplaneMode(bool on) {
    std::lock_guard<std::mutex> lock(fMutex);
    log().notice("regulatory,settings,setAirplaneMode,%d", on ? 1 : 0);
    fAirplaneMode = on;
    // The map stores permissions, so airplane mode on becomes false.
    setPreference(Source::Airplane, !on);
    return report("regulatory,settings,setAirplaneMode,ignoreUpdates,isChannelSettingChanged,%d,isPowerTableChanged,%d",
                  updateBothChannels());
}

GVRegulatorySettings::UpdateResult GVRegulatorySettings::setBatteryCaseStatus(bool attached) {
    std::lock_guard<std::mutex> lock(fMutex);
    // Compared before the new status is stored. The case never affects channels, and a first
    // report of "detached" is no change because the status starts as false.
    const UpdateResult result{false, attached != fBatteryCaseStatus};
    fBatteryCaseStatus = attached;
    return report(
        "regulatory,settings,setBatteryCaseStatus,ignoreUpdates,isChannelSettingChanged,%d,isPowerTableChanged,%d",
        result);
}

GVRegulatorySettings::UpdateResult GVRegulatorySettings::setUwbSwitch(bool on) {
    std::lock_guard<std::mutex> lock(fMutex);
    log().notice("regulatory,settings,setUwbSwitch,%d", on ? 1 : 0);
    fUwbSwitch = on;
    setPreference(Source::UwbSwitch, on);
    return report("regulatory,settings,setUwbSwitch,ignoreUpdates,isChannelSettingChanged,%d,isPowerTableChanged,%d",
                  updateBothChannels());
}

GVRegulatorySettings::UpdateResult GVRegulatorySettings::setIsoCountry(const std::string &code) {
    // Only this queue writes the country, so it is compared and looked up before the lock is
    // taken, and persisted after it is released: the database's lock is never taken under ours.
    log().notice("regulatory,settings,setIsoCountry,current,%s,new,%s", fIsoCountry, code);
    // A repeated code ends here and is not persisted again, so the stored timestamp keeps the time
    // of the last change.
    if (code == fIsoCountry) {
        return {};
    }
    RegulatoryCountryParams params;
    // An unknown code leaves the previous country and its permissions in force.
    if (!fCompliance->getRegulatoryCountryParams(code, params)) {
        return {};
    }
    UpdateResult result;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        log().notice("regulatory,settings,countryAvailable, iso,%s,name,%s,ch5,%d,ch9,%d,group,%s", code, params.name,
                     params.ch5, params.ch9, LumoRegulatoryCompliance::isoGroupName(params.group));
        // Must be taken before the permissions change, to be compared with `after` below.
        const bool before = anyChannelEnabled();
        fChannelPref.at(Channel::CH5)[Source::RegulatoryArea] = params.ch5 != 0;
        fChannelPref.at(Channel::CH9)[Source::RegulatoryArea] = params.ch9 != 0;
        const UpdateResult channels = updateBothChannels();
        fIsoCountry = code;
        // A new group counts as a power-table change only if some channel is enabled both before
        // and after. Moving between two groups with CH9 enabled throughout reports it; when UWB is
        // just coming on or going off, only the channel change is reported.
        const bool groupChanged = params.group != fRegulatoryGroup;
        fRegulatoryGroup = params.group;
        const bool after = anyChannelEnabled();
        result =
            report("regulatory,settings,setIsoCountry,ignoreUpdates,isChannelSettingChanged,%d,isPowerTableChanged,%d",
                   {channels.isChannelSettingChanged, groupChanged && before && after});
    }
    // Persisted even when report() withheld the answer. No time is passed, so the area is stamped
    // with the current time.
    fCompliance->setRegulatoryArea(code);
    return result;
}

// Only the code and the area permissions are dropped; the group and the persisted area stay.
// Because the code is now empty, setting the same country again is handled as new.
GVRegulatorySettings::UpdateResult GVRegulatorySettings::clearIsoCountry() {
    std::lock_guard<std::mutex> lock(fMutex);
    fIsoCountry.clear();
    setPreference(Source::RegulatoryArea, false);
    return report("regulatory,settings,setUwbSwitch,clearIsoCountry,isChannelSettingChanged,%d,isPowerTableChanged,%d",
                  updateBothChannels());
}

// Takes fMutex itself, so it must not be called with the lock held.
GVRegulatorySettings::Snapshot GVRegulatorySettings::getRegulatorySettingsLocked() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fSettingsRead) {
        log().notice("regulatory,settings,getRegulatorySettingsLocked");
    }
    // Set under the same lock that the copy is made under, so a later change cannot fall between
    // the snapshot and the first reported update.
    fSettingsRead = true;
    return {anyChannelEnabled(), fIsoCountry, fRegulatoryGroup, static_cast<uint16_t>(fBatteryCaseStatus ? 1 : 0)};
}

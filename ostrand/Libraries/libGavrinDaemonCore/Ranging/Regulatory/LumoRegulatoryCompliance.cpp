/*
 * Answers which channels and transmit power a country allows, keeps the last regulatory area
 * across restarts, and reads test overrides from a preferences suite. The area lives in memory and
 * in a property list: until unlock() is called it is only cached, then the cached area is written
 * or, if there is none, the stored one is read. fMutex guards that state, and the area methods
 * ending in "Locked" expect it held. Country answers come from kRegulatoryCountryTable and the
 * device's power tables, without that lock. Some overrides are read once and kept, others on every
 * call.
 */
#include "LumoRegulatoryCompliance.h"

#include <cmath>
#include <limits>

#include "LumoLog.h"
#include "RegulatoryCountryTable.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/preferences.h"

namespace {

// 11323 days of 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// Written to the file in place of an empty area code.
constexpr const char *kInvalidArea = "_SPL::INVALID";

const platform::log::Channel &log() { return lumo::generalLog(); }

// Seconds since 2001-01-01 00:00:00 UTC.
double absoluteTimeNow() {
    // A wall time of 978307201.5 gives 1.5.
    const platform::clock::WallTime wall = platform::clock::wallTime();
    return static_cast<double>(wall.seconds) + static_cast<double>(wall.nanoseconds) / 1e9 - kSecondsFrom1970To2001;
}

// The nearest float; a finite value beyond float's range becomes an infinity instead of
// undefined behaviour.
float toFloat(double v) {
    // 1e39 becomes positive infinity. A NaN is not finite, so it skips this branch and is simply
    // converted.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(v);
}

// The suite, or null when its file is present but does not read.
std::shared_ptr<platform::Preferences> openSuite(const std::string &suite) {
    // Null stands for an unreadable suite, not for an absent key; the readers below keep the two
    // apart.
    auto prefs = platform::Preferences::suite(suite);
    return prefs && prefs->canBeOpened() ? prefs : nullptr;
}

} // namespace

// Created on first use, which the language makes thread-safe, and never deleted, so callers still
// running at process exit do not meet a destroyed object.
LumoRegulatoryCompliance &LumoRegulatoryCompliance::instance() {
    static LumoRegulatoryCompliance *const database = new LumoRegulatoryCompliance(
        platform::currentDeviceType(), kRegulatoryDefaultsSuite, platform::resolvePath(kRegulatoryAreaFile));
    return *database;
}

LumoRegulatoryCompliance::LumoRegulatoryCompliance(platform::DeviceType deviceType, std::string suite,
                                                   std::string areaPath)
    : fSuite(std::move(suite)), fAreaPath(std::move(areaPath)), fTables(selectDeviceTxPowerTables(deviceType)) {
    // Fixed for the life of the object: changing the preference later does not alter the country
    // answers.
    fChannel5Enabled = isChannel5Enabled();
    logDefaults();
}

// ---- the persisted area ----

void LumoRegulatoryCompliance::unlock() {
    std::lock_guard<std::mutex> lock(fMutex);
    // Must be set before either branch, since both the write and the file read below are refused
    // while it is false.
    fFirstUnlocked = true;
    log().notice("regulatory,persistent,unlock,fRegulatoryArea,%s,ts,%.1f", fRegulatoryArea, fRegulatoryAreaTimestamp);
    // An area set before the unlock takes precedence over the stored one and overwrites it.
    if (fRegulatoryAreaCached) {
        log().notice("regulatory,persistent,unlock,write,fRegulatoryArea,%s,ts,%.1f", fRegulatoryArea,
                     fRegulatoryAreaTimestamp);
        // A copy, because the callee assigns to fRegulatoryArea while still using its argument.
        // The cached timestamp goes along, so the file records when the area was set, not when the
        // device was unlocked.
        const std::string area = fRegulatoryArea;
        setRegulatoryAreaLocked(area, fRegulatoryAreaTimestamp);
    } else {
        RegulatoryAreaStatus status;
        // Fills the fields directly but does not mark them as cached, so later queries read the
        // file again. After a failed read the area is empty.
        getRegulatoryAreaLocked(fRegulatoryArea, fRegulatoryAreaTimestamp, status);
        log().notice("regulatory,persistent,unlock,read,fRegulatoryArea,%s,ts,%.1f", fRegulatoryArea,
                     fRegulatoryAreaTimestamp);
    }
}

// A timestamp of 0 stands for the current time.
bool LumoRegulatoryCompliance::setRegulatoryArea(const std::string &area) { return setRegulatoryArea(area, 0); }

bool LumoRegulatoryCompliance::setRegulatoryArea(const std::string &area, double timestamp) {
    std::lock_guard<std::mutex> lock(fMutex);
    return setRegulatoryAreaLocked(area, timestamp);
}

// Memory is updated before the file, so after a failed write the method returns false while
// getRegulatoryArea() already answers with the new area.
bool LumoRegulatoryCompliance::setRegulatoryAreaLocked(const std::string &area, double timestamp) {
    fRegulatoryArea = area;
    fRegulatoryAreaCached = true;
    if (timestamp == 0) {
        timestamp = absoluteTimeNow();
    }
    // Memory keeps the full double. Near 700000000 neighbouring floats lie 64 seconds apart, so
    // 700000001 is read back from the file as 700000000.
    fRegulatoryAreaTimestamp = timestamp;
    log().notice("regulatory,persistent,setRegulatoryArea,fRegulatoryArea,%s,ts,%.1f", fRegulatoryArea,
                 fRegulatoryAreaTimestamp);
    // True here means accepted, not written; unlock() writes the cached area later.
    if (!fFirstUnlocked) {
        log().notice("regulatory,persistent,setRegulatoryArea,locked,notWriting");
        return true;
    }
    // The file keeps the time as a 4-byte real.
    const platform::Value settings(platform::Dictionary{
        {"RA", platform::Value(area.empty() ? std::string(kInvalidArea) : area)},
        {"RATimestamp", platform::Value(static_cast<double>(toFloat(timestamp)))},
    });
    std::string error;
    // The encoded bytes are discarded. This step only tells a serialization failure from a write
    // failure in the log.
    if (!platform::plist::encode(settings, platform::plist::Format::Binary, &error)) {
        log().error("regulatory,persistent,setRegulatoryArea,Cannot serialize regulatory settings, error,%@", error);
        return false;
    }
    if (!platform::plist::writeFile(fAreaPath, settings, platform::plist::Format::Binary, &error,
                                    platform::kOwnerOnlyProtection)) {
        log().error("regulatory,persistent,setRegulatoryArea,Cant write to regulatory settings file, error, %@", error);
        return false;
    }
    log().notice("regulatory,persistent,setRegulatoryArea,written,%@", settings);
    return true;
}

bool LumoRegulatoryCompliance::getRegulatoryArea(std::string &area) {
    RegulatoryAreaStatus status;
    return getRegulatoryArea(area, status);
}

bool LumoRegulatoryCompliance::getRegulatoryArea(std::string &area, RegulatoryAreaStatus &status) {
    std::lock_guard<std::mutex> lock(fMutex);
    double timestamp = 0;
    return getRegulatoryAreaLocked(area, timestamp, status);
}

// Without a status, a false return does not tell a missing file from a damaged one.
bool LumoRegulatoryCompliance::getRegulatoryArea(std::string &area, double &timestamp) {
    std::lock_guard<std::mutex> lock(fMutex);
    RegulatoryAreaStatus status;
    return getRegulatoryAreaLocked(area, timestamp, status);
}

// Tries the cache, then the file. A true return does not promise an area: before the first unlock
// with nothing cached it is true with an empty area, and `timestamp` is left as the caller had it.
bool LumoRegulatoryCompliance::getRegulatoryAreaLocked(std::string &area, double &timestamp,
                                                       RegulatoryAreaStatus &status) {
    area.clear();
    status = RegulatoryAreaStatus::Available;
    // Once an area has been set in this process, the file is no longer consulted.
    if (fRegulatoryAreaCached) {
        area = fRegulatoryArea;
        timestamp = fRegulatoryAreaTimestamp;
        log().notice("regulatory,persistent,getRegulatoryArea,fromCache,fRegulatoryArea,%s,ts,%.1f", area, timestamp);
        return true;
    }
    if (!fFirstUnlocked) {
        log().notice("regulatory,persistent,getRegulatoryArea,noCache,locked,returnNothing");
        return true;
    }
    // Only a missing file is "no stored area"; whatever else fails is a damaged one.
    status = RegulatoryAreaStatus::Damaged;
    const platform::plist::FileContents contents = platform::plist::readFile(fAreaPath);
    switch (contents.status) {
    case platform::plist::FileStatus::Missing:
        status = RegulatoryAreaStatus::Missing;
        log().error("regulatory,persistent,getRegulatoryArea,Cant read from regulatory settings file, error, %@",
                    "no such file");
        return false;
    case platform::plist::FileStatus::Unreadable:
        log().error("regulatory,persistent,getRegulatoryArea,Cant read from regulatory settings file, error, %@",
                    "the file cannot be read");
        return false;
    case platform::plist::FileStatus::Corrupt:
        log().error("regulatory,persistent,getRegulatoryArea,Cannot deserialize regulatory settings, error,%@",
                    "not a property list");
        return false;
    case platform::plist::FileStatus::Ok:
        break;
    }
    // Both entries are checked before either output is written, so a file with a code but no
    // numeric time yields no area and stays marked as damaged.
    const platform::Value *code = contents.value->find("RA");
    if (!code || !code->isString()) {
        log().error("regulatory,persistent,getRegulatoryArea,nsIsoCode,null");
        return false;
    }
    const platform::Value *time = contents.value->find("RATimestamp");
    if (!time || !time->isNumber()) {
        log().error("regulatory,persistent,getRegulatoryArea,nsTimestamp,null");
        return false;
    }
    // Only now is the file known to be whole, so the status set before reading is reversed.
    status = RegulatoryAreaStatus::Available;
    area = *code->string();
    timestamp = *time->doubleValue();
    log().notice("regulatory,persistent,getRegulatoryArea,fromFile,fRegulatoryArea,%s,ts,%.1f", area, timestamp);
    return true;
}

// ---- country answers ----

bool LumoRegulatoryCompliance::getRegulatoryCountryParams(const std::string &key,
                                                          RegulatoryCountryParams &params) const {
    // For an unknown country `params` is left untouched.
    const RegulatoryCountryRow *row = kRegulatoryCountryTable.find(key);
    if (!row) {
        log().notice("regulatory,comp,getRegulatoryCountryParams,cantFind,country,%s", key);
        return false;
    }
    log().notice("regulatory,comp,getRegulatoryCountryParams,found,country,%s", key);
    params.name = std::string(row->name);
    params.iso = std::string(row->iso);
    // Channel 5 needs both the country's row and the test preference; without the preference it is
    // 0 for every country. Channel 9 follows the row alone.
    params.ch5 = fChannel5Enabled ? row->ch5 : 0;
    params.ch9 = row->ch9;
    params.group = static_cast<uint8_t>(row->group);
    return true;
}

// Channel 9 is listed before channel 5. An unknown country gives an empty list, and a row that
// allows both gives only channel 9 while the channel 5 preference is off.
std::vector<Lumo::LumoChannelConfig> LumoRegulatoryCompliance::getDesignatedRfChannels(const std::string &iso) const {
    std::vector<Lumo::LumoChannelConfig> channels;
    RegulatoryCountryParams params;
    if (!getRegulatoryCountryParams(iso, params)) {
        log().notice("regulatory,settings,getDesignatedRfChannels,country,%s,ch5,%d,ch9,%d,note,%s", iso, 0, 0,
                     "unknownCountry");
        return channels;
    }
    if (params.ch9) {
        channels.push_back(Lumo::LumoChannelConfig::CH9);
    }
    if (params.ch5) {
        channels.push_back(Lumo::LumoChannelConfig::CH5);
    }
    log().notice("regulatory,settings,getDesignatedRfChannels,country,%s,ch5,%d,ch9,%d,note,%s", iso,
                 params.ch5 ? 1 : 0, params.ch9 ? 1 : 0, "fromCountryTable");
    return channels;
}

// Returns a reference, with an empty table for an unknown country. The provider passes the
// snapshot's flags, where bit 0 stands for an attached battery case, so one country can have
// different tables.
const TxPowerTable &LumoRegulatoryCompliance::getDesignatedTxPowerTable(const std::string &iso, uint16_t flags) const {
    RegulatoryCountryParams params;
    if (!getRegulatoryCountryParams(iso, params)) {
        return emptyTxPowerTable();
    }
    log().notice("regulatory,settings,getDesignatedTxPowerTable,country,%s,isoGroup,%s,flags,%d", iso,
                 isoGroupName(params.group), flags);
    return getTxPowerTableForGroup(fTables, params.group, flags);
}

// The order must match the group numbers, as in the provider's kGroupNames: 1 is "EU", and 8 or
// more gives "UNK".
std::string LumoRegulatoryCompliance::isoGroupName(uint8_t group) {
    static const char *const kNames[] = {"US", "EU", "TW", "CN", "JP", "KR", "RU", "AR"};
    return group < std::size(kNames) ? kNames[group] : "UNK";
}

bool LumoRegulatoryCompliance::isChannel5Enabled() {
    // The first call decides the value, even if several threads arrive together. An unreadable
    // suite or an absent key counts as off.
    std::call_once(fChannel5Once, [&] {
        bool on = false;
        fChannel5Value = getDefaultBool(fSuite, "RegulatoryChannel5EnabledTestValue", on) && on;
    });
    return fChannel5Value;
}

// ---- preference readers ----

bool LumoRegulatoryCompliance::getDefaultString(const std::string &suite, const std::string &key, std::string &out) {
    // In all four readers, true means that the suite could be opened, not that the key exists. An
    // absent key reads as an empty string, false or 0, and `out` is left alone only when false is
    // returned.
    auto prefs = openSuite(suite);
    if (!prefs) {
        return false;
    }
    out = prefs->stringValue(key).value_or(std::string());
    return true;
}

bool LumoRegulatoryCompliance::getDefaultBool(const std::string &suite, const std::string &key, bool &out) {
    auto prefs = openSuite(suite);
    if (!prefs) {
        return false;
    }
    out = prefs->boolValue(key).value_or(false);
    return true;
}

bool LumoRegulatoryCompliance::getDefaultFloat(const std::string &suite, const std::string &key, float &out) {
    auto prefs = openSuite(suite);
    if (!prefs) {
        return false;
    }
    // Goes through toFloat() because a stored double may exceed float's range.
    out = toFloat(prefs->doubleValue(key).value_or(0.0));
    return true;
}

bool LumoRegulatoryCompliance::getDefaultInteger(const std::string &suite, const std::string &key, int32_t &out) {
    auto prefs = openSuite(suite);
    if (!prefs) {
        return false;
    }
    const int64_t value = prefs->integerValue(key).value_or(0);
    // A number that does not fit is read as 0 instead of being cut to its low bits: 3000000000
    // exceeds 2147483647, so `out` is 0 and the read still counts as done.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        log().error("regulatory,defaults,%s,notA32BitInteger,%lld,readAs,0", key, static_cast<long long>(value));
        out = 0;
        return true;
    }
    out = static_cast<int32_t>(value);
    return true;
}

void LumoRegulatoryCompliance::logDefaults() {
    enum class Kind { String, Bool, Float, Integer };
    static const struct {
        const char *key;
        Kind kind;
    } kKeys[] = {
        {"RegulatoryLastIso", Kind::String},
        {"RegulatoryLocationTest", Kind::Bool},
        {"RegulatoryLocationLatTestValue", Kind::Float},
        {"RegulatoryLocationLonTestValue", Kind::Float},
        {"RegulatoryDisabledSkuTestValue", Kind::String},
        {"RegulatoryChannel5EnabledTestValue", Kind::Bool},
        {"RegulatoryMccOosTestValue", Kind::Bool},
        {"RegulatoryBackoffDurationTestValue", Kind::Integer},
        {"RegulatoryLocationBundleTestValue", Kind::String},
        {"RegulatoryTestMccAllowedValue", Kind::Bool},
        {"RegulatoryChannel5CountryTestMccValue", Kind::String},
        {"RegulatoryTestMccAgeValue", Kind::Integer},
        {"RegulatoryTestLocationAgeValue", Kind::Integer},
        {"RegulatoryTestLocationTimeoutsConfigValue", Kind::Bool},
        {"RegulatoryTestLocationTimeoutValue", Kind::Integer},
        {"RegulatoryTestLocationRetryIntervalValue", Kind::Integer},
        {"RegulatoryTestLocationNumRetriesValue", Kind::Integer},
    };
    // Each key goes through the reader for its kind, so the log shows the value as the code would
    // see it, including a 32-bit overflow read as 0.
    for (const auto &k : kKeys) {
        bool read = false;
        switch (k.kind) {
        case Kind::String: {
            std::string v;
            if ((read = getDefaultString(fSuite, k.key, v))) {
                log().notice("regulatory,defaults,%s,%s", k.key, v);
            }
            break;
        }
        case Kind::Bool: {
            bool v = false;
            if ((read = getDefaultBool(fSuite, k.key, v))) {
                log().notice("regulatory,defaults,%s,%d", k.key, v ? 1 : 0);
            }
            break;
        }
        case Kind::Float: {
            float v = 0;
            if ((read = getDefaultFloat(fSuite, k.key, v))) {
                log().notice("regulatory,defaults,%s,%.2f", k.key, static_cast<double>(v));
            }
            break;
        }
        case Kind::Integer: {
            int32_t v = 0;
            if ((read = getDefaultInteger(fSuite, k.key, v))) {
                log().notice("regulatory,defaults,%s,%d", k.key, v);
            }
            break;
        }
        }
        // Reached only when the suite cannot be opened; an absent key is logged with its empty or
        // zero value.
        if (!read) {
            log().notice("regulatory,defaults,%s,undefined", k.key);
        }
    }
}

// ---- test and override values ----

bool LumoRegulatoryCompliance::getTestLocation(double &latitude, double &longitude, double &altitude,
                                               double &uncertainty) {
    // The switch must be on before the coordinates count. The outputs are written only on success,
    // so on false the caller's own values stand.
    bool on = false;
    if (!getDefaultBool(fSuite, "RegulatoryLocationTest", on) || !on) {
        return false;
    }
    // Both read before either is written, so a failed read leaves the fix whole.
    float lat = 0, lon = 0;
    // A coordinate that is not set reads as 0 and does not fail: with only a latitude of 10
    // stored, the location is 10, 0.
    if (!getDefaultFloat(fSuite, "RegulatoryLocationLatTestValue", lat) ||
        !getDefaultFloat(fSuite, "RegulatoryLocationLonTestValue", lon)) {
        return false;
    }
    latitude = lat;
    longitude = lon;
    log().notice("regulatory,defaults,testLocation,lat,%.6f,lon,%.6f", latitude, longitude);
    altitude = 0;
    uncertainty = 0;
    return true;
}

bool LumoRegulatoryCompliance::isMccOutOfServiceTest() {
    bool on = false;
    // Read on every call, so a changed preference takes effect without a restart.
    return getDefaultBool(fSuite, "RegulatoryMccOosTestValue", on) && on;
}

bool LumoRegulatoryCompliance::getBackoffDuration(int32_t &duration, int32_t defaultDuration) {
    int32_t value = 0;
    // Only a positive override counts: with a default of 60, a stored 30 gives 30, while 0, -5 or
    // an unreadable suite gives 60.
    duration =
        getDefaultInteger(fSuite, "RegulatoryBackoffDurationTestValue", value) && value > 0 ? value : defaultDuration;
    log().notice("regulatory,defaults,backoffDuration,%d", duration);
    return true;
}

bool LumoRegulatoryCompliance::getLocationBundleTestValue(std::string &out) {
    const bool read = getDefaultString(fSuite, "RegulatoryLocationBundleTestValue", out);
    log().notice("regulatory,defaults,bundle,%s", out);
    // An absent key reads as an empty string, so emptiness has to be ruled out before the value
    // counts as set.
    return read && !out.empty();
}

bool LumoRegulatoryCompliance::getDisabledSkuTestValue(std::string &out) {
    // Unlike the bundle value, this can return true with an empty string; the caller has to check
    // for that.
    return getDefaultString(fSuite, "RegulatoryDisabledSkuTestValue", out);
}

std::string LumoRegulatoryCompliance::getChannel5CountryTestMcc() {
    // Two preferences are needed: the switch, then the value, which is read only when the switch
    // is on. The result is kept, so later changes to either are not seen.
    std::call_once(fTestMccOnce, [&] {
        bool allowed = false;
        if (getDefaultBool(fSuite, "RegulatoryTestMccAllowedValue", allowed) && allowed &&
            !getDefaultString(fSuite, "RegulatoryChannel5CountryTestMccValue", fTestMcc)) {
            fTestMcc.clear();
        }
    });
    return fTestMcc;
}

// `once` and `kept` must belong together and to one key: after the first call `key` is ignored and
// `kept` is returned. A kept 0 stands for "no override", whether the key was absent, zero, out of
// range or unreadable.
int32_t LumoRegulatoryCompliance::readIntegerOnce(std::once_flag &once, int32_t &kept, const char *key) {
    std::call_once(once, [&] {
        if (!getDefaultInteger(fSuite, key, kept)) {
            kept = 0;
        }
    });
    return kept;
}

// `seconds` is overwritten even when the answer is false, and is then 0. A negative age counts as
// set.
bool LumoRegulatoryCompliance::getTestMccAge(double &seconds) {
    seconds = readIntegerOnce(fMccAgeOnce, fMccAge, "RegulatoryTestMccAgeValue");
    return seconds != 0;
}

bool LumoRegulatoryCompliance::getTestLocationAge(double &seconds) {
    seconds = readIntegerOnce(fLocationAgeOnce, fLocationAge, "RegulatoryTestLocationAgeValue");
    return seconds != 0;
}

bool LumoRegulatoryCompliance::getTestFileUpdateInterval(int64_t &seconds) {
    const int32_t interval = readIntegerOnce(fFileIntervalOnce, fFileInterval, "RegulatoryTestFileUpdateIntervalValue");
    // Here, unlike the two ages above, the caller's value is left alone when there is no override.
    if (interval == 0) {
        return false;
    }
    seconds = interval;
    return true;
}

// The three values count only as a set. With a timeout of 10 and a retry interval of 0, the number
// of retries is not even read and the whole override is refused. The outcome is settled on the
// first call.
bool LumoRegulatoryCompliance::getTestLocationTimeouts(int32_t &timeout, int32_t &retryInterval, int32_t &retries) {
    std::call_once(fTimeoutsOnce, [&] {
        bool on = false;
        if (!getDefaultBool(fSuite, "RegulatoryTestLocationTimeoutsConfigValue", on) || !on) {
            return;
        }
        // In this order, stopping at the first that fails or reads 0.
        fTimeoutsValid = getDefaultInteger(fSuite, "RegulatoryTestLocationTimeoutValue", fTimeout) && fTimeout != 0 &&
                         getDefaultInteger(fSuite, "RegulatoryTestLocationRetryIntervalValue", fRetryInterval) &&
                         fRetryInterval != 0 &&
                         getDefaultInteger(fSuite, "RegulatoryTestLocationNumRetriesValue", fRetries) && fRetries != 0;
    });
    // The fields may be partly filled after a refused set, so this flag and not their values
    // decides; on false the caller's three values are untouched.
    if (!fTimeoutsValid) {
        return false;
    }
    timeout = fTimeout;
    retryInterval = fRetryInterval;
    retries = fRetries;
    return true;
}

// The process-wide regulatory compliance database: per-country answers from the country table
// and the running model's transmit-power tables, the regulatory area kept across restarts in
// "/var/db/ostrand/reg.plist" (read and written only once the device has been unlocked since
// boot), and the regulatory test values of the suite "com.quenta.ostrand". It holds no thread;
// callers on any queue may use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LumoTypes.h"
#include "RegulatoryCountryParams.h"
#include "TxPowerTables.h"
#include "platform/device_type.h"

inline constexpr const char *kRegulatoryDefaultsSuite = "com.quenta.ostrand";
inline constexpr const char *kRegulatoryAreaFile = "/var/db/ostrand/reg.plist";

// What a read of the stored area found, for a caller that must tell a damaged file from none.
enum class RegulatoryAreaStatus : uint8_t {
    Available, // answered: from this process's cache, empty while locked, or from the file
    Missing,   // no file
    Damaged,   // a file that does not read or holds no valid area
};

class LumoRegulatoryCompliance {
public:
    // Built on first use, never destroyed: a queue still running at exit may ask it.
    static LumoRegulatoryCompliance &instance();

    // The process instance uses the device's type, the daemon's suite and the area file under the
    // state root; tests make their own.
    LumoRegulatoryCompliance(platform::DeviceType deviceType, std::string suite, std::string areaPath);
    LumoRegulatoryCompliance(const LumoRegulatoryCompliance &) = delete;
    LumoRegulatoryCompliance &operator=(const LumoRegulatoryCompliance &) = delete;

    // The persisted area.
    void unlock();
    bool setRegulatoryArea(const std::string &area);
    bool setRegulatoryArea(const std::string &area, double timestamp);
    bool getRegulatoryArea(std::string &area);
    bool getRegulatoryArea(std::string &area, RegulatoryAreaStatus &status);
    bool getRegulatoryArea(std::string &area, double &timestamp);

    // Country answers.
    bool getRegulatoryCountryParams(const std::string &key, RegulatoryCountryParams &params) const;
    std::vector<Lumo::LumoChannelConfig> getDesignatedRfChannels(const std::string &iso) const;
    const TxPowerTable &getDesignatedTxPowerTable(const std::string &iso, uint16_t flags) const;
    static std::string isoGroupName(uint8_t group);
    bool isChannel5Enabled();
    const std::vector<std::string> &getBatteryCaseModels() const { return fTables.batteryCaseModels; }

    // Preference readers: false only when the suite cannot be opened (`out` untouched then). An
    // absent key, or one of another kind, reads as empty, false or 0.
    static bool getDefaultString(const std::string &suite, const std::string &key, std::string &out);
    static bool getDefaultBool(const std::string &suite, const std::string &key, bool &out);
    static bool getDefaultFloat(const std::string &suite, const std::string &key, float &out);
    // An integer beyond 32 bits reads as 0.
    static bool getDefaultInteger(const std::string &suite, const std::string &key, int32_t &out);

    // Test and override values.
    bool getTestLocation(double &latitude, double &longitude, double &altitude, double &uncertainty);
    bool isMccOutOfServiceTest();
    bool getBackoffDuration(int32_t &duration, int32_t defaultDuration);
    bool getLocationBundleTestValue(std::string &out);
    bool getDisabledSkuTestValue(std::string &out);
    std::string getChannel5CountryTestMcc();
    bool getTestMccAge(double &seconds);
    bool getTestLocationAge(double &seconds);
    bool getTestFileUpdateInterval(int64_t &seconds);
    bool getTestLocationTimeouts(int32_t &timeout, int32_t &retryInterval, int32_t &retries);

private:
    // The bodies of the area operations, run with fMutex held.
    bool setRegulatoryAreaLocked(const std::string &area, double timestamp);
    bool getRegulatoryAreaLocked(std::string &area, double &timestamp, RegulatoryAreaStatus &status);
    void logDefaults();
    // The integer key's value, read on the first call only (0 when it cannot be read).
    int32_t readIntegerOnce(std::once_flag &once, int32_t &kept, const char *key);

    const std::string fSuite;
    const std::string fAreaPath;

    std::string fRegulatoryArea;
    bool fRegulatoryAreaCached = false;
    double fRegulatoryAreaTimestamp = 0;
    bool fFirstUnlocked = false;
    std::mutex fMutex; // guards the four members above

    const DeviceTxPowerTables fTables; // the model's two sets and battery-case model numbers
    bool fChannel5Enabled = false;

    // Values read once for the life of the instance.
    std::once_flag fChannel5Once;
    bool fChannel5Value = false;
    std::once_flag fTestMccOnce;
    std::string fTestMcc;
    std::once_flag fMccAgeOnce;
    int32_t fMccAge = 0;
    std::once_flag fLocationAgeOnce;
    int32_t fLocationAge = 0;
    std::once_flag fFileIntervalOnce;
    int32_t fFileInterval = 0;
    std::once_flag fTimeoutsOnce;
    bool fTimeoutsValid = false;
    int32_t fTimeout = 0, fRetryInterval = 0, fRetries = 0;
};

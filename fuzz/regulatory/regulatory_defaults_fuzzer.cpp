// The daemon's preference suite from arbitrary bytes, through every regulatory reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "LumoRegulatoryCompliance.h"
#include "fuzz_root.h"
#include "platform/preferences.h"

// Puts the raw input in place of the suite's preference file, then builds the regulatory object
// and queries it. The file must be written first so that the object meets these bytes. The checks
// compare what a getter returns with the values it hands back; the remaining calls only have to
// come back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    const std::string path = platform::Preferences::suite(kRegulatoryDefaultsSuite)->path();
    writeBytes(path, data, size);

    LumoRegulatoryCompliance db(platform::DeviceType::M521, kRegulatoryDefaultsSuite, "/nonexistent/reg.plist");
    // alt and unc start at 1 so that the zeros demanded below must come from the getter.
    double lat = 0, lon = 0, alt = 1, unc = 1, age = 0;
    if (db.getTestLocation(lat, lon, alt, unc) && (alt != 0 || unc != 0)) {
        std::abort();
    }
    int32_t backoff = 0;
    // This getter must succeed with a positive duration whatever the file holds.
    if (!db.getBackoffDuration(backoff, 3600) || backoff <= 0) {
        std::abort();
    }
    (void)db.isMccOutOfServiceTest();
    (void)db.isChannel5Enabled();
    (void)db.getChannel5CountryTestMcc();
    if (db.getTestMccAge(age) != (age != 0) || db.getTestLocationAge(age) != (age != 0)) {
        std::abort();
    }
    int64_t interval = 0;
    if (db.getTestFileUpdateInterval(interval) && interval == 0) {
        std::abort();
    }
    int32_t timeout = 0, retryInterval = 0, retries = 0;
    if (db.getTestLocationTimeouts(timeout, retryInterval, retries) &&
        (timeout == 0 || retryInterval == 0 || retries == 0)) {
        std::abort();
    }
    std::string text;
    (void)db.getLocationBundleTestValue(text);
    (void)db.getDisabledSkuTestValue(text);
    RegulatoryCountryParams params;
    (void)db.getRegulatoryCountryParams("CN", params);
    return 0;
}

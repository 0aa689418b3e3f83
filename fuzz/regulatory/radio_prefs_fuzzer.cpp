// The radio preferences file from arbitrary bytes: the airplane-mode monitor's first status is
// Unknown, On or Off, never a crash, and agrees with the file's own decoding: no key is Unknown,
// a number is On or Off by its truth, and anything that does not read as such counts as On.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "GVSystemSettingsMonitor.h"
#include "fuzz_root.h"
#include "platform/paths.h"
#include "platform/plist.h"
#include "platform/preferences.h"

namespace {

GVAirplaneModeStatus expectedStatus(std::string_view bytes) {
    const std::optional<platform::Value> decoded = platform::plist::decode(bytes);
    const platform::Dictionary *dict = decoded ? decoded->dictionary() : nullptr;
    if (!dict) {
        return GVAirplaneModeOn;
    }
    const auto it = dict->find(kGVAirplaneModeKey);
    if (it == dict->end()) {
        return GVAirplaneModeStatusUnknown;
    }
    const std::optional<bool> on = it->second.boolValue();
    return !on || *on ? GVAirplaneModeOn : GVAirplaneModeOff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    useFuzzStateRoot();
    static const auto queue = platform::DispatchQueue::create("radio-prefs-fuzz");
    // No handle outlives an input, so each monitor reads the file afresh.
    const std::string path = platform::resolvePath(std::string(platform::kPreferencesFolder) + "/" + kGVRadioPrefsFile);
    writeBytes(path, data, size);

    const auto monitor = GVSystemSettingsMonitor::initWithQueue(queue);
    const GVAirplaneModeStatus status = monitor->airplaneModeStatus();
    if (status != expectedStatus(std::string_view(reinterpret_cast<const char *>(data), size))) {
        std::abort();
    }
    return 0;
}

// Arbitrary bytes as the files these reporters read (parts cut at lines "--"): registry.json with
// its user-client tables, hid.json, diagnostics.json, accessibility.json, telephony.json,
// display.json, multitouch.json and device.plist; then through the system, display, touch,
// sensor, storage, audio, wireless and board-identity reporters: each line prints.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "ReporterRegistry.h"
#include "fuzz_root.h"
#include "platform/device.h"
#include "platform/diagnostics.h"
#include "platform/fixture.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace {

// Names handed to makeReporter, which must know each of them: an unknown one stops the run at the
// null check below.
const char *const kReporters[] = {
    "ComponentSystemBase",
    "ComponentSystem",
    "ComponentSoftwareWexlor",
    "ComponentDisplay",
    "ComponentMultiTouch",
    "ComponentBryn",
    "ComponentSensorTemperature",
    "ComponentMotionCoprocessor",
    "ComponentBarometer",
    "ComponentGyro",
    "ComponentCompass",
    "ComponentAccelerometer",
    "ComponentSensorHomeButton",
    "ComponentALS",
    "ComponentGavrinSensor",
    "ComponentStorage",
    "ComponentAudio",
    "ComponentAudioHapticEngine",
    "ComponentAudioVibrationMotor",
    "ComponentBluetooth",
    "ComponentWiFi",
    "ComponentMLB",
    "ComponentCalder",
    "ComponentKetch",
};

// The order is the input layout: part i goes to file i. Inserting or moving a name changes the
// meaning of existing corpus inputs.
const char *const kFixtures[] = {"registry",  "hid",     "diagnostics", "accessibility",
                                 "telephony", "display", "multitouch"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once per process, ahead of any reporter, so the framework folder is already set when
    // one of them first looks for it.
    static const bool frameworks = [] {
        ::setenv("OSTRAND_FRAMEWORKS", OSTRAND_FRAMEWORKS_DIR, 1);
        return true;
    }();
    (void)frameworks;
    // One part for each fixture and one for the device settings: 7 + 1 = 8. The count follows the
    // array when a fixture is added.
    constexpr size_t kParts = std::size(kFixtures) + 1;
    const auto parts = tivrel::fuzz::parts(std::string_view(reinterpret_cast<const char *>(data), size), kParts);
    for (size_t i = 0; i < std::size(kFixtures); ++i) {
        tivrel::fuzz::writeFixture(kFixtures[i], parts[i]);
    }
    // The settings take the last part, which also keeps any further separators, as the cutting
    // stops at kParts.
    tivrel::fuzz::writeDeviceSettings(parts[kParts - 1]);
    // Both resets must come between the writes and the first reporter, or reporters could work
    // from the previous input's state.
    platform::fixture::resetAll();
    platform::setDeviceProperties(nullptr);

    for (const char *name : kReporters) {
        auto reporter = tivrel::makeReporter(name);
        // A missing reporter is a failure of the name table and not of the input, so it traps on
        // the very first input.
        if (!reporter) {
            __builtin_trap();
        }
        tivrel::fuzz::reportLineReadsBack(name, *reporter);
    }
    return 0;
}

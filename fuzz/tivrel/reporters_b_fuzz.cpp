// Arbitrary bytes as the accessories and telephony files, device.plist and the buttons entry's
// "button-names" (parts cut at lines "--"), then through the camera, button, accessory and
// baseband reporters: each line prints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ComponentBaseband.h"
#include "ReporterRegistry.h"
#include "fuzz_root.h"
#include "platform/device.h"
#include "platform/diagnostics.h"
#include "platform/fixture.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace {

// Each name must be known to makeReporter, since a null reporter traps below. ComponentBaseband is
// not listed because it is built directly, with a wait of its own.
const char *const kReporters[] = {
    "ComponentCameraBase",
    "ComponentCameraFront",
    "ComponentCameraRear",
    "ComponentCameraRearSuperWide",
    "ComponentCameraRearTelephoto",
    "ComponentCameraFrontIR",
    "ComponentStrobeFrontSLP",
    "ComponentButtonBase",
    "ComponentButtonSleep",
    "ComponentButtonHome",
    "ComponentButtonVolumeIncrement",
    "ComponentButtonVolumeDecrement",
    "ComponentButtonRinger",
    "ComponentAccessoryOlvik",
    "ComponentAccessoryOlvikCase",
    "ComponentAccessoryIsker",
    "ComponentAccessoryTrevane",
    "ComponentAccessoryMirren",
    "ComponentBatteryMirren",
    "ComponentAccessoryUSB",
    "ComponentAccessoryMiniJack",
    "ComponentTorskController",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Parts the input lacks come back empty, and a fourth separator is not cut: whatever follows
    // the third stays in the button names.
    const auto parts = tivrel::fuzz::parts(std::string_view(reinterpret_cast<const char *>(data), size), 4);
    tivrel::fuzz::writeFixture("accessories", parts[0]);
    tivrel::fuzz::writeFixture("telephony", parts[1]);
    tivrel::fuzz::writeDeviceSettings(parts[2]);
    // The raw bytes travel as base64, whose alphabet has no quote or backslash. Put into the text
    // directly, a single quote could end the string and spoil the whole registry file, and the
    // entries around it would be lost.
    const platform::Data names(parts[3].begin(), parts[3].end());
    // Only button-names varies. The camera, dalvo and kaldry entries are fixed, so that reporters
    // have registry properties to find whatever the input is.
    tivrel::fuzz::writeFixture("registry", R"({"entries": [
      {"name": "camera", "class": "QuentaK5CamIn", "properties": {"FrontCameraModuleSerialNumString": "F-1",
        "SorvelSNUM": {"$hex": "01 02"}}},
      {"name": "buttons", "deviceTree": true, "properties": {"button-names": {"$data": ")" +
                                               platform::json::base64Encode(names) + R"("}}},
      {"name": "dalvo", "properties": {"dalvo-b2b-unplug-detected": true}},
      {"name": "kaldry", "properties": {"esn": {"$hex": "01 02 03"}}}]})");
    // Fixtures and device properties are reset only after all four parts are written; an earlier
    // reset could let old content be read back.
    platform::fixture::resetAll();
    platform::setDeviceProperties(nullptr);

    // Each reporter is made anew for each input, so nothing held in a reporter carries over to the
    // next one.
    for (const char *name : kReporters) {
        auto reporter = tivrel::makeReporter(name);
        if (!reporter) {
            __builtin_trap();
        }
        tivrel::fuzz::reportLineReadsBack(name, *reporter);
    }
    // The baseband's wait is short here; a late answer finds the reporter gone.
    tivrel::fuzz::reportLineReadsBack("ComponentBaseband",
                                      *std::make_shared<ComponentBaseband>(std::chrono::milliseconds(20)));
    return 0;
}

/*
 * Maps a class name held as text to a new object of that class. A constant table pairs each name
 * with a plain function that builds the object; makeReporter walks it to find one row, and
 * reporterClassNames walks it to list the names. Both only read the table, so they keep no state
 * between calls and need no set-up call first. A class can be made by name only while it has a row
 * here.
 */
#include "ReporterRegistry.h"

#include "BoardReporters.h"
#include "ComponentAccessory.h"
#include "ComponentBase.h"
#include "ComponentBaseband.h"
#include "ComponentBatteryInternal.h"
#include "ComponentButton.h"
#include "ComponentCamera.h"
#include "DisplayReporters.h"
#include "SensorReporters.h"
#include "SystemReporters.h"

namespace tivrel {
namespace {

using Factory = std::shared_ptr<platform::diagnostics::Reporter> (*)();

// Each T gives a separate function with the same signature, so its address fits in Factory. T
// needs a constructor without arguments and must convert to Reporter through its base, or the row
// naming it does not compile.
template <class T> std::shared_ptr<platform::diagnostics::Reporter> make() { return std::make_shared<T>(); }

// One row per reporter class, under its exact class name.
const struct {
    // Points at a string literal, which lives as long as the program; reporterClassNames relies on
    // that.
    const char *name;
    Factory factory;
} kReporters[] = {
    {"ComponentBase", make<ComponentBase>},
    {"ComponentBatteryInternalBase", make<ComponentBatteryInternalBase>},
    {"ComponentBatteryInternal", make<ComponentBatteryInternal>},
    {"ComponentCameraBase", make<ComponentCameraBase>},
    {"ComponentCameraFront", make<ComponentCameraFront>},
    {"ComponentCameraRear", make<ComponentCameraRear>},
    {"ComponentCameraRearSuperWide", make<ComponentCameraRearSuperWide>},
    {"ComponentCameraRearTelephoto", make<ComponentCameraRearTelephoto>},
    {"ComponentCameraFrontIR", make<ComponentCameraFrontIR>},
    {"ComponentStrobeFrontSLP", make<ComponentStrobeFrontSLP>},
    {"ComponentButtonBase", make<ComponentButtonBase>},
    {"ComponentButtonSleep", make<ComponentButtonSleep>},
    {"ComponentButtonHome", make<ComponentButtonHome>},
    {"ComponentButtonVolumeIncrement", make<ComponentButtonVolumeIncrement>},
    {"ComponentButtonVolumeDecrement", make<ComponentButtonVolumeDecrement>},
    {"ComponentButtonRinger", make<ComponentButtonRinger>},
    {"ComponentAccessoryOlvik", make<ComponentAccessoryOlvik>},
    {"ComponentAccessoryOlvikCase", make<ComponentAccessoryOlvikCase>},
    {"ComponentAccessoryIsker", make<ComponentAccessoryIsker>},
    {"ComponentAccessoryTrevane", make<ComponentAccessoryTrevane>},
    {"ComponentAccessoryMirren", make<ComponentAccessoryMirren>},
    {"ComponentBatteryMirren", make<ComponentBatteryMirren>},
    {"ComponentAccessoryUSB", make<ComponentAccessoryUSB>},
    {"ComponentAccessoryMiniJack", make<ComponentAccessoryMiniJack>},
    {"ComponentTorskController", make<ComponentTorskController>},
    {"ComponentBaseband", make<ComponentBaseband>},
    {"ComponentSystemBase", make<ComponentSystemBase>},
    {"ComponentSystem", make<ComponentSystem>},
    {"ComponentSoftwareWexlor", make<ComponentSoftwareWexlor>},
    {"ComponentDisplay", make<ComponentDisplay>},
    {"ComponentMultiTouch", make<ComponentMultiTouch>},
    {"ComponentBryn", make<ComponentBryn>},
    {"ComponentSensorTemperature", make<ComponentSensorTemperature>},
    {"ComponentMotionCoprocessor", make<ComponentMotionCoprocessor>},
    {"ComponentBarometer", make<ComponentBarometer>},
    {"ComponentGyro", make<ComponentGyro>},
    {"ComponentCompass", make<ComponentCompass>},
    {"ComponentAccelerometer", make<ComponentAccelerometer>},
    {"ComponentSensorHomeButton", make<ComponentSensorHomeButton>},
    {"ComponentALS", make<ComponentALS>},
    {"ComponentGavrinSensor", make<ComponentGavrinSensor>},
    {"ComponentStorage", make<ComponentStorage>},
    {"ComponentAudio", make<ComponentAudio>},
    {"ComponentAudioHapticEngine", make<ComponentAudioHapticEngine>},
    {"ComponentAudioVibrationMotor", make<ComponentAudioVibrationMotor>},
    {"ComponentBluetooth", make<ComponentBluetooth>},
    {"ComponentWiFi", make<ComponentWiFi>},
    {"ComponentMLB", make<ComponentMLB>},
    {"ComponentCalder", make<ComponentCalder>},
    {"ComponentKetch", make<ComponentKetch>},
};

} // namespace

// Linear search from the top, so if a name were entered twice the first row would win.
std::shared_ptr<platform::diagnostics::Reporter> makeReporter(std::string_view className) {
    for (const auto &row : kReporters) {
        // Compares the whole text, case included: "ComponentSystem" does not stop at the
        // "ComponentSystemBase" row, and an empty name matches no row.
        if (className == row.name) {
            // Builds a fresh object on every call; two look-ups of one name share nothing through
            // the registry.
            return row.factory();
        }
    }
    return nullptr;
}

std::vector<std::string_view> reporterClassNames() {
    std::vector<std::string_view> names;
    for (const auto &row : kReporters) {
        // Stores a view of the literal, not a copy, so the names stay valid after the returned
        // vector is gone.
        names.emplace_back(row.name);
    }
    return names;
}

} // namespace tivrel

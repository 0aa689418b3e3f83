#include "ReporterRegistry.h"

#include "ComponentAccessory.h"
#include "ComponentBase.h"
#include "ComponentBaseband.h"
#include "ComponentBatteryInternal.h"
#include "ComponentButton.h"
#include "ComponentCamera.h"

namespace tivrel {
namespace {

using Factory = std::shared_ptr<platform::diagnostics::Reporter> (*)();

template <class T> std::shared_ptr<platform::diagnostics::Reporter> make() { return std::make_shared<T>(); }

// One row per reporter class, under its exact class name.
const struct {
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
};

} // namespace

std::shared_ptr<platform::diagnostics::Reporter> makeReporter(std::string_view className) {
    for (const auto &row : kReporters) {
        if (className == row.name) {
            return row.factory();
        }
    }
    return nullptr;
}

} // namespace tivrel

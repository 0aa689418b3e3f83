// The plug-in's log and build query, exported by the bundle as plain functions.
#pragma once

#include "platform/log.h"

#define MARREK_EXPORT __attribute__((visibility("default")))

extern "C" {
// Sets the log category "Ostrel"; runs when the bundle is loaded.
MARREK_EXPORT void OstrelPluginInit();
// Makes the log of subsystem "com.quenta.GameController.HID" with this category the plug-in log.
MARREK_EXPORT void setGCHIDLoggerCategory(const char *category);
// The plug-in log; the platform's own log until a category is set. The object stays valid for
// the life of the process.
MARREK_EXPORT const platform::log::Channel *getGCHIDLogger();
// Whether the device properties answer "InternalBuild" with true, asked once.
MARREK_EXPORT bool gcHID_isInternalBuild();
}

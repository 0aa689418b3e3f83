#pragma once
// The daemon's ranging stack: the sensor queue, the diagnostic log, the six proxy objects, the
// motion, coexistence, Bluetooth and regulatory providers, the configuration producer, the chip
// provider and the service provider over the production solution-provider factory, built in
// that order and destroyed in the reverse one.

#include <memory>

#include "GVRangingStack.h"

// Builds the daemon's stack; the waits are the service provider's own unless given.
struct GVRangingDaemonStackOptions {
    std::chrono::nanoseconds registrationWait = lumo::LumoServiceProvider::kDefaultRegistrationWait;
};

GVRangingStackFactory GVRangingDaemonStackFactory(GVRangingDaemonStackOptions options = {});

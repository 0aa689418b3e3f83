// The chip controller's states, events and recovery steps, and the one-byte notification its
// owner hears at each state change that matters to it.
#pragma once

#include <cstdint>
#include <string>

enum class GVLumoState : uint32_t {
    UnknownToHost = 0,
    PreBoot = 1,
    Booting = 2,
    PrepareForService = 3,
    Ready = 4,
    Error = 5,
    ErrorHandling = 6,
    Off = 7,
    Unavailable = 8,
};

enum class GVLumoEvent : uint32_t {
    HostStartup = 0,
    StartBoot = 1,
    BootSuccess = 2,
    BootError = 3,
    LumoServiceHandshakeSuccess = 4,
    LumoServiceHandshakeError = 5,
    FatalChipError = 6,
    ChipReset = 7,
    Configure = 8,
};

// What the error-handling routine does next.
enum class GVLumoNextStep : uint32_t {
    DoNothing = 0,
    ResetAndBoot = 1,
    Boot = 2,
    PromoteToFatal = 3,
};

enum class LumoState : uint8_t {
    BootStarted = 0,
    BootError = 1,
    BootSuccessful = 2,
    AOPJobsReset = 3,
    Ready = 4,
    RuntimeError = 5,
    FirmwareCrash = 6,
    Off = 7,
};

// Names as logged and in abort reasons. A value outside the list is named after the first
// entry ("UnknownToHost", "HostStartup", "DoNothing").
std::string stateName(GVLumoState state);
std::string eventName(GVLumoEvent event);
std::string nextStepName(GVLumoNextStep step);

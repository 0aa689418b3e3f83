/*
 * Turns states, events and recovery steps into the fixed names used in logs and abort reasons,
 * with one switch per enum.
 */
#include "GVLumoTypes.h"

std::string stateName(GVLumoState state) {
    switch (state) {
    case GVLumoState::PreBoot:
        return "PreBoot";
    case GVLumoState::Booting:
        return "Booting";
    case GVLumoState::PrepareForService:
        return "PrepareForService";
    case GVLumoState::Ready:
        return "Ready";
    case GVLumoState::Error:
        return "Error";
    case GVLumoState::ErrorHandling:
        return "ErrorHandling";
    case GVLumoState::Off:
        return "Off";
    case GVLumoState::Unavailable:
        return "Unavailable";
    // UnknownToHost has no case of its own and shares this branch with values outside the enum, so
    // 0 and 42 read the same in a log.
    default:
        return "UnknownToHost";
    }
}

std::string eventName(GVLumoEvent event) {
    switch (event) {
    case GVLumoEvent::StartBoot:
        return "StartBoot";
    case GVLumoEvent::BootSuccess:
        return "BootSuccess";
    case GVLumoEvent::BootError:
        return "BootError";
    case GVLumoEvent::LumoServiceHandshakeSuccess:
        return "LumoServiceHandshakeSuccess";
    case GVLumoEvent::LumoServiceHandshakeError:
        return "LumoServiceHandshakeError";
    case GVLumoEvent::FatalChipError:
        return "FatalChipError";
    case GVLumoEvent::ChipReset:
        return "ChipReset";
    case GVLumoEvent::Configure:
        return "Configure";
    // A new event needs its own case above: without one it would be logged as HostStartup, and the
    // default keeps the compiler from warning about it.
    default:
        return "HostStartup";
    }
}

std::string nextStepName(GVLumoNextStep step) {
    switch (step) {
    case GVLumoNextStep::ResetAndBoot:
        return "ResetAndBoot";
    case GVLumoNextStep::Boot:
        return "Boot";
    case GVLumoNextStep::PromoteToFatal:
        return "PromoteToFatal";
    default:
        return "DoNothing";
    }
}

// The chip controller's recovery: the error-handling routine with its chip resets, the BootROM
// and log-collection timers, the debug manager's events and metrics, and the failure alert. The
// controller builds it through a factory, handing it what it may use of the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GVLumoTimer.h"
#include "GVLumoTypes.h"
#include "LumoCommunicationMgr.h"
#include "LumoDebugTypes.h"
#include "LumoSystemAssertion.h"
#include "platform/dispatch.h"

class GVLumoRecovery {
public:
    virtual ~GVLumoRecovery() = default;

    // On the controller's queue.
    virtual void errorHandlingRoutine(GVLumoNextStep step) = 0;
    // The wait for a fatal collection's outcome; its expiry resets and boots the chip.
    virtual void startLogCollectionCompletedTimer() = 0;
    virtual void cancelBootROMTimer() = 0;
    virtual void cancelLogCollectionCompletedTimer() = 0;
    // Blocks the controller's queue until the user has answered or the alert failed.
    virtual void FailForwardNotification() = 0;

    // On the debug manager's thread.
    virtual void debugEventHandler(Lumo::DebugManagerEvent event) = 0;
    virtual void metricHandler(Lumo::MetricType type, void *payload) = 0;
};

// How long the recovery waits for the chip's boot ROM and for a fatal collection's outcome.
struct GVLumoRecoveryWaits {
    platform::Nanoseconds bootROM{1'000'000'000};
    platform::Nanoseconds logCollectionCompleted{10'000'000'000};
};

// What the recovery may use of its controller. Only `post` may be called off the queue; the
// references live as long as the controller.
struct GVLumoRecoveryLink {
    std::shared_ptr<platform::DispatchQueue> queue;
    // Posts a block onto the queue; it runs only while the controller lives.
    std::function<void(platform::Block)> post;
    GVLumoTimerSource timers;
    GVLumoRecoveryWaits waits;
    Lumo::LumoCommunicationMgr &commMgr;
    std::function<GVLumoState()> state;
    // A plain store of the state, as a step that moves to a state without an event does.
    std::function<void(GVLumoState)> storeState;
    // One event into the state machine.
    std::function<void(GVLumoEvent)> setState;
    std::function<void(LumoState)> postStateEvent;
    // The controller's own log-collection request.
    std::function<bool(Lumo::LogDumpReason, const std::string &)> triggerLogCollection;
    std::unique_ptr<Lumo::LumoSystemAssertion> &recoveryAssertion;
    int32_t &resetCounter;
    bool &resetAfterLogCollection;
};

using GVLumoRecoveryFactory = std::function<std::unique_ptr<GVLumoRecovery>(GVLumoRecoveryLink link)>;

// The chip failure alert; it may block until the user answers.
using GVLumoFailureAlert = std::function<void()>;

// The controller's recovery: resets bounded by kMaxChipResets, the two timers, the debug
// manager's events and metrics as analytics. The alert runs on a queue of its own, so the
// controller's queue never waits for the user.
GVLumoRecoveryFactory gvLumoRecoveryFactory(GVLumoFailureAlert failureAlert);

inline constexpr int32_t kMaxChipResets = 5;

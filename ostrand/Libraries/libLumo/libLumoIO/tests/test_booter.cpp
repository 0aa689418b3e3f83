// A booter library for tests, scripted through TestBooterScriptInstance(). Built a second time
// without LumoBooterGetCal to stand for a library that lacks an entry point.
#include "test_booter.h"

#include "platform/lumo_booter.h"

namespace {
// Each loaded copy of the library has its own script, shared by the entry points without a lock.
// What a test sets or a call records stays until something overwrites it.
TestBooterScript gScript;
int gHandle;
} // namespace

extern "C" {

__attribute__((visibility("default"))) TestBooterScript *TestBooterScriptInstance() { return &gScript; }

__attribute__((visibility("default"))) int LumoBooterHasFailedForward() { return gScript.hasFailedForward; }

__attribute__((visibility("default"))) bool LumoBooterAllocate(LumoBooterRef *booter) {
    // Refused attempts count too. With allocateResult false the caller gets a null handle along
    // with false.
    ++gScript.allocations;
    *booter = gScript.allocateResult ? &gHandle : nullptr;
    return gScript.allocateResult;
}

__attribute__((visibility("default"))) platform::Value *LumoBooterPreflight(LumoBooterRef) {
    if (gScript.preflightNull) {
        return nullptr;
    }
    // A new object for each call, to which the library keeps no pointer, so releasing it falls to
    // the caller.
    return new platform::Value(platform::Dictionary{{"ChipRevision", 3}});
}

__attribute__((visibility("default"))) int LumoBooterBootChip(LumoBooterRef, uint32_t *driverState,
                                                              uint32_t *statusRegister) {
    // The hook runs before the script is read for the answers, so it can still change driverState,
    // statusRegister and bootStatus for the very call it interrupts.
    if (gScript.onBoot != nullptr) {
        gScript.onBoot(gScript.hookContext);
    }
    *driverState = gScript.driverState;
    *statusRegister = gScript.statusRegister;
    return gScript.bootStatus;
}

__attribute__((visibility("default"))) int LumoBooterSendCal(LumoBooterRef, int selection, uint32_t *calibrationStatus,
                                                             uint64_t passThrough) {
    if (gScript.onSendCal != nullptr) {
        gScript.onSendCal(gScript.hookContext);
    }
    // Recorded after the hook, so inside onSendCal lastSelection and lastPassThrough still hold
    // the previous call's values, or -1 and 0 before the first.
    gScript.lastSelection = selection;
    gScript.lastPassThrough = passThrough;
    *calibrationStatus = gScript.calibrationStatus;
    return gScript.sendCalStatus;
}

#ifndef TEST_BOOTER_WITHOUT_GETCAL
__attribute__((visibility("default"))) platform::Value *LumoBooterGetCal(LumoBooterRef, int file) {
    gScript.lastCalFile = file;
    if (gScript.getCalNull) {
        return nullptr;
    }
    // The last byte echoes the request, so file 1 answers CA 1B 01. The cast keeps the low 8 bits
    // of larger numbers.
    return new platform::Value(platform::Data{0xCA, 0x1B, static_cast<uint8_t>(file)});
}
#endif

__attribute__((visibility("default"))) bool LumoBooterDestroy(LumoBooterRef) {
    // Counted even when destroyResult makes the call report failure. The handle is the address of
    // a static, so there is nothing to free.
    ++gScript.destroys;
    return gScript.destroyResult;
}
}

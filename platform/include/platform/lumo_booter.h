// The booter library's entry points, resolved by name after loading it at run time. Objects it
// returns are owned by the caller, who deletes them.
#pragma once

#include <cstdint>

#include "platform/value.h"

extern "C" {

typedef void *LumoBooterRef;

// 1: the last firmware update failed forward; 2: it did not; anything else: no answer.
typedef int (*LumoBooterHasFailedForwardFn)();
typedef bool (*LumoBooterAllocateFn)(LumoBooterRef *booter);
// Preflight information (a dictionary), null on failure.
typedef platform::Value *(*LumoBooterPreflightFn)(LumoBooterRef booter);
typedef int (*LumoBooterBootChipFn)(LumoBooterRef booter, uint32_t *driverState, uint32_t *statusRegister);
// calibrationStatus: 1 or 2 one file pushed, 3 two files.
typedef int (*LumoBooterSendCalFn)(LumoBooterRef booter, int selection, uint32_t *calibrationStatus,
                                   uint64_t passThrough);
// The calibration file's bytes (a data value), null on failure.
typedef platform::Value *(*LumoBooterGetCalFn)(LumoBooterRef booter, int file);
typedef bool (*LumoBooterDestroyFn)(LumoBooterRef booter);
}

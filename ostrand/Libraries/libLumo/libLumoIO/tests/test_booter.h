// Script of the test booter library: tests reach it through the "TestBooterScript" symbol of
// the loaded library and set what each entry point answers.
#pragma once

#include <cstdint>

struct TestBooterScript {
    int hasFailedForward = 2;
    bool allocateResult = true;
    bool destroyResult = true;
    bool preflightNull = false;
    int bootStatus = 0;
    uint32_t driverState = 5;
    uint32_t statusRegister = 6;
    int sendCalStatus = 0;
    uint32_t calibrationStatus = 3;
    bool getCalNull = false;
    // Recorded.
    int allocations = 0;
    int destroys = 0;
    int lastSelection = -1;
    uint64_t lastPassThrough = 0;
    int lastCalFile = 0;
    // Called from inside LumoBooterBootChip and LumoBooterSendCal when set.
    void (*onBoot)(void *context) = nullptr;
    void (*onSendCal)(void *context) = nullptr;
    void *hookContext = nullptr;
};

extern "C" TestBooterScript *TestBooterScriptInstance();

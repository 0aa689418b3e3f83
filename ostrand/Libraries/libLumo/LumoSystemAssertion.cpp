/*
 * Holds an idle-sleep power assertion and a system transaction under one name for as long as the
 * object lives. The constructor takes whichever are requested and the destructor releases both,
 * with a failed take or a failed power release ending in an assertion. An ID of 0 and a null
 * transaction mean not held, which makes repeated takes and releases harmless.
 */
#include "LumoSystemAssertion.h"

#include <utility>

#include "LumoLogging.h"
#include "platform/assert.h"

namespace Lumo {

LumoSystemAssertion::LumoSystemAssertion(std::string name, bool takePower, bool takeTransaction)
    : fName(std::move(name)) {
    if (takePower && !takePowerAssertion()) {
        OSTRAND_ASSERT(false);
    }
    if (takeTransaction && !createTransaction()) {
        // Nothing may stay held by an instance that never finished construction.
        releasePowerAssertion();
        OSTRAND_ASSERT(false);
    }
}

LumoSystemAssertion::~LumoSystemAssertion() {
    // The result is checked only after the transaction is released, so a failed power release does
    // not keep the transaction held.
    const bool released = releasePowerAssertion();
    releaseTransaction();
    if (!released) {
        OSTRAND_ASSERT(false);
    }
}

bool LumoSystemAssertion::takePowerAssertion() {
    if (fPowerAssertionId != 0) {
        logDefault("power assertion (%u) is already taken for %s", fPowerAssertionId, fName);
        return true;
    }
    // A non-zero status leaves the ID at 0, so the call can be repeated.
    const platform::PowerAssertionResult result = platform::powerAssertions()->create(
        platform::kPowerAssertionPreventIdleSleep, platform::kPowerAssertionLevelOn, fName);
    if (result.status != 0) {
        logError("Failed to take powerAssertionId for %s, return value: 0x%x", fName, result.status);
        return false;
    }
    fPowerAssertionId = result.id;
    logDefault("Successfully taken powerAssertionId (%u) for %s", fPowerAssertionId, fName);
    return true;
}

bool LumoSystemAssertion::createTransaction() {
    if (fTransaction) {
        logDefault("system transaction ID already created for %s", fName);
        return true;
    }
    fTransaction = platform::transactions()->create(fName);
    if (!fTransaction) {
        logError("Failed to create system transaction for %s", fName);
        return false;
    }
    logDefault("Successfully created system transaction for %s", fName);
    return true;
}

bool LumoSystemAssertion::releasePowerAssertion() {
    if (fPowerAssertionId == 0) {
        logDefault("power assertion ID is already null for %s", fName);
        return true;
    }
    const int32_t status = platform::powerAssertions()->release(fPowerAssertionId);
    if (status != 0) {
        logError("Failed to release powerAssertionId (%u) for %s, return value: 0x%x", fPowerAssertionId, fName,
                 status);
        // The ID is kept, so the assertion still counts as held and a later call tries the release
        // again.
        return false;
    }
    logDefault("Successfully released powerAssertionId (%u) for %s", fPowerAssertionId, fName);
    fPowerAssertionId = 0;
    return true;
}

void LumoSystemAssertion::releaseTransaction() {
    if (!fTransaction) {
        logDefault("system transaction ID is already null for %s", fName);
        return;
    }
    platform::transactions()->release(fTransaction);
    // Cleared so that a second call does not release the same transaction twice.
    fTransaction = nullptr;
    logDefault("Successfully released system transaction for %s", fName);
}

} // namespace Lumo

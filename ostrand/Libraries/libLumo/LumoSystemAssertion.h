// Keeps the device awake and the process marked busy for as long as an instance lives: a
// named power assertion against idle sleep and a named platform transaction, each on request.
// Failing to take what was asked for, or to release the power assertion, ends the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/power.h"

namespace Lumo {

class LumoSystemAssertion {
public:
    LumoSystemAssertion(std::string name, bool takePowerAssertion, bool takeTransaction);
    ~LumoSystemAssertion();
    LumoSystemAssertion(const LumoSystemAssertion &) = delete;
    LumoSystemAssertion &operator=(const LumoSystemAssertion &) = delete;

private:
    bool takePowerAssertion();
    bool createTransaction();
    bool releasePowerAssertion();
    void releaseTransaction();

    std::string fName;
    platform::PowerAssertionId fPowerAssertionId = 0;
    platform::TransactionHandle fTransaction;
};

} // namespace Lumo

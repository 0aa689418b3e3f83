// The faults a scenario can inject, by kind: their arguments (for the parser) and how each is
// done to the simulated chip and supervisor (for the world).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace sim {

class Chip;
class Supervisor;

struct FaultArgument {
    enum class Type { Integer, Boolean, Text, Bytes };
    const char *name;
    Type type;
    bool required = false;
    int64_t min = 0; // integers: the range; texts and bytes: the length
    int64_t max = 0;
};

struct FaultKind {
    const char *name;
    std::vector<FaultArgument> arguments;
};

// Null for a kind that does not exist.
const FaultKind *findFaultKind(std::string_view name);
const std::vector<FaultKind> &faultKinds();

// Does one fault, now. Throws std::invalid_argument for arguments the parser let through but
// the device cannot take (a scenario built by hand).
void applyFault(const Fault &fault, Chip &chip, Supervisor &supervisor);

} // namespace sim

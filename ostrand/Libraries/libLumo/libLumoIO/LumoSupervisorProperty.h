// One-byte supervisor properties read and written over a connection of their own, opened and
// closed for each call (apart from the supervisor interface's connection).
#pragma once

#include <cstdint>

namespace Lumo {

// `failure` is the error text for a refused call, with one "0x%X" for the status.
bool setSupervisorProperty(uint32_t type, uint8_t value, const char *failure);
bool getSupervisorProperty(uint32_t type, uint8_t &value, const char *failure);

} // namespace Lumo

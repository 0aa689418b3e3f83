// System controls by their dotted names ("kernel.random.boot_id"), read from the kernel's
// /proc/sys (never under the state root). Tests set the answers instead.
#pragma once

#include <optional>
#include <string>

namespace platform::sysctl {

// The value with its trailing newline dropped; none when it cannot be read.
std::optional<std::string> readString(const std::string &name);

// While set, the name answers this (none: unreadable) instead of the kernel.
void setOverride(const std::string &name, std::optional<std::string> value);
void clearOverrides();

} // namespace platform::sysctl

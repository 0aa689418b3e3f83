// What a value holds without what it says, for logs that must carry keys and sizes but never
// payloads: kinds, byte lengths, element counts and dictionary keys.
//   {Command: string(5 bytes), Data: data(1024 bytes), List: array(2)[integer, {a: null}]}
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform {

// Containers are opened to kSummaryDepth levels, keys are shown escaped and cut at
// kSummaryKeyBytes, and the whole text stops after about kSummaryBytes.
inline constexpr size_t kSummaryDepth = 4;
inline constexpr size_t kSummaryKeyBytes = 64;
inline constexpr size_t kSummaryBytes = 2048;

std::string summary(const Value &value);
std::string summary(const Dictionary &dictionary);
// "(null)" when absent.
std::string summary(const std::optional<Value> &value);

// At most maxBytes bytes of the text (never half a UTF-8 sequence), with control characters,
// backslashes and invalid bytes escaped; when cut, "..." and the text's full size follow.
std::string escapedPrefix(std::string_view text, size_t maxBytes);

} // namespace platform

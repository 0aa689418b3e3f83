// The binary property-list form (docs/binary-property-list.md): a header with a magic and a
// version, typed objects, and an offset table. Internal to the codec in plist.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace platform::plist::binary {

// True when the bytes begin with the form's magic.
bool hasMagic(std::string_view bytes);

std::optional<Value> decode(std::string_view bytes, std::string *error);
std::optional<std::string> encode(const Value &value, std::string *error);

} // namespace platform::plist::binary

// The orlent bundle, found once from an address inside this library, and its string table in the
// user's current locale.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bundle.h"

namespace orlent {

// Null when the library's folder cannot be found.
const std::shared_ptr<const platform::Bundle> &compassBundle();

// The table text of the key, its placeholders filled with the arguments.
std::string localizedFormat(const std::string &key, const std::vector<std::string> &arguments);

} // namespace orlent

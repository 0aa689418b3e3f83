// The reporter classes by their exact class names: the one look-up from a name to a reporter.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/diagnostics.h"

namespace tivrel {

// A new instance of the reporter class registered under exactly this name; null for any other.
std::shared_ptr<platform::diagnostics::Reporter> makeReporter(std::string_view className);
// Every registered name, in the table's order.
std::vector<std::string_view> reporterClassNames();

} // namespace tivrel

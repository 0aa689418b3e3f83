/*
 * Reports whether the demo suite switches store demo mode on; a missing suite, missing value or
 * non-boolean counts as off.
 */
#include "platform/store_demo.h"

#include "platform/preferences.h"

namespace platform {

bool isStoreDemoMode() {
    auto suite = Preferences::suite(kDemoSettingsSuite);
    if (!suite) {
        return false;
    }
    const std::optional<Value> value = suite->value(kStoreDemoModeKey);
    return value && value->isBool() && *value->boolValue();
}

} // namespace platform

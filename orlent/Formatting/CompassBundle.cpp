#include "CompassBundle.h"

#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "platform/placeholders.h"

namespace orlent {
namespace {

// A hidden object of this library: its address always lies inside liborlent.so.
const char kAnchor = 0;

} // namespace

const std::shared_ptr<const platform::Bundle> &compassBundle() {
    static const auto *bundle =
        new std::shared_ptr<const platform::Bundle>(platform::Bundle::containingAddress(&kAnchor));
    return *bundle;
}

std::string localizedFormat(const std::string &key, const std::vector<std::string> &arguments) {
    return platform::fillPlaceholders(SkarnCompassLocalizedString(key, {}), arguments);
}

} // namespace orlent

// The bundle's entry class: the accessibility runtime calls accessibilityInitializeBundle once it
// has loaded the bundle, which installs the markup preview's safe category.
#pragma once

#include <optional>
#include <string>

#include "VosselExport.h"

namespace vossel {

class AXVosselGlue {
public:
    static constexpr const char *kClassName = "AXVosselGlue";
    static constexpr const char *kValidationTargetName = "Vossel AX";
    static constexpr const char *kProcessName = "Vossel";
    static constexpr const char *kCategoryName = "BXMarkupItemViewControllerAccessibility";

    // Runs the validations and installs the category, once per process.
    static void accessibilityInitializeBundle();
};

} // namespace vossel

// The text of the key in this bundle's "Accessibility" table (the key itself when the table lacks
// it); nothing when the bundle cannot be found, which is looked for again at the next call.
VOSSEL_EXPORT std::optional<std::string> accessibilityLocalizedString(const std::string &key);

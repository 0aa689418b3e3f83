// The markup preview's safe category: it makes the previewed image an accessibility element
// labelled with the preview's description, each time a preview loads and each time it appears.
#pragma once

#include <optional>
#include <string>

#include "platform/accessibility_runtime.h"

namespace vossel {

class BXMarkupItemViewControllerAccessibility : public platform::accessibility::SafeCategory {
public:
    BXMarkupItemViewControllerAccessibility();

    std::string safeCategoryTargetClassName() const override { return "BXMarkupItemViewController"; }
    std::string safeCategoryBaseClass() const override { return platform::accessibility::kSafeCategoryBaseClassName; }
    void accessibilityPerformValidations(platform::accessibility::ValidationManager &manager) const override;
    std::vector<std::pair<std::string, Method>> categoryMethods() const override;

    // On the markup item view controller: the image view below its scroll view becomes an element
    // labelled with the context's description.
    static void accessibilityLoadAccessibilityInformation(platform::Object &controller);
    // The context's own accessibility label when it has one, else its preview title.
    static std::optional<std::string> axPhotoDescriptionFromContext(const platform::Object *context);
};

} // namespace vossel

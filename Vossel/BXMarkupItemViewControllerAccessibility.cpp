/*
 * Labels the image in a markup preview for assistive technology. The category first declares the
 * controller members it depends on; its hooks on loading and appearing then call the runtime's
 * reload, which is answered by finding the image view below the scroll view and giving it a
 * description taken from the preview context. It keeps no state, so each pass reads the controller
 * afresh.
 */
#include "BXMarkupItemViewControllerAccessibility.h"

#include "AXVosselGlue.h"
#include "platform/accessibility.h"
#include "platform/ui/image_view.h"

namespace vossel {
namespace {

using platform::accessibility::safeValueForKey;

const bool kRegistered = [] {
    platform::runtime::registerClass(std::make_shared<BXMarkupItemViewControllerAccessibility>());
    return true;
}();

} // namespace

BXMarkupItemViewControllerAccessibility::BXMarkupItemViewControllerAccessibility()
    : SafeCategory(AXVosselGlue::kCategoryName) {}

void BXMarkupItemViewControllerAccessibility::accessibilityPerformValidations(
    platform::accessibility::ValidationManager &manager) const {
    // Each list starts with the return type, then the arguments, in Objective-C type encodings: v
    // is void, B a bool, @ an object and @? a block. A member newly used below belongs here too,
    // since a failed check keeps the category from being installed.
    manager.validateClass("BXMarkupItemViewController",
                          "loadPreviewControllerWithContents:context:completionHandler:", {"v", "@", "@", "@?"});
    manager.validateClass("BXMarkupItemViewController", "previewDidAppear:", {"v", "B"});
    manager.validateClass("BXMarkupItemViewController", "BXItemViewController");
    manager.validateClass("BXItemViewController", "scrollView", {"@"});
    manager.validateClass("BXItemViewController", "context", {"@"});
    manager.validateClass("BXPreviewContext", "previewTitle", {"@"});
}

std::vector<std::pair<std::string, BXMarkupItemViewControllerAccessibility::Method>>
BXMarkupItemViewControllerAccessibility::categoryMethods() const {
    // Each runs after the controller's own method of its name. The reload follows the load call
    // at once; the completion handler passes through untouched.
    const Method reload = [](platform::Object &self) { platform::accessibility::loadAccessibilityInformation(self); };
    return {{platform::accessibility::kLoadAccessibilityInformation, accessibilityLoadAccessibilityInformation},
            {"loadPreviewControllerWithContents:context:completionHandler:", reload},
            {"previewDidAppear:", reload}};
}

void BXMarkupItemViewControllerAccessibility::accessibilityLoadAccessibilityInformation(platform::Object &controller) {
    const auto context = safeValueForKey(controller, "context").object<platform::Object>();
    // A null context is passed on and gives no label; the image still becomes an element.
    const std::optional<std::string> label = axPhotoDescriptionFromContext(context.get());
    const auto scrollView = safeValueForKey(controller, "scrollView").object<platform::accessibility::Element>();
    if (!scrollView) {
        return;
    }
    // The search goes by type, so subclasses of ImageView match as well.
    platform::accessibility::Element *image =
        platform::accessibility::findDescendant(*scrollView, [](const platform::accessibility::Element &element) {
            return dynamic_cast<const platform::ui::ImageView *>(&element) != nullptr;
        });
    if (image) {
        image->setIsAccessibilityElement(true);
        // Written even when there is no label, which clears the text of an earlier pass.
        image->setAccessibilityLabel(label);
    }
}

std::optional<std::string>
BXMarkupItemViewControllerAccessibility::axPhotoDescriptionFromContext(const platform::Object *context) {
    if (!context) {
        return std::nullopt;
    }
    if (const auto *element = dynamic_cast<const platform::accessibility::Element *>(context)) {
        // Tests for presence, not content: an empty label is returned as it is and the title is
        // not consulted.
        if (element->accessibilityLabel()) {
            return element->accessibilityLabel();
        }
    }
    return safeValueForKey(*context, "previewTitle").string();
}

} // namespace vossel

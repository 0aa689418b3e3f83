/*
 * Registers the bundle's entry class during static initialisation, and installs the markup
 * preview's category the first time the runtime asks it to initialise. One process-wide state,
 * guarded by a single mutex, holds both the mark that this has been done and the bundle in which
 * localised strings are looked up.
 */
#include "AXVosselGlue.h"

#include <memory>
#include <mutex>

#include "platform/accessibility_runtime.h"
#include "platform/bundle.h"

namespace vossel {
namespace {

using platform::accessibility::ValidationManager;

struct Glue {
    std::mutex mutex;
    // Set at the end of the first initialisation and kept for the process.
    std::unique_ptr<AXVosselGlue> instance;
    std::shared_ptr<const platform::Bundle> bundle;
};

Glue &glue() {
    static auto *g = new Glue; // the bundle is never unloaded
    return *g;
}

class GlueClass : public platform::accessibility::AccessibilityBundleClass {
public:
    GlueClass() : AccessibilityBundleClass(AXVosselGlue::kClassName) {}
    void accessibilityInitializeBundle() const override { AXVosselGlue::accessibilityInitializeBundle(); }
};

const bool kRegistered = [] {
    platform::runtime::registerClass(std::make_shared<GlueClass>());
    return true;
}();

} // namespace

void AXVosselGlue::accessibilityInitializeBundle() {
    // Held through the validations, so a second thread waits until they end. The mutex is not
    // recursive: a callback that came back here or to accessibilityLocalizedString would deadlock.
    std::lock_guard<std::mutex> lock(glue().mutex);
    // The instance is set below whether or not the checks passed, so a failed validation is not
    // tried again.
    if (glue().instance) {
        return;
    }
    ValidationManager::sharedInstance().performValidations(
        [](ValidationManager &) { return true; },
        [](ValidationManager &manager) {
            manager.setValidationTargetName(kValidationTargetName);
            manager.setOverrideProcessName(kProcessName);
            manager.setDebugBuild(false);
            return manager.shouldPerformValidationChecks();
        },
        nullptr, [](ValidationManager &manager) { manager.installSafeCategory(kCategoryName, true); });
    glue().instance = std::make_unique<AXVosselGlue>();
}

} // namespace vossel

std::optional<std::string> accessibilityLocalizedString(const std::string &key) {
    auto &g = vossel::glue();
    std::shared_ptr<const platform::Bundle> bundle;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.bundle) {
            // This function's own address lies in this library, which leads to its bundle and not
            // the host program's.
            g.bundle =
                platform::Bundle::containingAddress(reinterpret_cast<const void *>(&accessibilityLocalizedString));
        }
        // The copy lets the string lookup run outside the lock.
        bundle = g.bundle;
    }
    if (!bundle) {
        return std::nullopt;
    }
    return bundle->localizedString(key, {}, "Accessibility", {});
}

/*
 * Tests the bundle from outside: its entry class is looked up by name and initialised, then
 * previews are loaded and shown and the resulting image labels are read back. Initialisation
 * happens once per process and its effects stay, so the tests that count validations or remove a
 * member run in a fresh process, while the others share one installed category.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AXVosselGlue.h"
#include "platform/accessibility_runtime.h"
#include "platform/bundle.h"
#include "platform/preview/preview.h"
#include "platform/testing/fresh_process.h"
#include "platform/ui/image_view.h"

namespace {

using namespace platform::preview;
using platform::accessibility::ValidationCheck;
using platform::accessibility::ValidationManager;

// Takes the route of the runtime, from registry to entry class, and may be called by every test
// because repeats do nothing.
void initializeBundle() {
    auto entry = std::dynamic_pointer_cast<const platform::accessibility::AccessibilityBundleClass>(
        platform::runtime::lookupClass("AXVosselGlue"));
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_TRUE(entry);
    entry->accessibilityInitializeBundle();
}

// A markup preview whose completions wait until the test runs them.
struct Preview {
    std::vector<BXMarkupItemViewController::Completion> pending;
    // The callback captures this, so a Preview must stay where it was built: in a copy or a moved
    // object the controller would still push to the old one's list.
    std::shared_ptr<BXMarkupItemViewController> controller = std::make_shared<BXMarkupItemViewController>(
        [this](BXMarkupItemViewController::Completion completion) { pending.push_back(std::move(completion)); });

    void load(
        bool image, std::shared_ptr<BXPreviewContext> context, std::function<void()> completion = [] {}) {
        controller->loadPreviewControllerWithContents(
            std::make_shared<BXMarkupContents>(image ? std::optional<platform::ui::Size>({40, 30}) : std::nullopt),
            std::move(context), std::move(completion));
    }
    // The image view, null when there is none.
    platform::ui::ImageView *imageView() const {
        // The cast is sound because the predicate accepts nothing but image views, and a null
        // result stays null.
        return static_cast<platform::ui::ImageView *>(
            platform::accessibility::findDescendant(*controller->scrollView(), [](const auto &element) {
                return dynamic_cast<const platform::ui::ImageView *>(&element) != nullptr;
            }));
    }
};

std::shared_ptr<BXPreviewContext> context(std::optional<std::string> title, std::optional<std::string> label) {
    auto context = std::make_shared<BXPreviewContext>(std::move(title));
    context->setAccessibilityLabel(std::move(label));
    return context;
}

TEST(Vossel, InitialisesOnceWithTheChecksInOrder) {
    // The run count and the list of checks belong to the process, so an initialisation by another
    // test would already show in them.
    platform::testing::expectInFreshProcess([] {
        initializeBundle();
        initializeBundle();
        auto &manager = ValidationManager::sharedInstance();
        // Two initialisations, one run: the second call returned early.
        EXPECT_EQ(manager.validationRuns(), 1);
        using K = ValidationCheck::Kind;
        // In the order in which accessibilityPerformValidations makes its checks; a check added or
        // moved there has to be added or moved here.
        const std::vector<ValidationCheck> expected{
            {K::Method,
             "BXMarkupItemViewController",
             "loadPreviewControllerWithContents:context:completionHandler:",
             {"v", "@", "@", "@?"},
             true},
            {K::Method, "BXMarkupItemViewController", "previewDidAppear:", {"v", "B"}, true},
            {K::KindOf, "BXMarkupItemViewController", "BXItemViewController", {}, true},
            {K::Method, "BXItemViewController", "scrollView", {"@"}, true},
            {K::Method, "BXItemViewController", "context", {"@"}, true},
            {K::Method, "BXPreviewContext", "previewTitle", {"@"}, true},
        };
        EXPECT_EQ(manager.checks(), expected);
        EXPECT_TRUE(manager.isInstalled("BXMarkupItemViewControllerAccessibility"));
        EXPECT_EQ(manager.validationTargetName(), "Vossel AX");
        EXPECT_EQ(manager.overrideProcessName(), "Vossel");
        EXPECT_FALSE(manager.debugBuild());
    });
}

TEST(Vossel, TheImageViewIsLabelledWithTheContextsDescription) {
    initializeBundle();
    // The expected label follows the fallback: the context's label if present, even when empty,
    // then the title, then nothing. With "Title" and "" the image gets "", not "Title".
    const struct {
        const char *name;
        bool image;
        std::shared_ptr<BXPreviewContext> context;
        std::optional<std::string> label;
    } cases[] = {
        {"label wins", true, context("Title", "Label"), "Label"},
        {"title without a label", true, context("Title", std::nullopt), "Title"},
        {"empty label is a label", true, context("Title", ""), ""},
        {"neither", true, context(std::nullopt, std::nullopt), std::nullopt},
        {"no context", true, nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
        Preview preview;
        bool completed = false;
        preview.load(c.image, c.context, [&] { completed = true; });
        // Labelled when the call returns, before the completion runs.
        EXPECT_FALSE(completed) << c.name;
        // Fatal, because front() below needs an entry; the count also shows that the category
        // neither dropped nor doubled the completion.
        ASSERT_EQ(preview.pending.size(), 1u);
        auto *image = preview.imageView();
        ASSERT_TRUE(image) << c.name;
        EXPECT_TRUE(image->isAccessibilityElement()) << c.name;
        EXPECT_EQ(image->accessibilityLabel(), c.label) << c.name;
        preview.pending.front()();
        EXPECT_TRUE(completed) << c.name;
    }
}

TEST(Vossel, EachLoadAndAppearanceRebuildsAndAPreviewWithoutImageIsLeftAlone) {
    initializeBundle();
    Preview preview;
    auto ctx = context("Title", std::nullopt);
    preview.load(true, ctx);
    // Changing the context does not touch the image by itself: the label stays "Title" until
    // previewDidAppear reloads it as "Later".
    ctx->setAccessibilityLabel("Later");
    EXPECT_EQ(preview.imageView()->accessibilityLabel(), "Title");
    preview.controller->previewDidAppear(true);
    EXPECT_EQ(preview.imageView()->accessibilityLabel(), "Later");

    // The same controller now loads contents without an image, so the reload finds no image view
    // and must not mark some other element instead.
    preview.load(false, ctx);
    EXPECT_FALSE(preview.imageView());
    // A named std::function captured by reference, so that the lambda can call itself for the
    // children; it covers the scroll view and everything below it.
    std::function<void(const platform::accessibility::Element &)> noneMarked =
        [&](const platform::accessibility::Element &element) {
            EXPECT_FALSE(element.isAccessibilityElement());
            EXPECT_FALSE(element.accessibilityLabel());
            for (auto *child : element.accessibilityChildren()) {
                noneMarked(*child);
            }
        };
    noneMarked(*preview.controller->scrollView());
}

TEST(Vossel, AMissingMemberLeavesTheCategoryOutAndThePreviewUnchanged) {
    // One member from each of the three validated classes, so that a failed check on any of them
    // is seen to block the installation.
    for (const auto &[cls, member] :
         {std::pair{"BXItemViewController", "scrollView"}, std::pair{"BXMarkupItemViewController", "previewDidAppear:"},
          std::pair{"BXPreviewContext", "previewTitle"}}) {
        // The init captures make owned strings, and also avoid capturing structured bindings
        // directly, which C++17 does not allow.
        platform::testing::expectInFreshProcess([cls = std::string(cls), member = std::string(member)] {
            // Has to come before the initialisation, which validates only once and would otherwise
            // still find the member.
            ASSERT_TRUE(platform::accessibility::members(cls)->removeMember(member));
            initializeBundle();
            EXPECT_FALSE(ValidationManager::sharedInstance().isInstalled("BXMarkupItemViewControllerAccessibility"));
            Preview preview;
            preview.load(true, context("Title", "Label"));
            // Load and appearance are both exercised, as either hook would label the image if it
            // were installed.
            preview.controller->previewDidAppear(false);
            ASSERT_TRUE(preview.imageView());
            EXPECT_FALSE(preview.imageView()->isAccessibilityElement()) << member;
            EXPECT_FALSE(preview.imageView()->accessibilityLabel()) << member;
        });
    }
}

TEST(Vossel, LocalizedStringsComeFromItsBundle) {
    auto bundle = platform::Bundle::atPath(VOSSEL_BUNDLE);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), "com.quenta.Vossel");
    EXPECT_EQ(accessibilityLocalizedString("MARKUP_IMAGE"), "Markup image");
    // A key the table lacks comes back as itself, not as an empty optional, which is kept for a
    // missing bundle.
    EXPECT_EQ(accessibilityLocalizedString("NO_SUCH_KEY"), "NO_SUCH_KEY");
}

} // namespace

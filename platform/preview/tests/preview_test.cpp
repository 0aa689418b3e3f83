/*
 * Loads one controller three times, with, without and again with an image, then reads its members
 * by name through the accessibility runtime. The scheduler passed in only collects completions,
 * which lets the test count them without a dispatch queue.
 */
#include "platform/preview/preview.h"

#include <gtest/gtest.h>

#include "platform/accessibility_runtime.h"
#include "platform/ui/image_view.h"

namespace {

using namespace platform::preview;
namespace ax = platform::accessibility;

TEST(Preview, TheMarkupControllerShowsItsImageBelowTheScrollViewAndDescribesItsMembers) {
    std::vector<BXMarkupItemViewController::Completion> pending;
    auto controller = std::make_shared<BXMarkupItemViewController>(
        [&](BXMarkupItemViewController::Completion completion) { pending.push_back(std::move(completion)); });
    auto context = std::make_shared<BXPreviewContext>("Title");
    const auto isImage = [](const ax::Element &e) { return dynamic_cast<const platform::ui::ImageView *>(&e); };

    // The middle load shows that the first image does not survive a load without one, and the last
    // that an image can come back. With an image the content size is 40 by 30, without one it is
    // the default size.
    for (const bool image : {true, false, true}) {
        controller->loadPreviewControllerWithContents(
            std::make_shared<BXMarkupContents>(image ? std::optional<platform::ui::Size>({40, 30}) : std::nullopt),
            context, [] {});
        const auto &scroll = controller->scrollView();
        ASSERT_EQ(scroll->subviews().size(), 1u); // the page, replaced at each load
        EXPECT_EQ(ax::findDescendant(*scroll, isImage) != nullptr, image);
        EXPECT_EQ(scroll->contentSize(), (image ? platform::ui::Size{40, 30} : platform::ui::Size{}));
    }
    EXPECT_EQ(pending.size(), 3u); // scheduled, not run

    EXPECT_TRUE(ax::isKindOfClass(kMarkupItemViewControllerClassName, kItemViewControllerClassName));
    EXPECT_EQ(ax::members(kMarkupItemViewControllerClassName)->signature(kLoadPreviewMethod),
              (ax::Signature{"v", "@", "@", "@?"}));
    // The getter was registered for the item controller class, so this read also covers the step
    // from the markup class to its superclass.
    EXPECT_EQ(ax::safeValueForKey(*controller, "scrollView").object<platform::ui::ScrollView>(),
              controller->scrollView());
    EXPECT_EQ(ax::safeValueForKey(*controller, "context").object<BXPreviewContext>(), context);
    EXPECT_EQ(ax::safeValueForKey(*context, "previewTitle").string(), "Title");
    // A context built without a title gives nothing, where the one above gives "Title".
    EXPECT_TRUE(ax::safeValueForKey(BXPreviewContext(), "previewTitle").isNothing());
}

} // namespace

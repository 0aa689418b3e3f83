/*
 * Fills a preview screen with one page that holds the contents' image, and describes the preview
 * classes to the accessibility runtime so that their members can be read and checked by name. The
 * descriptions are registered during static initialisation. A load then rebuilds the scroll view,
 * hands the completion to the scheduler and last runs the category methods installed for that
 * method, so those see the new page in place.
 */
#include "platform/preview/preview.h"

#include "platform/accessibility_runtime.h"
#include "platform/dispatch.h"
#include "platform/ui/image_view.h"

namespace platform::preview {
namespace {

using accessibility::KeyValue;
using accessibility::MemberTable;

const bool kDescribed = [] {
    auto item = std::make_shared<MemberTable>(kItemViewControllerClassName);
    item->addMethod("scrollView", {"@"}, [](const Object &self) {
        return KeyValue(dynamic_cast<const BXItemViewController &>(self).scrollView());
    });
    item->addMethod("context", {"@"}, [](const Object &self) {
        return KeyValue(dynamic_cast<const BXItemViewController &>(self).context());
    });
    accessibility::registerMembers(item);

    // The superclass name links the two tables: scrollView has no getter here, so a lookup on this
    // class goes on to the item controller's table.
    auto markup = std::make_shared<MemberTable>(kMarkupItemViewControllerClassName, kItemViewControllerClassName);
    markup->addMethod(kLoadPreviewMethod, {"v", "@", "@", "@?"});
    markup->addMethod(kPreviewDidAppearMethod, {"v", "B"});
    accessibility::registerMembers(markup);

    auto context = std::make_shared<MemberTable>(kPreviewContextClassName);
    context->addMethod("previewTitle", {"@"}, [](const Object &self) {
        const auto &title = dynamic_cast<const BXPreviewContext &>(self).previewTitle();
        // A context without a title reads as nothing, not as an empty string.
        return title ? KeyValue(Value(*title)) : KeyValue();
    });
    accessibility::registerMembers(context);
    return true;
}();

} // namespace

BXItemViewController::BXItemViewController() : fScrollView(std::make_shared<ui::ScrollView>()) {}

BXMarkupItemViewController::BXMarkupItemViewController(Scheduler scheduler) : fScheduler(std::move(scheduler)) {
    // An empty scheduler falls back to the main queue, so a load can call fScheduler without
    // testing it.
    if (!fScheduler) {
        fScheduler = [](Completion completion) { DispatchQueue::main()->async(std::move(completion)); };
    }
}

void BXMarkupItemViewController::loadPreviewControllerWithContents(const std::shared_ptr<Object> &contents,
                                                                   std::shared_ptr<BXPreviewContext> context,
                                                                   Completion completionHandler) {
    setContext(std::move(context));
    const auto &scroll = scrollView();
    // Removing a subview changes the list being walked, so the last one is fetched afresh on each
    // pass.
    while (!scroll->subviews().empty()) {
        scroll->subviews().back()->removeFromSuperview();
    }
    // The page, and on it the document's image.
    auto page = std::make_shared<ui::View>();
    // Without markup contents or an image size this keeps its default, and an empty page still
    // replaces the old one.
    ui::Size size;
    if (auto markup = std::dynamic_pointer_cast<BXMarkupContents>(contents); markup && markup->imageSize()) {
        size = *markup->imageSize();
        auto image = std::make_shared<ui::ImageView>();
        image->setFrame({0, 0, size.width, size.height});
        page->addSubview(image);
    }
    page->setFrame({0, 0, size.width, size.height});
    scroll->addSubview(page);
    scroll->setContentSize(size);
    if (completionHandler) {
        fScheduler(std::move(completionHandler));
    }
    accessibility::runCategoryMethods(*this, kLoadPreviewMethod);
}

void BXMarkupItemViewController::previewDidAppear(bool) {
    accessibility::runCategoryMethods(*this, kPreviewDidAppearMethod);
}

} // namespace platform::preview

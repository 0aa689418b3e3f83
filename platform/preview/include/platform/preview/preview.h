// The document preview framework: an item view controller shows one preview item in a scroll view
// and keeps the preview's context; the markup item view controller shows a markup document, whose
// image sits in an image view below the scroll view.
//
// The classes describe themselves to the accessibility runtime (accessibility_runtime.h) under
// these names, with the members bundles may rely on; the markup controller's load and appear
// methods end by running the safe categories' methods of their names.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessibility.h"
#include "platform/object.h"
#include "platform/ui/scroll_view.h"

namespace platform::preview {

inline constexpr const char *kItemViewControllerClassName = "BXItemViewController";
inline constexpr const char *kMarkupItemViewControllerClassName = "BXMarkupItemViewController";
inline constexpr const char *kPreviewContextClassName = "BXPreviewContext";
inline constexpr const char *kLoadPreviewMethod = "loadPreviewControllerWithContents:context:completionHandler:";
inline constexpr const char *kPreviewDidAppearMethod = "previewDidAppear:";

// What the host knows of the previewed item; it may carry an accessibility label of its own.
class BXPreviewContext : public Object, public accessibility::Element {
public:
    explicit BXPreviewContext(std::optional<std::string> previewTitle = std::nullopt)
        : fPreviewTitle(std::move(previewTitle)) {}
    std::string className() const override { return kPreviewContextClassName; }
    const std::optional<std::string> &previewTitle() const { return fPreviewTitle; }

private:
    std::optional<std::string> fPreviewTitle;
};

// A markup document: with an image of that size in points, or none.
class BXMarkupContents : public Object {
public:
    explicit BXMarkupContents(std::optional<ui::Size> imageSize) : fImageSize(imageSize) {}
    std::string className() const override { return "BXMarkupContents"; }
    const std::optional<ui::Size> &imageSize() const { return fImageSize; }

private:
    std::optional<ui::Size> fImageSize;
};

class BXItemViewController : public Object {
public:
    BXItemViewController();
    std::string className() const override { return kItemViewControllerClassName; }

    const std::shared_ptr<ui::ScrollView> &scrollView() const { return fScrollView; }
    const std::shared_ptr<BXPreviewContext> &context() const { return fContext; }

protected:
    void setContext(std::shared_ptr<BXPreviewContext> context) { fContext = std::move(context); }

private:
    std::shared_ptr<ui::ScrollView> fScrollView;
    std::shared_ptr<BXPreviewContext> fContext;
};

class BXMarkupItemViewController : public BXItemViewController {
public:
    using Completion = std::function<void()>;
    // Hands a completion to whoever runs it once the load is done; by default the main queue.
    using Scheduler = std::function<void(Completion)>;

    explicit BXMarkupItemViewController(Scheduler scheduler = nullptr);
    std::string className() const override { return kMarkupItemViewControllerClassName; }

    // Shows the contents (a BXMarkupContents; anything else shows an empty page) with the context,
    // then schedules the completion.
    void loadPreviewControllerWithContents(const std::shared_ptr<Object> &contents,
                                           std::shared_ptr<BXPreviewContext> context, Completion completionHandler);
    void previewDidAppear(bool animated);

private:
    Scheduler fScheduler;
};

} // namespace platform::preview

/*
 * Gives dial views a shared round background and passes the host's monochrome filters to the views
 * that a subclass names. The two monochrome calls fetch one filter for the accent list and another
 * for the rest, and both apply them through the same helper. With no lists, as in the base itself,
 * the filters reach no view.
 */
#include "SkarnCompassBaseRichView.h"

using platform::complication::JVQDevice;
using platform::complication::JVQFullColorImageProvider;

// The device is not used, so a null one is accepted here and a subclass that needs it must check
// for itself.
bool SkarnCompassBaseRichView::initFullColorImageViewWithDevice(const std::shared_ptr<JVQDevice> &) {
    fBackgroundView = std::make_shared<platform::ui::View>();
    fBackgroundView->setBackgroundColor(platform::ui::Color{0.1, 0.1, 0.1, 1});
    addSubview(fBackgroundView);
    return true;
}

void SkarnCompassBaseRichView::layoutSubviews() {
    View::layoutSubviews();
    // A layout pass may come before initialisation, when there is no background yet.
    if (fBackgroundView) {
        fBackgroundView->setFrame(bounds());
        // Half the width makes a circle when the bounds are square: 84 points wide gives a radius
        // of 42.
        fBackgroundView->layer()->setCornerRadius(bounds().width / 2);
    }
}

void SkarnCompassBaseRichView::configureWithImageProvider(const JVQFullColorImageProvider &, int64_t) {}

void SkarnCompassBaseRichView::transitionToMonochromeWithFraction(double fraction) {
    auto provider = filterProvider();
    // Style 2 goes with the accent views and style 0 with the others; keep the pairs the same in
    // updateMonochromeColor, or a view would change group between calls.
    _applyFilter(provider ? provider->filterForView(*this, 2, fraction) : nullptr, monochromeAccentViews());
    provider = filterProvider();
    _applyFilter(provider ? provider->filterForView(*this, 0, fraction) : nullptr, monochromeOtherViews());
}

void SkarnCompassBaseRichView::updateMonochromeColor() {
    auto provider = filterProvider();
    _applyFilter(provider ? provider->filterForView(*this, 2) : nullptr, monochromeAccentViews());
    provider = filterProvider();
    _applyFilter(provider ? provider->filterForView(*this, 0) : nullptr, monochromeOtherViews());
}

void SkarnCompassBaseRichView::_applyFilter(const std::shared_ptr<const platform::Object> &filter,
                                            const std::optional<Views> &views) {
    // Without a filter the views keep the filters they had; they are not cleared.
    if (!filter || !views) {
        return;
    }
    // The new list replaces a layer's filters as a whole, so repeated calls do not stack them.
    const platform::ui::Layer::Filters filters{filter};
    for (const auto &view : *views) {
        if (view) {
            view->layer()->setFilters(filters);
        }
    }
}

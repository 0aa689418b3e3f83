/*
 * Turns a complication template into a tree of views the size of its family's slot. `compose`
 * makes the root view, chooses a layout by family, and has helpers add an image, a text on an arc
 * or plain lines, which they also record in the returned `Drawing`. An image view can be missing
 * without stopping the rest; only a family without a size gives no drawing at all. In monochrome
 * each helper filters what it adds, and image views that support it take their filters from the
 * provider passed in. `HostFilterProvider` is such a provider and blends from the original colours
 * to a single tint.
 */
#include "ComplicationDrawing.h"

#include <algorithm>
#include <cmath>

#include "platform/complication/device.h"

namespace orlenthost {

using namespace platform::complication;
using platform::ui::Color;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The graphic corner and bezel: their text in points, its gap from the image and its arc.
constexpr double kCornerBand = 16;
constexpr double kCornerFontSize = 9;
constexpr double kBezelFontSize = 9;
constexpr double kArcGap = 3;
// Sweeps are in radians: 120 degrees is about 2.09 and 150 degrees about 2.62.
constexpr double kCornerSweep = 120 * kPi / 180;
constexpr double kBezelSweep = 150 * kPi / 180;
// A text template's lines keep off the slot's sides.
constexpr double kLineInset = 2;

// The monochrome filter for whatever does not ask a filter provider: arc texts, plain lines and
// image views without monochrome support.
std::shared_ptr<const platform::Object> greys() { return platform::ui::ColorMatrixFilter::luminanceTo({1, 1, 1, 1}); }

// A run's own tint wins over the template's. With neither, the run carries no colour and is left
// to the label's text colour.
platform::ui::AttributedString runsOf(const JVQTextProvider &provider, const std::optional<Color> &tint) {
    platform::ui::AttributedString text;
    for (const auto &run : provider.runs()) {
        text.push_back({run.text, run.tint ? run.tint : tint});
    }
    return text;
}

platform::ui::Font hostFont(double size) {
    return JVQFontSystemFont(size, platform::ui::kFontWeightSemibold, JVQRoundedFontDesignName);
}

// The view class's view, made, configured and laid out in the frame; none when it cannot be made.
std::shared_ptr<JVQFullColorImageView> imageViewFor(const JVQFullColorImageProvider &provider,
                                                    const std::shared_ptr<JVQDevice> &device,
                                                    const platform::ui::Rect &frame, bool mono,
                                                    const std::shared_ptr<JVQMonochromeFilterProvider> &filters) {
    // The provider may carry no maker, the maker may return nothing, and the view may refuse the
    // device; each of these gives none.
    const auto &make = provider.imageViewClass().make;
    auto view = make ? make() : nullptr;
    if (!view || !view->initFullColorImageViewWithDevice(device)) {
        return nullptr;
    }
    platform::ui::View &drawn = view->fullColorView();
    drawn.setFrame(frame);
    view->configureWithImageProvider(provider, 0);
    if (mono) {
        // A view that knows monochrome colours its own parts through the provider, at fraction 1,
        // the full effect. Any other view has its whole layer greyed instead.
        if (auto *monochrome = dynamic_cast<JVQMonochromeComplicationView *>(view.get())) {
            monochrome->setFilterProvider(filters);
            monochrome->transitionToMonochromeWithFraction(1);
        } else {
            drawn.layer()->setFilters({greys()});
        }
    }
    drawn.layoutIfNeeded();
    return view;
}

void addImage(Drawing &drawing, const JVQFullColorImageProvider &provider, const std::shared_ptr<JVQDevice> &device,
              const platform::ui::Rect &frame, bool mono, const std::shared_ptr<JVQMonochromeFilterProvider> &filters) {
    // When no view can be made, `image` stays unset and the root gets no subview, but the caller
    // goes on to add the text.
    drawing.imageView = imageViewFor(provider, device, frame, mono, filters);
    if (drawing.imageView) {
        // The view class's object is the view: shared with it.
        drawing.image = std::shared_ptr<platform::ui::View>(drawing.imageView, &drawing.imageView->fullColorView());
        drawing.root->addSubview(drawing.image);
    }
}

// Angles are in radians from the top, clockwise: the bezel passes a `middle` of 0 for text above
// its image and the corner passes -pi/4 for text toward the upper left.
void addArcText(Drawing &drawing, const JVQComplicationTemplate &t, double fontSize, platform::ui::Point centre,
                double radius, double middle, double sweep, bool mono) {
    std::shared_ptr<const JVQTextProvider> provider;
    // Keeps the first slot that has a provider and ignores the later ones, since the arc holds one
    // text.
    for (const auto &[slot, p] : t.textSlots()) {
        provider = provider ? provider : p;
    }
    if (!provider) {
        return;
    }
    auto label = std::make_shared<platform::ui::ArcLabel>();
    // The label covers the whole root, so the arc's centre can be given in the root's coordinates.
    label->setFrame(drawing.root->bounds());
    label->setAttributedText(runsOf(*provider, t.tintColor()));
    label->setFont(hostFont(fontSize));
    label->setArc(centre, radius, middle, sweep);
    if (mono) {
        label->layer()->setFilters({greys()});
    }
    drawing.arcText = label;
    drawing.root->addSubview(label);
}

// A text template drawn plainly: its lines centred, one above the other, in their tints.
void addLines(Drawing &drawing, const JVQComplicationTemplate &t, platform::ui::Size size, bool mono) {
    // Empty slots are dropped before the height is shared out, so they leave no blank line.
    std::vector<std::shared_ptr<const JVQTextProvider>> lines;
    for (const auto &[slot, provider] : t.textSlots()) {
        if (provider) {
            lines.push_back(provider);
        }
    }
    // The lines share the height equally: three lines in 60 points get 20 each and a 14-point
    // font, which may shrink to 7 to fit the width. The test for no lines avoids a division by
    // zero.
    const double lineHeight = lines.empty() ? 0 : size.height / static_cast<double>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        auto label = std::make_shared<platform::ui::Label>();
        label->setAttributedText(runsOf(*lines[i], t.tintColor()));
        label->setTextColor({1, 1, 1, 1});
        label->setTextAlignment(platform::ui::TextAlignment::Center);
        label->setAdjustsFontSizeToFitWidth(true);
        label->setMinimumScaleFactor(0.5);
        label->setFont(hostFont(lineHeight * 0.7));
        label->setFrame({kLineInset, lineHeight * static_cast<double>(i), size.width - 2 * kLineInset, lineHeight});
        drawing.lines.push_back(label);
        drawing.root->addSubview(label);
    }
    // One filter on the root covers all the lines, as this layout adds nothing else to it.
    if (mono) {
        drawing.root->layer()->setFilters({greys()});
    }
}

} // namespace

Color HostFilterProvider::accent() { return Color::fromRGB255(90, 200, 250); }

// Blends the identity matrix with the target by `fraction`: 0 leaves the colours as they are and 1
// gives the full tint, which is the accent for style 2 and white for the others.
std::shared_ptr<const platform::Object> HostFilterProvider::filterForView(const platform::ui::View &, int64_t style,
                                                                          double fraction) {
    // A NaN or infinite fraction counts as 1, and finite ones are held to 0 to 1, so the blend
    // cannot overshoot either matrix.
    const double f = std::clamp(std::isfinite(fraction) ? fraction : 1.0, 0.0, 1.0);
    auto target = platform::ui::ColorMatrixFilter::luminanceTo(style == 2 ? accent() : Color{1, 1, 1, 1});
    platform::ui::ColorMatrixFilter::Matrix m = target->matrix();
    for (int i = 0; i < 20; ++i) {
        // The 20 entries are four rows of five, so the identity's ones lie at 0, 6, 12 and 18.
        // With f at 0.25, a diagonal entry whose target is 0.2 becomes 0.75 + 0.05 = 0.8.
        const double identity = (i % 6 == 0 && i < 19) ? 1 : 0;
        m[static_cast<size_t>(i)] = identity * (1 - f) + m[static_cast<size_t>(i)] * f;
    }
    return std::make_shared<platform::ui::ColorMatrixFilter>(m);
}

std::shared_ptr<const platform::Object> HostFilterProvider::filterForView(const platform::ui::View &view,
                                                                          int64_t style) {
    return filterForView(view, style, 1);
}

Color HostFilterProvider::colorForView(const platform::ui::View &, bool accented) {
    return accented ? accent() : Color{1, 1, 1, 1};
}

// The template's own image comes first, then that of the circular template nested in it. The
// result may be null, and `compose` then draws text alone.
std::shared_ptr<JVQFullColorImageProvider> imageProviderOf(const JVQComplicationTemplate &t) {
    if (auto provider = t.imageProvider()) {
        return provider;
    }
    if (auto circular = t.circularTemplate()) {
        return circular->imageProvider();
    }
    return nullptr;
}

std::optional<Drawing> compose(const JVQComplicationTemplate &t, int64_t family,
                               const std::shared_ptr<JVQDevice> &device, bool mono,
                               const std::shared_ptr<JVQMonochromeFilterProvider> &filters) {
    const auto size = JVQComplicationFamilySize(family, device->sizeClass());
    if (!size) {
        return std::nullopt;
    }
    Drawing drawing;
    drawing.root = std::make_shared<platform::ui::View>();
    drawing.root->setFrame({0, 0, size->width, size->height});
    const auto provider = imageProviderOf(t);
    if (family == 8) {
        // The gauge in the slot's inner corner, its text bending round it toward the outer one.
        const double side = std::max(0.0, size->width - kCornerBand);
        // In a slot 40 points square the side is 24, so the frame starts at (16, 16) and its
        // centre is (28, 28). The text then runs at a radius of 12 + 3 = 15, within the band left
        // free at the top and left. A slot narrower than the band gives a side of 0, not a
        // negative one.
        const platform::ui::Rect frame{size->width - side, size->height - side, side, side};
        if (provider) {
            addImage(drawing, *provider, device, frame, mono, filters);
        }
        addArcText(drawing, t, kCornerFontSize, {frame.midX(), frame.midY()}, side / 2 + kArcGap, -kPi / 4,
                   kCornerSweep, mono);
    } else if (family == 9) {
        // The round image in the middle, its text along the bezel above it.
        const auto round = JVQComplicationFamilySize(10, device->sizeClass()).value_or(*size);
        // A round size of 60 in a slot 100 points square starts at (20, 20) and puts the text at a
        // radius of 33. If family 10 has no size for this device, the slot's own size is used and
        // the origin is (0, 0).
        const platform::ui::Rect frame{(size->width - round.width) / 2, (size->height - round.height) / 2, round.width,
                                       round.height};
        if (provider) {
            addImage(drawing, *provider, device, frame, mono, filters);
        }
        addArcText(drawing, t, kBezelFontSize, {frame.midX(), frame.midY()}, round.width / 2 + kArcGap, 0, kBezelSweep,
                   mono);
    } else if (provider) {
        // The image fills the slot, and no labels are added for the template's texts; those are
        // drawn as lines only when there is no image provider.
        addImage(drawing, *provider, device, {0, 0, size->width, size->height}, mono, filters);
    } else {
        addLines(drawing, t, *size, mono);
    }
    drawing.root->layoutIfNeeded();
    return drawing;
}

} // namespace orlenthost

/*
 * Shows the compass as a straight strip that slides sideways under a fixed needle, so that the
 * current heading sits at mid-width. Init builds the direction labels, angle labels and two sets
 * of ticks, each in a map keyed by degree, and needs the device stored first. Configuring writes
 * the top labels, stores the strip's offset and chooses between plain and bearing ticks, then asks
 * for layout, which turns degrees into x positions. Monochrome updates put filters on these
 * elements and recolour the heading text, keeping that colour for the next configuring.
 */
#include <cmath>

#include "CompassRichRectangularDialView.h"
#include "DeviceMetricsCache.h"
#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "VYComplicationMetadata.h"
#include "platform/locale.h"
#include "platform/value.h"

using namespace platform::complication;
using platform::ui::Color;
using platform::ui::Label;
using platform::ui::Layer;
using platform::ui::Rect;
using platform::ui::ShapeLayer;

namespace {

const Color kWhite{1, 1, 1, 1};

RectangularDialMetrics buildRectangularMetrics(const JVQDevice &device) {
    const double s = device.screenScale();
    // The four values are passed on in order for the device to choose from; the division by the
    // screen scale is left to each use.
    auto M = [&](double a, double b, double c, double d) { return JVQValueForDeviceMetrics(device, a, b, c, d); };
    RectangularDialMetrics m;
    m.headingFontSize = M(0, 0, 26, 28) / s;
    m.headingFontWeight = platform::ui::kFontWeightSemibold;
    m.headingFontDesign = JVQRoundedFontDesignName;
    m.topLabelBaseline = 27 / s;
    m.topLabelMargin = 11 / s;
    m.headingColor = SkarnCompassAppTintColor();
    m.headingTextColor = kWhite;
    m.bearingTextColor = SkarnCompassBearingTintColor();
    // The width of the view spans this many degrees, so 75 lie on each side of the needle.
    m.visibleDegrees = 150;
    m.scaleFontSize = 20 / s;
    m.scaleFontWeight = platform::ui::kFontWeightSemibold;
    m.scaleFontDesign = JVQRoundedFontDesignName;
    const Color tint = SkarnCompassAppTintColor();
    // The tint is darkened instead of made translucent: with a tint alpha of 1, a red of 255
    // becomes 204, and the result stays opaque.
    const double f = tint.alpha * 0.8;
    m.angleColor = {tint.red * f, tint.green * f, tint.blue * f, 1};
    m.angleBaseline = 52 / s;
    m.tickLineWidth = M(0, 0, 1.5, 2) / s;
    m.shortTickLength = M(0, 0, 20, 22) / s;
    m.mediumTickLength = M(0, 0, 30, 33) / s;
    m.longTickLength = M(0, 0, 35, 39) / s;
    m.tickColor = kWhite;
    m.tickBottomInset = 37 / s;
    m.bearingTickColor = {255 / 255.0, 41 / 255.0, 26 / 255.0, 1};
    m.directionColor = kWhite;
    m.directionBaselineInset = 18 / s;
    m.needleBottomInset = 2 / s;
    return m;
}

// The null object under an action key: the change is never animated.
std::shared_ptr<const platform::Object> nullAction() {
    struct NullAction : platform::Object {
        std::string className() const override { return "null"; }
    };
    // One shared instance serves every key, so comparing pointers is enough to tell whether a
    // layer already has it.
    static auto *action =
        new std::shared_ptr<const platform::Object>(std::make_shared<NullAction>()); // never destroyed
    return *action;
}

// Degrees as whole numbers ("floor"), held to the range where the cast is defined.
int64_t wholeDegrees(double degrees) {
    // NaN and infinities become 0, since casting them would be undefined. Finite values are
    // floored, so 359.9 gives 359 and -0.5 gives -1.
    if (!std::isfinite(degrees)) {
        return 0;
    }
    return static_cast<int64_t>(std::floor(std::clamp(degrees, -9.0e15, 9.0e15)));
}

} // namespace

RectangularDialMetrics RectangularDialMetricsForDevice(const std::shared_ptr<const JVQDevice> &device) {
    static auto *cache =
        new orlent::DeviceMetricsCache<RectangularDialMetrics>(buildRectangularMetrics); // never destroyed
    return cache->get(device);
}

bool CompassRichRectangularDialView::initFullColorImageViewWithDevice(const std::shared_ptr<JVQDevice> &device) {
    // Refused before anything is built, because the metrics and the layout both depend on the
    // device.
    if (!device) {
        return false;
    }
    // Must come before the _create calls, which look up their metrics through this field.
    fDevice = device;
    // Layout places the far side of the strip outside the bounds: a mark 180 degrees away lies 1.2
    // widths from the middle.
    setClipsToBounds(true);
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    // The order of adding is the stacking order: the strip, the needle over its shadow, the edge
    // gradients, and last the top labels, which the gradients therefore do not dim.
    _createDirections();
    _createAngles();
    _createTicks();
    _createBearingTicks();
    fNeedleShadow = std::make_shared<platform::ui::ImageView>(
        SkarnCompassComplicationImageNamed("Compass/RichRectangular Needle Shadow"));
    addSubview(fNeedleShadow);
    fNeedleView =
        std::make_shared<platform::ui::ImageView>(SkarnCompassComplicationImageNamed("Compass/RichRectangular Needle"));
    addSubview(fNeedleView);
    fLeftGradient = std::make_shared<platform::ui::GradientLayer>();
    // Opaque black at the outer edge runs to clear inward, so the strip fades out at the side; the
    // right gradient mirrors this.
    fLeftGradient->setColors({0, 0, 0, 1}, {0, 0, 0, 0});
    fLeftGradient->setStartPoint({0, 0.5});
    fLeftGradient->setEndPoint({1, 0.5});
    layer()->addSublayer(fLeftGradient);
    fRightGradient = std::make_shared<platform::ui::GradientLayer>();
    fRightGradient->setColors({0, 0, 0, 0}, {0, 0, 0, 1});
    fRightGradient->setStartPoint({0, 0.5});
    fRightGradient->setEndPoint({1, 0.5});
    layer()->addSublayer(fRightGradient);
    // Digits of equal width keep the text from shifting as the numbers change.
    const auto topFont =
        JVQFontWithMonospacedNumbers(JVQFontSystemFont(m.headingFontSize, m.headingFontWeight, m.headingFontDesign));
    // Starts as the normal tint, so configuring can use this field whether or not a monochrome
    // update has run.
    fMonochromeHeadingColor = m.headingColor;
    fHeadingLabel = std::make_shared<Label>();
    fHeadingLabel->setFont(topFont);
    fHeadingLabel->setTextColor(m.headingTextColor);
    addSubview(fHeadingLabel);
    fBearingLabel = std::make_shared<Label>();
    fBearingLabel->setFont(topFont);
    fBearingLabel->setTextColor(m.bearingTextColor);
    addSubview(fBearingLabel);
    return true;
}

std::shared_ptr<Label> CompassRichRectangularDialView::_newLabel(const platform::ui::Font &font, const Color &color,
                                                                 const std::string &text) {
    auto label = std::make_shared<Label>();
    label->setFont(font);
    label->setTextColor(color);
    label->setText(text);
    // Fitting comes after the font and text are set, because layout uses the resulting width and
    // baseline and does not measure again.
    label->sizeToFit();
    return label;
}

void CompassRichRectangularDialView::_createDirections() {
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    const auto font = JVQFontSystemFont(m.scaleFontSize, m.scaleFontWeight, m.scaleFontDesign);
    static const char *const kKeys[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
    for (int i = 0; i < 8; ++i) {
        auto label = _newLabel(font, m.directionColor, SkarnCompassLocalizedString(kKeys[i], ""));
        // The index gives the degree: "SE" is at 3, so its key is 135. The texts are looked up
        // only here, not at each configuring.
        fDirections[i * 45] = label;
        addSubview(label);
    }
}

void CompassRichRectangularDialView::_createAngles() {
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    const auto font = JVQFontSystemFont(m.scaleFontSize, m.scaleFontWeight, m.scaleFontDesign);
    const platform::locale::NumberFormatter formatter(platform::locale::NumberFormatter::Style::None);
    // Twelve labels, from 0 to 330; 360 is left out because it is the same place as 0.
    for (int degree = 0; degree < 360; degree += 30) {
        auto label = _newLabel(font, m.angleColor, formatter.stringFromNumber(degree));
        fAngles[degree] = label;
        addSubview(label);
    }
}

std::shared_ptr<ShapeLayer> CompassRichRectangularDialView::newTick(int degree, const Color &color, bool hideAction) {
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    // The test for 30 must come first, as its multiples also divide by 15: 60 is long, 45 medium
    // and 20 short. Bearing ticks follow the same rule, so 3 is short and 15 medium.
    const double length = degree % 30 == 0   ? m.longTickLength
                          : degree % 15 == 0 ? m.mediumTickLength
                                             : m.shortTickLength;
    auto tick = std::make_shared<ShapeLayer>();
    // The line stands in the middle of bounds twice its width, so the whole stroke fits: a width
    // of 2 covers x from 1 to 3 out of 4.
    tick->setLine({m.tickLineWidth, 0}, {m.tickLineWidth, length});
    tick->setStrokeColor(color);
    tick->setLineWidth(m.tickLineWidth);
    tick->setBounds({0, 0, 2 * m.tickLineWidth, length});
    // Without these entries a layer may animate its moves, and a tick passing from one end of the
    // strip to the other would sweep across the dial.
    Layer::Actions actions{{"position", nullAction()}, {"frame", nullAction()}, {"bounds", nullAction()}};
    // Bearing ticks also switch on and off at once as the arc changes.
    if (hideAction) {
        actions["hidden"] = nullAction();
    }
    tick->setActions(std::move(actions));
    return tick;
}

void CompassRichRectangularDialView::_createTicks() {
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    for (int degree = 0; degree < 360; degree += 5) {
        fTicks[degree] = newTick(degree, m.tickColor, false);
        layer()->addSublayer(fTicks[degree]);
    }
}

void CompassRichRectangularDialView::_createBearingTicks() {
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    for (int degree = 0; degree < 360; degree += 3) {
        fBearingTicks[degree] = newTick(degree, m.bearingTickColor, true);
        // Hidden until configuring finds an arc that covers them.
        fBearingTicks[degree]->setHidden(true);
        layer()->addSublayer(fBearingTicks[degree]);
    }
}

void CompassRichRectangularDialView::configureWithImageProvider(const JVQFullColorImageProvider &provider, int64_t) {
    const auto heading = orlent::metadataHeading(provider);
    const auto bearing = orlent::metadataBearing(provider);
    const bool nodata = orlent::metadataFlag(provider, VYComplicationNoDataKey);
    // Only the texts vanish without data; the plain ticks stay, and the arc test below then hides
    // the bearing ticks.
    fHeadingLabel->setHidden(nodata);
    fBearingLabel->setHidden(nodata);
    for (auto *family : {&fDirections, &fAngles}) {
        for (const auto &[degree, label] : *family) {
            label->setHidden(nodata);
        }
    }
    if (nodata) {
        // The strip rests with north in the middle. The old bearing offset may stay, because no
        // arc is drawn in this case.
        fOffset = 0;
    } else {
        const std::string h = SkarnCompassFormattedHeading(heading.get(), false, nullptr);
        const std::string hd = SkarnCompassFormattedHeadingAndDirection(heading.get(), false, nullptr);
        platform::ui::AttributedString text;
        // The heading's part of the full text is found by searching, so it can get its own colour
        // wherever the locale puts it. An empty heading is excluded, as find would report it at
        // position 0.
        const auto at = h.empty() ? std::string::npos : hd.find(h);
        if (at == std::string::npos) {
            text = {{hd, std::nullopt}};
        } else {
            // If the heading were "45" and the full text "45 NE", the runs would be an empty one,
            // "45" in colour and " NE"; the empty one is then dropped. Runs without a colour use
            // the label's.
            text = {{hd.substr(0, at), std::nullopt},
                    {h, fMonochromeHeadingColor},
                    {hd.substr(at + h.size()), std::nullopt}};
            std::erase_if(text, [](const platform::ui::AttributedRun &run) { return run.text.empty(); });
        }
        fHeadingLabel->setAttributedText(std::move(text));
        fHeadingLabel->sizeToFit();
        fBearingLabel->setText(SkarnCompassFormattedBearing(bearing.get(), nullptr));
        fBearingLabel->sizeToFit();
        // The fraction is kept here so that the strip can stop between whole degrees, while the
        // arc below works in whole ones.
        fOffset = heading && heading->isAccurate() ? heading->heading() : 0;
        // Negative bearings are raised to 0 before the cast, which would otherwise wrap them to
        // huge unsigned values.
        fBearingOffset = bearing ? static_cast<uint64_t>(std::max<int64_t>(0, wholeDegrees(bearing->bearing()))) : 0;
    }
    // The shorter arc from H to B, each run holding its lower end; at exactly 180 it runs upward
    // from the smaller of the two.
    const bool arc = bearing && !nodata;
    const int64_t H = heading ? wholeDegrees(heading->heading()) : 0;
    const int64_t B = static_cast<int64_t>(fBearingOffset);
    auto onArc = [&](int64_t d) {
        if (!arc) {
            return false;
        }
        // From 10 to 50 the arc holds 10 to 49. From 10 to 350 the difference is 340, so it goes
        // through north and holds 350 to 359 and 0 to 9. Equal values give an empty arc.
        if (B >= H) {
            return B - H <= 180 ? d >= H && d < B : d < H || d >= B;
        }
        // The mirrored case: with H at 350 and B at 20 the arc holds 350 to 359 and 0 to 19.
        return H - B <= 180 ? d >= B && d < H : d >= H || d < B;
    };
    // The two loops use opposite tests, so on the arc the bearing ticks, spaced 3 degrees apart,
    // replace the plain ones, spaced 5 apart.
    for (const auto &[degree, tick] : fTicks) {
        tick->setHidden(onArc(degree));
    }
    for (const auto &[degree, tick] : fBearingTicks) {
        tick->setHidden(!onArc(degree));
    }
    // The offset and the label sizes have changed, and positions are worked out only in layout.
    setNeedsLayout();
}

void CompassRichRectangularDialView::layoutSubviews() {
    View::layoutSubviews();
    const Rect b = bounds();
    const double W = b.width, H = b.height, midX = b.midX();
    const RectangularDialMetrics m = RectangularDialMetricsForDevice(fDevice);
    const bool rtl = SkarnCompassComplicationLayoutIsRTL();
    // Moves an element without changing its size, which was fixed when it was made or last fitted.
    auto moveTo = [](auto &element, double x, double y) {
        const Rect f = element.frame();
        element.setFrame({x, y, f.width, f.height});
    };
    {
        const double w = fHeadingLabel->frame().width;
        // The two top labels swap sides in right-to-left layouts. With W at 200, a width of 60 and
        // a margin of 5.5, the heading starts at 5.5, or at 134.5 when mirrored.
        moveTo(*fHeadingLabel, rtl ? W - w - m.topLabelMargin : m.topLabelMargin,
               m.topLabelBaseline - fHeadingLabel->lastBaselineOffset());
    }
    {
        const double w = fBearingLabel->frame().width;
        moveTo(*fBearingLabel, rtl ? m.topLabelMargin : W - w - m.topLabelMargin,
               m.topLabelBaseline - fBearingLabel->lastBaselineOffset());
    }
    for (auto *needle : {fNeedleView.get(), fNeedleShadow.get()}) {
        Rect frame = JVQRectCenteredXInRectForDevice(needle->frame(), b, *fDevice);
        frame.y = H - m.needleBottomInset - frame.height;
        needle->setFrame(frame);
    }
    fLeftGradient->setFrame({0, 0, 40, H});
    fRightGradient->setFrame({W - 40, 0, 40, H});
    // Maps a degree to an x by its signed distance from the offset, taken the short way round. At
    // an offset of 350, degree 10 differs by -340, which becomes 20, and with W at 150 it lies 20
    // right of the middle. One correction is enough for offsets from 0 to 360.
    auto x = [&](int d) {
        double D = d - fOffset;
        if (D < -180) {
            D += 360;
        }
        if (D > 180) {
            D -= 360;
        }
        return midX + D * W / m.visibleDegrees;
    };
    // Every element at the same degree gets the same centre x, so labels and ticks line up. Most
    // degrees have no entry in a given map and are passed over.
    for (int d = 0; d < 360; ++d) {
        if (auto found = fDirections.find(d); found != fDirections.end()) {
            Label &label = *found->second;
            moveTo(label, x(d) - label.frame().width / 2, H - m.directionBaselineInset - label.lastBaselineOffset());
        }
        if (auto found = fAngles.find(d); found != fAngles.end()) {
            Label &label = *found->second;
            moveTo(label, x(d) - label.frame().width / 2, m.angleBaseline - label.lastBaselineOffset());
        }
        for (auto *family : {&fTicks, &fBearingTicks}) {
            if (auto found = family->find(d); found != family->end()) {
                ShapeLayer &tick = *found->second;
                // The bottom edges are aligned, so longer ticks reach further up.
                moveTo(tick, x(d) - tick.frame().width / 2, H - m.tickBottomInset - tick.frame().height);
            }
        }
    }
}

std::shared_ptr<const platform::Object>
CompassRichRectangularDialView::_filterForStyle(int64_t style, std::optional<double> fraction) const {
    // A fraction of about 0 means full colour, which a null filter expresses. An absent fraction
    // is different: it asks for the filter at full strength, without a fraction.
    if (fraction && JVQFloatEqualsFloat(*fraction, 0)) {
        return nullptr;
    }
    const auto provider = filterProvider();
    if (!provider) {
        return nullptr;
    }
    return fraction ? provider->filterForView(*this, style, *fraction) : provider->filterForView(*this, style);
}

void CompassRichRectangularDialView::_updateForMonochrome(std::optional<double> fraction) {
    const auto provider = filterProvider();
    // Without a provider nothing is tinted: no filter, and the colour stays.
    if (!provider) {
        return;
    }
    // The needle's shadow, the plain ticks and the gradients get no filter here, and the heading
    // label is recoloured below instead.
    _applyFilterToViews(_filterForStyle(2, fraction), {fNeedleView});
    Views directions, angles;
    for (const auto &[degree, label] : fDirections) {
        directions.push_back(label);
    }
    for (const auto &[degree, label] : fAngles) {
        angles.push_back(label);
    }
    _applyFilterToViews(_filterForStyle(0, fraction), directions);
    _applyFilterToViews(_filterForStyle(1, fraction), angles);
    // The bearing label shares one filter with its ticks, hidden ones included, so a tick shown
    // later is already tinted.
    Layers bearing{fBearingLabel->layer()};
    for (const auto &[degree, tick] : fBearingTicks) {
        bearing.push_back(tick);
    }
    _applyFilterToLayers(_filterForStyle(3, fraction), bearing);

    const Color accent = provider->colorForView(*this, true);
    Color colour = accent;
    // Without a fraction the accent applies in full. Near 0 and 1 the end colours are used
    // exactly, and in between each channel is blended: halfway between 0.2 and 1 gives 0.6.
    if (fraction) {
        const Color base = RectangularDialMetricsForDevice(fDevice).headingColor;
        const double t = *fraction;
        if (JVQFloatEqualsFloat(t, 0)) {
            colour = base;
        } else if (!JVQFloatEqualsFloat(t, 1)) {
            colour = {JVQInterpolateBetweenFloatsClipped(base.red, accent.red, t),
                      JVQInterpolateBetweenFloatsClipped(base.green, accent.green, t),
                      JVQInterpolateBetweenFloatsClipped(base.blue, accent.blue, t),
                      JVQInterpolateBetweenFloatsClipped(base.alpha, accent.alpha, t)};
        }
    }
    // Stored so that the next configuring, which builds the text anew, keeps this colour.
    fMonochromeHeadingColor = colour;
    platform::ui::AttributedString text = fHeadingLabel->attributedText();
    for (auto &run : text) {
        // Only the heading's own run carries a colour, so the direction text keeps the label's
        // white.
        if (run.foregroundColor) {
            run.foregroundColor = colour;
        }
    }
    fHeadingLabel->setAttributedText(std::move(text));
}

void CompassRichRectangularDialView::_applyFilterToViews(const std::shared_ptr<const platform::Object> &filter,
                                                         const Views &views) {
    Layers layers;
    for (const auto &view : views) {
        layers.push_back(view->layer());
    }
    _applyFilterToLayers(filter, layers);
}

void CompassRichRectangularDialView::_applyFilterToLayers(const std::shared_ptr<const platform::Object> &filter,
                                                          const Layers &layers) {
    // An empty list takes off filters set earlier, so a null filter restores the normal look.
    Layer::Filters filters;
    if (filter) {
        filters.push_back(filter);
    }
    for (const auto &layer : layers) {
        // The layer's present actions are extended and set back, so the entries that stop ticks
        // from animating their moves are kept.
        auto actions = layer->actions();
        if (const auto found = actions ? actions->find("filters") : actions->end();
            actions && (found == actions->end() || found->second != nullAction())) {
            (*actions)["filters"] = nullAction();
            layer->setActions(std::move(actions));
        }
        layer->setFilters(filters);
    }
}

/*
 * Builds and drives the round compass dials: a fixed tick view and, over it, a needle view turned
 * by the negated heading. The base class gets both from virtual hooks, keeps them, adds them
 * during init and centres them at layout, while the subclasses choose the images. The circular
 * dial puts two labels on top, placed by baselines from metrics that a shared cache supplies for
 * the device. Its init has to run before configuring or layout, because these dereference the
 * labels and the device that it stores. The monochrome lists hold images that the hooks have
 * filled in by then.
 */
#include <cmath>

#include "CompassRichDialView.h"
#include "DeviceMetricsCache.h"
#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "VYComplicationMetadata.h"

using namespace platform::complication;
using platform::ui::ImageView;
using platform::ui::Label;
using platform::ui::Rect;
using platform::ui::View;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::shared_ptr<ImageView> imageView(const std::string &name) {
    return std::make_shared<ImageView>(SkarnCompassComplicationImageNamed("Compass/" + name));
}

// A container with the frame of one of its images, holding them in order at its origin.
std::shared_ptr<View> stack(const std::shared_ptr<ImageView> &frameOf,
                            std::initializer_list<std::shared_ptr<ImageView>> images) {
    // Only the size comes from frameOf, and the images then move and turn as one piece with the
    // container.
    auto container = std::make_shared<View>();
    container->setFrame({0, 0, frameOf->frame().width, frameOf->frame().height});
    for (const auto &image : images) {
        container->addSubview(image);
    }
    return container;
}

CircularDialMetrics buildCircularMetrics(const JVQDevice &device) {
    // The figures below are divided by the screen scale: 39 becomes 19.5 at a scale of 2.
    const double s = device.screenScale();
    CircularDialMetrics m;
    m.labelFontSize = JVQValueForDeviceMetrics(device, 0, 0, 18 / s, 20 / s);
    m.labelFontWeight = platform::ui::kFontWeightSemibold;
    m.labelFontDesign = JVQRoundedFontDesignName;
    m.headingBaseline = JVQValueForDeviceMetrics(device, 0, 0, 39 / s, 44 / s);
    m.directionBaseline = JVQValueForDeviceMetrics(device, 0, 0, 57 / s, 64 / s);
    return m;
}

} // namespace

bool CompassRichDialView::initFullColorImageViewWithDevice(const std::shared_ptr<JVQDevice> &device) {
    if (!SkarnCompassBaseRichView::initFullColorImageViewWithDevice(device)) {
        return false;
    }
    // The hooks are pure virtual in this class, so the views are made here and not in its
    // constructor, from which no subclass override could be reached. The ticks go in first,
    // leaving the needle on top.
    addSubview(ticksView());
    addSubview(needleView());
    return true;
}

const std::shared_ptr<View> &CompassRichDialView::ticksView() {
    // The hook's view is kept, so init, configuring and layout all work on the same object.
    if (!fTicksView) {
        fTicksView = _newTicksView();
    }
    return fTicksView;
}

const std::shared_ptr<View> &CompassRichDialView::needleView() {
    if (!fNeedleView) {
        fNeedleView = _newNeedleView();
    }
    return fNeedleView;
}

void CompassRichDialView::configureWithImageProvider(const JVQFullColorImageProvider &provider, int64_t) {
    const auto heading = orlent::metadataHeading(provider);
    // A heading of 90 gives about -1.571 radians, a quarter turn back. With no heading the needle
    // returns to zero.
    needleView()->setRotation(heading ? -heading->heading() * kPi / 180 : 0);
    const bool nodata = orlent::metadataFlag(provider, VYComplicationNoDataKey);
    // The null test comes first because isAccurate() is read through the pointer. The rotation
    // above is set even when the needle ends up hidden.
    needleView()->setHidden(!heading || nodata || !heading->isAccurate());
}

void CompassRichDialView::layoutSubviews() {
    SkarnCompassBaseRichView::layoutSubviews();
    const auto centre = bounds().center();
    ticksView()->setCenter(centre);
    needleView()->setCenter(centre);
}

CircularDialMetrics CircularDialMetricsForDevice(const std::shared_ptr<const JVQDevice> &device) {
    static auto *cache = new orlent::DeviceMetricsCache<CircularDialMetrics>(buildCircularMetrics); // never destroyed
    return cache->get(device);
}

bool CompassRichCircularDialView::initFullColorImageViewWithDevice(const std::shared_ptr<JVQDevice> &device) {
    if (!CompassRichDialView::initFullColorImageViewWithDevice(device)) {
        return false;
    }
    // Kept because layout looks up the metrics and places the labels through it.
    fDevice = device;
    const CircularDialMetrics metrics = CircularDialMetricsForDevice(fDevice);
    const auto font = JVQFontSystemFont(metrics.labelFontSize, metrics.labelFontWeight, metrics.labelFontDesign);
    fHeadingLabel = std::make_shared<Label>();
    fHeadingLabel->setTextColor(SkarnCompassAppTintColor());
    fHeadingLabel->setFont(font);
    fHeadingLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    addSubview(fHeadingLabel);
    fDirectionLabel = std::make_shared<Label>();
    fDirectionLabel->setTextColor({1, 1, 1, 1});
    fDirectionLabel->setFont(font);
    fDirectionLabel->setTextAlignment(platform::ui::TextAlignment::Center);
    addSubview(fDirectionLabel);
    return true;
}

std::shared_ptr<View> CompassRichCircularDialView::_newTicksView() {
    // A single image needs no container, so it is the tick view itself.
    fTicks = imageView("RichCircular Ticks");
    return fTicks;
}

std::shared_ptr<View> CompassRichCircularDialView::_newNeedleView() {
    auto shadow = imageView("RichCircular Needle Shadow");
    fSouth = imageView("RichCircular Needle South");
    fNorth = imageView("RichCircular Needle North");
    // Later images lie over earlier ones, so the shadow stays at the bottom. It is not kept in a
    // field, as neither monochrome list uses it.
    return stack(shadow, {shadow, fSouth, fNorth});
}

void CompassRichCircularDialView::configureWithImageProvider(const JVQFullColorImageProvider &provider,
                                                             int64_t reason) {
    CompassRichDialView::configureWithImageProvider(provider, reason);
    const auto heading = orlent::metadataHeading(provider);
    const bool nodata = orlent::metadataFlag(provider, VYComplicationNoDataKey);
    // Accuracy is not asked for here: an inaccurate heading hides the needle, yet its text is
    // still printed and carries no mark.
    if (heading && !nodata) {
        fHeadingLabel->setHidden(false);
        fHeadingLabel->setText(SkarnCompassFormattedHeading(heading.get(), false, nullptr));
        // The frame must fit the new text before layout centres the label by it.
        fHeadingLabel->sizeToFit();
        fDirectionLabel->setHidden(false);
        fDirectionLabel->setText(SkarnCompassFormattedHeadingDirection(heading.get()));
        fDirectionLabel->sizeToFit();
        // The new widths call for fresh centring; the other branch only hides the labels and asks
        // for no layout.
        setNeedsLayout();
    } else {
        fHeadingLabel->setHidden(true);
        fDirectionLabel->setHidden(true);
    }
}

void CompassRichCircularDialView::placeLabel(Label &label, double baseline) {
    Rect frame = label.frame();
    // The top is chosen so that the text's last baseline lands on the wanted height: a baseline of
    // 22 with an offset of 17 puts the top at 5.
    frame.y = baseline - label.lastBaselineOffset();
    label.setFrame(JVQRectCenteredXInRectForDevice(frame, bounds(), *fDevice));
}

void CompassRichCircularDialView::layoutSubviews() {
    CompassRichDialView::layoutSubviews();
    const CircularDialMetrics metrics = CircularDialMetricsForDevice(fDevice);
    placeLabel(*fHeadingLabel, metrics.headingBaseline);
    placeLabel(*fDirectionLabel, metrics.directionBaseline);
}

std::optional<SkarnCompassBaseRichView::Views> CompassRichCircularDialView::monochromeAccentViews() const {
    // The ticks, the needle's shadow and the direction label are in neither list.
    return Views{fNorth, fHeadingLabel};
}

std::optional<SkarnCompassBaseRichView::Views> CompassRichCircularDialView::monochromeOtherViews() const {
    return Views{fSouth};
}

std::shared_ptr<View> CompassRichRingDialView::_newTicksView() {
    fTicks = imageView(fFamily + " Ticks");
    fDot = imageView(fFamily + " Dot");
    return stack(fTicks, {fTicks, fDot});
}

std::shared_ptr<View> CompassRichRingDialView::_newNeedleView() {
    fSouth = imageView(fFamily + " Needle South");
    fNorth = imageView(fFamily + " Needle North");
    if (!fShadow) {
        // With no shadow image, the north image lends the container its size.
        return stack(fNorth, {fSouth, fNorth});
    }
    auto shadow = imageView(fFamily + " Needle Shadow");
    return stack(shadow, {shadow, fSouth, fNorth});
}

std::optional<SkarnCompassBaseRichView::Views> CompassRichRingDialView::monochromeAccentViews() const {
    // Unlike in the circular dial, the ticks take the accent here, and the dot goes with the south
    // image.
    return Views{fNorth, fTicks};
}

std::optional<SkarnCompassBaseRichView::Views> CompassRichRingDialView::monochromeOtherViews() const {
    return Views{fSouth, fDot};
}

namespace orlent {

namespace {
std::atomic<unsigned> &builds() {
    // Created on first use and never freed, so it can be used during static initialisation and at
    // exit. Being atomic, it loses no count when several threads add to it.
    static auto *count = new std::atomic<unsigned>(0);
    return *count;
}
} // namespace

unsigned metricsBuildCount() { return builds().load(); }
void countMetricsBuild() { builds().fetch_add(1); }

} // namespace orlent

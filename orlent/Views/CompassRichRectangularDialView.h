// The bearing complication's compass tape: a fixed needle at the bottom centre over a strip of
// ticks, direction letters and angle numbers that slides with the heading (150 degrees across
// the width), the heading and bearing at the top, red bearing ticks on the shorter arc from the
// heading to the bearing, and black fades at both ends. It tints itself for monochrome faces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "OrlentExport.h"
#include "platform/complication/device.h"
#include "platform/complication/image_provider.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/layer.h"

// Each number starts at zero, so a default-made record is legal but describes an empty dial. In
// particular visibleDegrees is then 0, and code that turns degrees into points must not divide by
// it. With 150 degrees on a view 300 points wide, one degree takes 300 / 150 = 2 points, and a
// mark 30 degrees from the heading lies 60 points from the needle.
struct ORLENT_EXPORT RectangularDialMetrics {
    double headingFontSize = 0;
    double headingFontWeight = 0;
    std::string headingFontDesign;
    double topLabelBaseline = 0;
    double topLabelMargin = 0;
    platform::ui::Color headingColor;
    platform::ui::Color headingTextColor;
    platform::ui::Color bearingTextColor;
    double visibleDegrees = 0;
    double scaleFontSize = 0;
    double scaleFontWeight = 0;
    std::string scaleFontDesign;
    platform::ui::Color angleColor;
    double angleBaseline = 0;
    double tickLineWidth = 0;
    double shortTickLength = 0;
    double mediumTickLength = 0;
    double longTickLength = 0;
    platform::ui::Color tickColor;
    double tickBottomInset = 0;
    platform::ui::Color bearingTickColor;
    platform::ui::Color directionColor;
    double directionBaselineInset = 0;
    double needleBottomInset = 0;
};

// The record comes back by value, so a caller may change its copy without touching the metrics
// another view works with.
ORLENT_EXPORT RectangularDialMetrics
RectangularDialMetricsForDevice(const std::shared_ptr<const platform::complication::JVQDevice> &device);

// The view plays three parts at once: it is the view put on screen, the image view that the host
// configures, and the receiver of monochrome changes. Hosts holding one of the two complication
// interfaces reach the drawable part through fullColorView, which hands out this same object and
// no ownership.
class ORLENT_EXPORT CompassRichRectangularDialView : public platform::ui::View,
                                                     public platform::complication::JVQFullColorImageView,
                                                     public platform::complication::JVQMonochromeComplicationView {
public:
    using Views = std::vector<std::shared_ptr<platform::ui::View>>;
    using Layers = std::vector<std::shared_ptr<platform::ui::Layer>>;

    std::string className() const override { return "CompassRichRectangularDialView"; }

    bool initFullColorImageViewWithDevice(const std::shared_ptr<platform::complication::JVQDevice> &device) override;
    void configureWithImageProvider(const platform::complication::JVQFullColorImageProvider &provider,
                                    int64_t reason) override;
    // Pausing and resuming change nothing, so the tape keeps its last state through both calls.
    void pauseLiveFullColorImageView() override {}
    void resumeLiveFullColorImageView() override {}
    platform::ui::View &fullColorView() override { return *this; }
    void layoutSubviews() override;

    // Both monochrome entry points run through one routine and differ in the optional alone. A
    // fraction of 0 is still a given fraction and arrives as a filled optional, so test whether
    // the optional has a value, not whether the number is zero.
    void transitionToMonochromeWithFraction(double fraction) override { _updateForMonochrome(fraction); }
    void updateMonochromeColor() override { _updateForMonochrome(std::nullopt); }
    // Locking yields a shared pointer that keeps the provider alive while the caller uses it, or
    // null once the provider is gone or if none was set. Callers have to check for null before
    // asking for a filter.
    std::shared_ptr<platform::complication::JVQMonochromeFilterProvider> filterProvider() const override {
        return fFilterProvider.lock();
    }
    // This stores the provider and nothing more; filters already on the elements stay as they are
    // until one of the monochrome calls runs.
    void setFilterProvider(std::weak_ptr<platform::complication::JVQMonochromeFilterProvider> provider) override {
        fFilterProvider = std::move(provider);
    }

    // The elements, for whoever checks the tape.
    const std::shared_ptr<platform::ui::Label> &headingLabel() const { return fHeadingLabel; }
    const std::shared_ptr<platform::ui::Label> &bearingLabel() const { return fBearingLabel; }
    // The maps are handed out by reference and live as long as the view. Their constness covers
    // the map and its pointers, not the labels or layers behind them, so a caller can still alter
    // an element.
    const std::map<int, std::shared_ptr<platform::ui::Label>> &directions() const { return fDirections; }
    const std::map<int, std::shared_ptr<platform::ui::Label>> &angles() const { return fAngles; }
    const std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> &ticks() const { return fTicks; }
    const std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> &bearingTicks() const { return fBearingTicks; }
    const std::shared_ptr<platform::ui::ImageView> &needleView() const { return fNeedleView; }
    const std::shared_ptr<platform::ui::ImageView> &needleShadow() const { return fNeedleShadow; }
    const std::shared_ptr<platform::ui::GradientLayer> &leftGradient() const { return fLeftGradient; }
    const std::shared_ptr<platform::ui::GradientLayer> &rightGradient() const { return fRightGradient; }
    double offset() const { return fOffset; }
    uint64_t bearingOffset() const { return fBearingOffset; }
    const platform::ui::Color &monochromeHeadingColor() const { return fMonochromeHeadingColor; }

    void _updateForMonochrome(std::optional<double> fraction);
    // The lookup is const and leaves the elements alone; putting the filter on them is the job of
    // the two apply methods below. The optional fraction lets one lookup serve both the transition
    // and the plain colour update.
    std::shared_ptr<const platform::Object> _filterForStyle(int64_t style, std::optional<double> fraction) const;
    void _applyFilterToViews(const std::shared_ptr<const platform::Object> &filter, const Views &views);
    // Ticks and fades are held as layers with no view of their own, so they need a list apart from
    // the labels and image views.
    void _applyFilterToLayers(const std::shared_ptr<const platform::Object> &filter, const Layers &layers);

private:
    void _createDirections();
    void _createAngles();
    void _createTicks();
    void _createBearingTicks();
    std::shared_ptr<platform::ui::Label> _newLabel(const platform::ui::Font &font, const platform::ui::Color &color,
                                                   const std::string &text);
    std::shared_ptr<platform::ui::ShapeLayer> newTick(int degree, const platform::ui::Color &color, bool hideAction);

    std::shared_ptr<platform::complication::JVQDevice> fDevice;
    std::shared_ptr<platform::ui::Label> fHeadingLabel;
    platform::ui::Color fMonochromeHeadingColor;
    std::shared_ptr<platform::ui::Label> fBearingLabel;
    std::map<int, std::shared_ptr<platform::ui::Label>> fDirections;
    std::map<int, std::shared_ptr<platform::ui::Label>> fAngles;
    // Ticks in the plain and the bearing set sit in separate maps, so the same key can have an
    // entry in both, and hiding or recolouring one leaves the other alone.
    std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> fTicks;
    std::map<int, std::shared_ptr<platform::ui::ShapeLayer>> fBearingTicks;
    std::shared_ptr<platform::ui::ImageView> fNeedleView;
    std::shared_ptr<platform::ui::ImageView> fNeedleShadow;
    std::shared_ptr<platform::ui::GradientLayer> fLeftGradient;
    std::shared_ptr<platform::ui::GradientLayer> fRightGradient;
    double fOffset = 0;
    // Unlike fOffset this is unsigned and cannot hold a negative distance: storing the integer -1
    // would wrap to 18446744073709551615, and converting a negative double is undefined. Take the
    // absolute value before assigning.
    uint64_t fBearingOffset = 0;
    // Held weakly so that the view does not keep its provider alive, which also avoids an
    // ownership cycle if the provider owns the view.
    std::weak_ptr<platform::complication::JVQMonochromeFilterProvider> fFilterProvider;
};

// The compass dials: a still tick ring and a needle that turns against the heading, so that its
// north end keeps pointing north. The circular variant also prints the heading and its direction;
// the corner and bezel variants add a dot to the ring. Every image of one container shares one
// canvas, placed at the container's origin.
#pragma once

#include <memory>
#include <mutex>

#include "OrlentExport.h"
#include "SkarnCompassBaseRichView.h"
#include "platform/complication/device.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

class ORLENT_EXPORT CompassRichDialView : public SkarnCompassBaseRichView {
public:
    std::string className() const override { return "CompassRichDialView"; }

    bool initFullColorImageViewWithDevice(const std::shared_ptr<platform::complication::JVQDevice> &device) override;
    void configureWithImageProvider(const platform::complication::JVQFullColorImageProvider &provider,
                                    int64_t reason) override;
    void layoutSubviews() override;

    // Made by the hooks on first read.
    const std::shared_ptr<platform::ui::View> &ticksView();
    const std::shared_ptr<platform::ui::View> &needleView();

protected:
    virtual std::shared_ptr<platform::ui::View> _newTicksView() = 0;
    virtual std::shared_ptr<platform::ui::View> _newNeedleView() = 0;

private:
    std::shared_ptr<platform::ui::View> fTicksView;
    std::shared_ptr<platform::ui::View> fNeedleView;
};

struct ORLENT_EXPORT CircularDialMetrics {
    double labelFontSize = 0;
    double labelFontWeight = 0;
    std::string labelFontDesign;
    double headingBaseline = 0;
    double directionBaseline = 0;
};

ORLENT_EXPORT CircularDialMetrics
CircularDialMetricsForDevice(const std::shared_ptr<const platform::complication::JVQDevice> &device);

class ORLENT_EXPORT CompassRichCircularDialView : public CompassRichDialView {
public:
    std::string className() const override { return "CompassRichCircularDialView"; }
    bool initFullColorImageViewWithDevice(const std::shared_ptr<platform::complication::JVQDevice> &device) override;
    void configureWithImageProvider(const platform::complication::JVQFullColorImageProvider &provider,
                                    int64_t reason) override;
    void layoutSubviews() override;
    std::optional<Views> monochromeAccentViews() const override;
    std::optional<Views> monochromeOtherViews() const override;

    const std::shared_ptr<platform::ui::Label> &headingLabel() const { return fHeadingLabel; }
    const std::shared_ptr<platform::ui::Label> &directionLabel() const { return fDirectionLabel; }
    const std::shared_ptr<platform::ui::ImageView> &north() const { return fNorth; }
    const std::shared_ptr<platform::ui::ImageView> &south() const { return fSouth; }

protected:
    std::shared_ptr<platform::ui::View> _newTicksView() override;
    std::shared_ptr<platform::ui::View> _newNeedleView() override;

private:
    void placeLabel(platform::ui::Label &label, double baseline);
    std::shared_ptr<platform::complication::JVQDevice> fDevice;
    std::shared_ptr<platform::ui::Label> fHeadingLabel, fDirectionLabel;
    std::shared_ptr<platform::ui::ImageView> fTicks, fNorth, fSouth;
};

// The corner and bezel dials: ticks and a dot in the ring.
class ORLENT_EXPORT CompassRichRingDialView : public CompassRichDialView {
public:
    std::optional<Views> monochromeAccentViews() const override;
    std::optional<Views> monochromeOtherViews() const override;
    const std::shared_ptr<platform::ui::ImageView> &north() const { return fNorth; }
    const std::shared_ptr<platform::ui::ImageView> &south() const { return fSouth; }
    const std::shared_ptr<platform::ui::ImageView> &ticks() const { return fTicks; }
    const std::shared_ptr<platform::ui::ImageView> &dot() const { return fDot; }

protected:
    // The images' family ("RichCorner") and whether the needle has a shadow.
    CompassRichRingDialView(std::string family, bool shadow) : fFamily(std::move(family)), fShadow(shadow) {}
    std::shared_ptr<platform::ui::View> _newTicksView() override;
    std::shared_ptr<platform::ui::View> _newNeedleView() override;

private:
    std::string fFamily;
    bool fShadow;
    std::shared_ptr<platform::ui::ImageView> fTicks, fDot, fNorth, fSouth;
};

class ORLENT_EXPORT CompassRichCornerDialView : public CompassRichRingDialView {
public:
    CompassRichCornerDialView() : CompassRichRingDialView("RichCorner", false) {}
    std::string className() const override { return "CompassRichCornerDialView"; }
};

class ORLENT_EXPORT CompassRichBezelDialView : public CompassRichRingDialView {
public:
    CompassRichBezelDialView() : CompassRichRingDialView("RichBezel", true) {}
    std::string className() const override { return "CompassRichBezelDialView"; }
};

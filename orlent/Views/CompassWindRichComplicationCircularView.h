// The graphic circular complication laid out as a wind gauge: a background, an arrow that turns
// against the direction, a fixed "N", a large number in the middle with a short text under it,
// and a large "--" when no direction is given. Masked, the number is the placeholder 11 in teal.
#pragma once

#include <memory>
#include <string>

#include "OrlentExport.h"
#include "platform/complication/device.h"
#include "platform/complication/image_provider.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

// Lengths are in points. The reduced and raised fields are the counterparts of the large ones for
// numbers longer than two characters, and must be chosen together: a reduced font on the normal
// baseline would leave the number and the text below it out of step.
struct ORLENT_EXPORT WindViewMetrics {
    double northFontSize = 0;
    double northBaseline = 0;
    double largeFontSize = 0;
    double reducedFontSize = 0;
    double numberBaseline = 0;
    double reducedNumberBaseline = 0;
    double numberLeadingInset = 0;
    double numberTrailingInset = 0;
    double directionFontSize = 0;
    double directionBaseline = 0;
    double raisedDirectionBaseline = 0;
};

// A null device yields a record of zeros rather than an error, so check the device before laying
// out with the result.
ORLENT_EXPORT WindViewMetrics
WindViewMetricsForDevice(const std::shared_ptr<const platform::complication::JVQDevice> &device);

// The platform's teal, (64, 200, 224).
ORLENT_EXPORT platform::ui::Color CompassWindTealColor();

// Call the initialiser first and go on only if it returns true; until then the subviews and
// constraints are null. After that, configuration can run any number of times, since each call
// sets visibility, tint and rotation anew and keeps nothing from the previous entry that would
// show.
class ORLENT_EXPORT CompassWindRichComplicationCircularView : public platform::ui::View,
                                                              public platform::complication::JVQFullColorImageView {
public:
    std::string className() const override { return "CompassWindRichComplicationCircularView"; }

    bool initFullColorImageViewWithDevice(const std::shared_ptr<platform::complication::JVQDevice> &device) override;
    void configureWithImageProvider(const platform::complication::JVQFullColorImageProvider &provider,
                                    int64_t reason) override;
    // No timer or animation runs between configurations, so there is nothing to stop or restart.
    void pauseLiveFullColorImageView() override {}
    void resumeLiveFullColorImageView() override {}
    platform::ui::View &fullColorView() override { return *this; }

    const std::shared_ptr<platform::complication::JVQDevice> &device() const { return fDevice; }
    const std::shared_ptr<platform::ui::ImageView> &backgroundView() const { return fBackgroundView; }
    const std::shared_ptr<platform::ui::ImageView> &arrowView() const { return fArrowView; }
    const std::shared_ptr<platform::ui::Label> &dueNorthLabel() const { return fDueNorthLabel; }
    const std::shared_ptr<platform::ui::Label> &noDataLabel() const { return fNoDataLabel; }
    const std::shared_ptr<platform::ui::Label> &windspeedLabel() const { return fWindspeedLabel; }
    const std::shared_ptr<platform::ui::Label> &windDirectionLabel() const { return fWindDirectionLabel; }
    // The same constraint object is kept for the view's life, and configuration changes its
    // constant and active state instead of replacing it.
    const std::shared_ptr<platform::ui::Constraint> &windspeedFirstBaselineConstraint() const {
        return fWindspeedFirstBaseline;
    }
    const std::shared_ptr<platform::ui::Constraint> &windspeedCenterYConstraint() const { return fWindspeedCenterY; }
    const std::shared_ptr<platform::ui::Constraint> &windDirectionTopConstraint() const { return fWindDirectionTop; }

private:
    void _addConstraints();
    // This strong reference matters to the metrics cache, which holds the device weakly: while the
    // view keeps it, later lookups can match the same device, and a changed device version still
    // causes a rebuild.
    std::shared_ptr<platform::complication::JVQDevice> fDevice;
    std::shared_ptr<platform::ui::ImageView> fBackgroundView, fArrowView;
    std::shared_ptr<platform::ui::Label> fDueNorthLabel, fNoDataLabel, fWindspeedLabel, fWindDirectionLabel;
    // These are kept because configuration adjusts them; the remaining constraints are fixed once
    // added and need no field.
    std::shared_ptr<platform::ui::Constraint> fWindspeedFirstBaseline, fWindspeedCenterY, fWindDirectionTop;
};

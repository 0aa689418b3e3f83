// The base of the full-colour dial views: a near-black circular background fitted to the bounds in
// every layout pass, and the monochrome machinery that puts the host's filters on the views a
// subclass lists as accent and other views.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "OrlentExport.h"
#include "platform/complication/image_provider.h"
#include "platform/ui/view.h"

class ORLENT_EXPORT SkarnCompassBaseRichView : public platform::ui::View,
                                               public platform::complication::JVQFullColorImageView,
                                               public platform::complication::JVQMonochromeComplicationView {
public:
    using Views = std::vector<std::shared_ptr<platform::ui::View>>;

    std::string className() const override { return "SkarnCompassBaseRichView"; }

    bool initFullColorImageViewWithDevice(const std::shared_ptr<platform::complication::JVQDevice> &device) override;
    void layoutSubviews() override;
    void configureWithImageProvider(const platform::complication::JVQFullColorImageProvider &provider,
                                    int64_t reason) override;
    void pauseLiveFullColorImageView() override {}
    void resumeLiveFullColorImageView() override {}
    platform::ui::View &fullColorView() override { return *this; }

    // None in the base.
    virtual std::optional<Views> monochromeAccentViews() const { return std::nullopt; }
    virtual std::optional<Views> monochromeOtherViews() const { return std::nullopt; }
    void transitionToMonochromeWithFraction(double fraction) override;
    void updateMonochromeColor() override;
    void _applyFilter(const std::shared_ptr<const platform::Object> &filter, const std::optional<Views> &views);

    std::shared_ptr<platform::complication::JVQMonochromeFilterProvider> filterProvider() const override {
        return fFilterProvider.lock();
    }
    void setFilterProvider(std::weak_ptr<platform::complication::JVQMonochromeFilterProvider> provider) override {
        fFilterProvider = std::move(provider);
    }

    const std::shared_ptr<platform::ui::View> &backgroundView() const { return fBackgroundView; }

private:
    std::shared_ptr<platform::ui::View> fBackgroundView;
    std::weak_ptr<platform::complication::JVQMonochromeFilterProvider> fFilterProvider;
};

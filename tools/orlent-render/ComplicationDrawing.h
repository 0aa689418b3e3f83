// How orlent-render, a complication host of ours, lays a template out on its slot: text templates
// as centred lines; image templates through the view class their provider names, filling the
// slot; the graphic corner and bezel with their image in its place and their text on an arc
// beside it, as a face shows them. The tree is returned whole so that its elements can be found.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/complication/image_provider.h"
#include "platform/complication/templates.h"
#include "platform/ui/arc_label.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace orlenthost {

// Points to pixels, as the host's device draws.
inline constexpr double kScale = 2;

// The host's monochrome filters: luminance onto its accent for style 2, onto greys otherwise,
// blended with the unchanged colours by the transition's fraction.
class HostFilterProvider : public platform::complication::JVQMonochromeFilterProvider {
public:
    static platform::ui::Color accent();
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &, int64_t style,
                                                          double fraction) override;
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &view, int64_t style) override;
    platform::ui::Color colorForView(const platform::ui::View &, bool accented) override;
};

// One slot drawn: the root is the slot, in points.
struct Drawing {
    std::shared_ptr<platform::ui::View> root;
    std::shared_ptr<platform::complication::JVQFullColorImageView> imageView; // the view class's, if any
    std::shared_ptr<platform::ui::View> image;                                // its view in the root
    std::shared_ptr<platform::ui::ArcLabel> arcText;                          // corner and bezel text
    std::vector<std::shared_ptr<platform::ui::Label>> lines;                  // a text template's lines
};

// The slot of `family` on the device's size class, drawn and laid out; none for a family the
// host has no slot for.
std::optional<Drawing> compose(const platform::complication::JVQComplicationTemplate &t, int64_t family,
                               const std::shared_ptr<platform::complication::JVQDevice> &device, bool mono,
                               const std::shared_ptr<platform::complication::JVQMonochromeFilterProvider> &filters);

// The image provider a template draws with: its own, or its circular template's.
std::shared_ptr<platform::complication::JVQFullColorImageProvider>
imageProviderOf(const platform::complication::JVQComplicationTemplate &t);

} // namespace orlenthost

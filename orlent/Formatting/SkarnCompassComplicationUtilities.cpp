/*
 * Builds what the complication templates share: catalogue images, a line of heading, direction and
 * optional bearing in tinted parts, and the layout direction. The texts come ready from the
 * SkarnCompassFormatted functions, so a missing or inaccurate heading arrives here as the
 * uncalibrated text, not as an error. The layout direction is the one answer this code keeps
 * between calls.
 */
#include "SkarnCompassComplicationUtilities.h"

#include "CompassBundle.h"
#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "platform/ui/application.h"

using platform::complication::JVQSimpleTextProvider;
using platform::complication::JVQTextProvider;

std::shared_ptr<const platform::ui::Image> SkarnCompassComplicationImageNamed(const std::string &name) {
    const auto &bundle = orlent::compassBundle();
    if (!bundle) {
        return nullptr;
    }
    const std::optional<std::string> path = bundle->imagePath(name);
    return path ? platform::ui::Image::fromFile(*path) : nullptr;
}

std::shared_ptr<JVQTextProvider> SkarnCompassComplicationHeadingDirectionBearingTextProvider(const VYHeading *heading,
                                                                                             const VYBearing *bearing) {
    auto headingPart =
        JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedHeading(heading, false, nullptr));
    headingPart->setTintColor(SkarnCompassAppTintColor());
    auto directionPart = JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedHeadingDirection(heading));
    // Without an accurate heading the bearing is left out even when one is given, and the two-part
    // combiner below shows the uncalibrated text for both heading and direction.
    if (bearing && heading && heading->isAccurate()) {
        auto bearingPart = JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedBearing(bearing, nullptr));
        bearingPart->setTintColor(SkarnCompassBearingTintColor());
        return JVQTextProvider::textProviderWithFormat(
            SkarnCompassLocalizedString("HEADING_DIRECTION_BEARING_COMBINER", "%@ %@ %@"),
            {headingPart, directionPart, bearingPart});
    }
    return JVQTextProvider::textProviderWithFormat(SkarnCompassLocalizedString("HEADING_DIRECTION_COMBINER", "%@ %@"),
                                                   {headingPart, directionPart});
}

bool SkarnCompassComplicationLayoutIsRTL() {
    // The lambda runs once, and concurrent first callers wait for it. A locale or window that
    // changes later does not alter the answer.
    static const bool rtl = [] {
        using platform::ui::LayoutDirection;
        if (auto application = platform::ui::Application::shared()) {
            if (auto window = application->keyWindow()) {
                return window->effectiveUserInterfaceLayoutDirection() == LayoutDirection::RightToLeft;
            }
            return application->userInterfaceLayoutDirection() != LayoutDirection::LeftToRight;
        }
        // Reached only when there is no application object; an application without a key window
        // has already answered above.
        const std::string language = platform::locale::languageCode(platform::locale::currentLocale());
        return platform::locale::characterDirectionForLanguage(language) ==
               platform::locale::CharacterDirection::RightToLeft;
    }();
    return rtl;
}

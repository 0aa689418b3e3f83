// What the complication templates and the dial views share: named images of the bundle's catalogue,
// the combined heading-direction-bearing text provider, and whether the layout runs right to left.
#pragma once

#include <memory>
#include <string>

#include "OrlentExport.h"
#include "VYReadings.h"
#include "platform/complication/text_provider.h"
#include "platform/ui/image.h"

// Locates the bundle of the image catalogue.
class ORLENT_EXPORT SkarnCompassComplicationUtilities {};

// The catalogue's image of that name ("Compass/RichBezel Dot"); none when the catalogue lacks it,
// and for a name that would leave it (absolute, or holding "..", "\" or NUL).
ORLENT_EXPORT std::shared_ptr<const platform::ui::Image> SkarnCompassComplicationImageNamed(const std::string &name);

// Heading (app tint), direction (untinted) and, with a bearing and an accurate heading, the
// bearing (bearing tint), in the table's combiner.
ORLENT_EXPORT std::shared_ptr<platform::complication::JVQTextProvider>
SkarnCompassComplicationHeadingDirectionBearingTextProvider(const VYHeading *heading, const VYBearing *bearing);

// Decided at the first call and kept for the process: the key window's direction, else the
// application's, else the writing direction of the current locale's language.
ORLENT_EXPORT bool SkarnCompassComplicationLayoutIsRTL();

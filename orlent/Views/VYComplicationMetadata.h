// The metadata contract between the complication templates and the dial views: the keys, and the
// readers the views share. A value of the wrong kind counts as absent (a "heading" that is no
// heading, a flag or direction that is no number), and so does a reading whose angle is not finite.
#pragma once

#include <memory>
#include <optional>

#include "OrlentExport.h"
#include "VYReadings.h"
#include "platform/complication/image_provider.h"

ORLENT_EXPORT extern const char *const VYComplicationHeadingKey;
ORLENT_EXPORT extern const char *const VYComplicationBearingKey;
ORLENT_EXPORT extern const char *const VYComplicationInclineKey;
ORLENT_EXPORT extern const char *const VYComplicationNoDataKey;
ORLENT_EXPORT extern const char *const VYComplicationMaskedKey;
ORLENT_EXPORT extern const char *const CompassWindDirectionKey;
ORLENT_EXPORT extern const char *const CompassWindMaskedKey;

namespace orlent {

std::shared_ptr<const VYHeading> metadataHeading(const platform::complication::JVQFullColorImageProvider &provider);
std::shared_ptr<const VYBearing> metadataBearing(const platform::complication::JVQFullColorImageProvider &provider);
// False when missing or not a number.
bool metadataFlag(const platform::complication::JVQFullColorImageProvider &provider, const char *key);
// None when missing, not a number or not finite.
std::optional<double> metadataNumber(const platform::complication::JVQFullColorImageProvider &provider,
                                     const char *key);

} // namespace orlent

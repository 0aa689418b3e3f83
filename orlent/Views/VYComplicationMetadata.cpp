/*
 * Reads typed values out of a provider's metadata and turns what is absent, of the wrong type or
 * not finite into null, false or an empty optional. Callers can therefore do arithmetic on a
 * returned value without testing for NaN or infinity.
 */
#include <cmath>

#include "VYComplicationMetadata.h"

// These strings are the lookup keys, so a change must be made on the writing side too.
const char *const VYComplicationHeadingKey = "heading";
const char *const VYComplicationBearingKey = "bearing";
const char *const VYComplicationInclineKey = "incline";
const char *const VYComplicationNoDataKey = "nodata";
const char *const VYComplicationMaskedKey = "masked";
const char *const CompassWindDirectionKey = "direction";
const char *const CompassWindMaskedKey = "masked";

namespace orlent {

using platform::complication::JVQFullColorImageProvider;

std::shared_ptr<const VYHeading> metadataHeading(const JVQFullColorImageProvider &provider) {
    // The cast gives null for a missing object as well as one of another class, so a single test
    // covers both.
    auto heading = std::dynamic_pointer_cast<const VYHeading>(provider.objectForKey(VYComplicationHeadingKey));
    return heading && std::isfinite(heading->heading()) ? heading : nullptr;
}

std::shared_ptr<const VYBearing> metadataBearing(const JVQFullColorImageProvider &provider) {
    auto bearing = std::dynamic_pointer_cast<const VYBearing>(provider.objectForKey(VYComplicationBearingKey));
    return bearing && std::isfinite(bearing->bearing()) ? bearing : nullptr;
}

// A false result can mean false, missing or not a number.
bool metadataFlag(const JVQFullColorImageProvider &provider, const char *key) {
    const platform::Value *value = provider.valueForKey(key);
    if (!value || !value->isNumber()) {
        return false;
    }
    return value->boolValue().value_or(false);
}

std::optional<double> metadataNumber(const JVQFullColorImageProvider &provider, const char *key) {
    const platform::Value *value = provider.valueForKey(key);
    if (!value || !value->isNumber()) {
        return std::nullopt;
    }
    const auto number = value->doubleValue();
    // Zero is a valid number and is returned as such; test the optional, not its value.
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    return number;
}

} // namespace orlent

/*
 * Builds an object's default description from its class name and address.
 */
#include "platform/object.h"

#include "platform/format.h"

namespace platform {

std::string Object::description() const { return format("<%s: %p>", className(), static_cast<const void *>(this)); }

} // namespace platform

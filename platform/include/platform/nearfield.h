// The near-field framework's secure element, as the framework's class table entry gives it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.h"

namespace platform::nearfield {

inline constexpr const char *kFrameworkFile = "NearField.so";
inline constexpr const char *kSecureElementClassName = "QNearFieldSecureElement";

class SecureElement {
public:
    virtual ~SecureElement();
    virtual std::optional<std::string> serialNumber() const = 0;
};

// The class registered as kSecureElementClassName.
class SecureElementClass : public runtime::Class {
public:
    using runtime::Class::Class;
    // Null when the device has no embedded secure element.
    virtual std::shared_ptr<const SecureElement> embeddedSecureElement() const = 0;
};

} // namespace platform::nearfield

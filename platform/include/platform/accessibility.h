// The accessibility settings: whether the screen reader (Lisko) is on. The process's settings
// answer from <root>/etc/ostrand/platform/accessibility.json (docs/device-fixtures.md): off,
// unless the file says otherwise. Tests install their own.
#pragma once

#include <memory>

namespace platform::accessibility {

class Settings {
public:
    virtual ~Settings() = default;
    virtual bool isScreenReaderEnabled() = 0;
};

std::shared_ptr<Settings> settings();
// Replaces them (tests); null restores the default.
void setSettings(std::shared_ptr<Settings> settings);

bool isScreenReaderEnabled();

} // namespace platform::accessibility

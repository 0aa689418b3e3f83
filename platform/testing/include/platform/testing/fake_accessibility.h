// Accessibility settings for tests, installed while the object lives.
#pragma once

#include <atomic>
#include <memory>

#include "platform/accessibility.h"

namespace platform::testing {

class FakeAccessibility {
public:
    FakeAccessibility();
    ~FakeAccessibility();
    FakeAccessibility(const FakeAccessibility &) = delete;
    FakeAccessibility &operator=(const FakeAccessibility &) = delete;

    void setScreenReaderEnabled(bool enabled);

private:
    class Settings;
    std::shared_ptr<Settings> fSettings;
};

} // namespace platform::testing

/*
 * Installs a screen-reader setting that a test can switch at will, shared with the accessibility
 * layer through one atomic flag, and replaces it with null on destruction.
 */
#include "platform/testing/fake_accessibility.h"

namespace platform::testing {

class FakeAccessibility::Settings : public accessibility::Settings {
public:
    bool isScreenReaderEnabled() override { return fEnabled; }
    std::atomic<bool> fEnabled{false};
};

FakeAccessibility::FakeAccessibility() : fSettings(std::make_shared<Settings>()) {
    accessibility::setSettings(fSettings);
}

FakeAccessibility::~FakeAccessibility() { accessibility::setSettings(nullptr); }

void FakeAccessibility::setScreenReaderEnabled(bool enabled) { fSettings->fEnabled = enabled; }

} // namespace platform::testing

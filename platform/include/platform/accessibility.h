// The accessibility settings: whether the screen reader (Lisko) is on. The process's settings
// answer from <root>/etc/ostrand/platform/accessibility.json (docs/device-fixtures.md): off,
// unless the file says otherwise. Tests install their own.
//
// And what an object shows assistive technology: whether it is an element of its own, its label,
// and the elements below it (a view's subviews). The accessibility runtime's other services are in
// accessibility_runtime.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class Element {
public:
    virtual ~Element() = default;

    bool isAccessibilityElement() const { return fIsElement; }
    void setIsAccessibilityElement(bool isElement) { fIsElement = isElement; }
    // None until set; setting none clears it.
    const std::optional<std::string> &accessibilityLabel() const { return fLabel; }
    void setAccessibilityLabel(std::optional<std::string> label) { fLabel = std::move(label); }

    // The elements directly below this one, in order.
    virtual std::vector<Element *> accessibilityChildren() const { return {}; }

private:
    bool fIsElement = false;
    std::optional<std::string> fLabel;
};

// The first element below `root` that the predicate accepts, depth first and in order (the root
// itself is not asked); null when none is.
Element *findDescendant(const Element &root, const std::function<bool(const Element &)> &predicate);

} // namespace platform::accessibility

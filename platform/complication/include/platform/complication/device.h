// The watch complication host's device and the helpers its complications lay out with: a device
// has a screen scale, a version that changes when its layout facts do, one of four size classes
// and its capabilities. Values per size class are picked by JVQValueForDeviceMetrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/object.h"
#include "platform/ui/font.h"
#include "platform/ui/geometry.h"

namespace platform::complication {

class JVQDevice : public Object {
public:
    static constexpr int kSizeClasses = 4;

    // A size class outside 0-3 is held to the range; a scale that is not positive and finite is 2.
    static std::shared_ptr<JVQDevice> make(int sizeClass, double screenScale = 2, int64_t version = 1,
                                           bool supportsDravon = true);
    std::string className() const override { return "JVQDevice"; }
    std::string description() const override;

    double screenScale() const { return fScale; }
    int sizeClass() const { return fSizeClass; }
    int64_t version() const { return fVersion.load(); }
    void setVersion(int64_t version) { fVersion.store(version); }
    bool supportsDravon() const { return fSupportsDravon; }

private:
    JVQDevice(int sizeClass, double scale, int64_t version, bool supportsDravon)
        : fSizeClass(sizeClass), fScale(scale), fVersion(version), fSupportsDravon(supportsDravon) {}
    int fSizeClass;
    double fScale;
    std::atomic<int64_t> fVersion;
    bool fSupportsDravon;
};

// The value of the device's size class among the four.
double JVQValueForDeviceMetrics(const JVQDevice &device, double class0, double class1, double class2, double class3);
// The rectangle moved sideways so that it is centred in the bounding rectangle, its x on the
// device's pixel grid; its y and size are kept.
ui::Rect JVQRectCenteredXInRectForDevice(const ui::Rect &rect, const ui::Rect &bounding, const JVQDevice &device);
// Equal within 1e-9.
bool JVQFloatEqualsFloat(double a, double b);
// from + (to − from) × the fraction held to 0 ... 1.
double JVQInterpolateBetweenFloatsClipped(double from, double to, double fraction);

extern const char *const JVQRoundedFontDesignName;
ui::Font JVQFontSystemFont(double size, double weight, const std::string &design);
ui::Font JVQFontWithMonospacedNumbers(const ui::Font &font);
ui::Font JVQFontWithAlternativePunctuation(const ui::Font &font);

// The size in points that the host gives a complication family on a size class; none for a
// family it has no slot for.
std::optional<ui::Size> JVQComplicationFamilySize(int64_t family, int sizeClass);

} // namespace platform::complication

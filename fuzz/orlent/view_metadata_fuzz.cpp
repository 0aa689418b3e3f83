// Metadata of any kind (missing, null, numbers at their extremes, texts, readings with any fields,
// objects of other classes) into every view class of the bundle: configuration, monochrome
// transitions, layout and a 64 x 64 render must neither crash nor convert a float out of range.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "CompassRichDialView.h"
#include "CompassRichRectangularDialView.h"
#include "CompassWindRichComplicationCircularView.h"
#include "VYReadings.h"
#include "fuzz_input.h"
#include "platform/complication/device.h"
#include "platform/complication/image_provider.h"
#include "platform/locale.h"
#include "platform/ui/layer.h"
#include "platform/ui/render.h"

namespace {

using namespace platform::complication;

// Each run turns one input into a locale, a device, one view and up to two rounds of metadata,
// then draws the view once. Selector bytes pick the view class and the kind of each value, and all
// reads share one Input, so a read added in the middle changes what the following bytes mean. The
// view is kept across the rounds, so a second configuration meets the state the first one left
// behind.
struct Other : platform::Object {
    std::string className() const override { return "Other"; }
};

// Odd styles get no filter, negative ones included, since -3 % 2 is -1 and still counts as true.
// The fraction is ignored, so the answer depends on the style alone.
struct Filters : JVQMonochromeFilterProvider {
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &, int64_t style, double) override {
        return style % 2 ? nullptr : platform::ui::ColorMatrixFilter::luminanceTo({0.2, 0.6, 1, 1});
    }
    std::shared_ptr<const platform::Object> filterForView(const platform::ui::View &v, int64_t style) override {
        return filterForView(v, style, 1);
    }
    platform::ui::Color colorForView(const platform::ui::View &, bool) override { return {0.2, 0.6, 1, 1}; }
};

// The first byte picks the kind and each case then reads its own fields, so values differ in how
// much input they use: byte 23 gives 23 % 10 = 3, a double. Kind 0 is an empty platform value and
// kind 9 a null object pointer, two distinct forms of nothing.
JVQFullColorImageProvider::MetadataValue anyValue(fuzzing::Input &in) {
    switch (in.byte() % 10) {
    case 0:
        return platform::Value();
    case 1:
        return platform::Value(static_cast<bool>(in.byte() & 1));
    case 2:
        return platform::Value(in.scalar<int64_t>());
    case 3:
        return platform::Value(in.scalar<double>());
    case 4:
        return platform::Value(in.text());
    case 5: {
        auto heading = std::make_shared<VYHeading>();
        heading->setHasReading(in.byte() & 1);
        heading->setHeading(in.scalar<double>());
        heading->setAccuracy(in.scalar<double>());
        heading->setTimestamp(in.scalar<double>());
        return std::shared_ptr<const platform::Object>(heading);
    }
    case 6: {
        auto bearing = std::make_shared<VYBearing>();
        bearing->setBearing(in.scalar<double>());
        return std::shared_ptr<const platform::Object>(bearing);
    }
    case 7: {
        auto incline = std::make_shared<VYIncline>();
        // Unlike the heading, an incline here has its reading flag fixed, so all the variation
        // goes into the tilt.
        incline->setHasReading(true);
        incline->setVerticalTilt(in.scalar<double>());
        return std::shared_ptr<const platform::Object>(incline);
    }
    case 8:
        return std::shared_ptr<const platform::Object>(std::make_shared<Other>());
    default:
        return std::shared_ptr<const platform::Object>();
    }
}

std::shared_ptr<JVQFullColorImageView> anyView(uint8_t kind) {
    switch (kind % 5) {
    case 0:
        return std::make_shared<CompassRichCircularDialView>();
    case 1:
        return std::make_shared<CompassRichCornerDialView>();
    case 2:
        return std::make_shared<CompassRichBezelDialView>();
    case 3:
        return std::make_shared<CompassRichRectangularDialView>();
    default:
        return std::make_shared<CompassWindRichComplicationCircularView>();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzing::Input in(data, size);
    static const char *const kLocales[] = {"en_US", "fr_FR", "fa"};
    platform::locale::setCurrentLocale(kLocales[in.byte() % 3]);
    auto view = anyView(in.byte());
    static const double kScales[] = {2, 1, 3, 0.5};
    const uint8_t device = in.byte();
    // The top bit of the device byte asks for a scale from the input; otherwise the scale follows
    // from the same low bits as the device. Byte 0x06 gives device 2 with scale 3, while 0x86
    // gives device 2 with the double read next.
    const double scale = device & 0x80 ? in.scalar<double>() : kScales[device % 4];
    if (!view->initFullColorImageViewWithDevice(JVQDevice::make(device % 4, scale))) {
        return 0;
    }
    auto &drawn = view->fullColorView();
    drawn.setFrame({0, 0, 32, 32});
    // This local pointer keeps the provider alive until the render is done, however the view
    // stores it.
    auto filters = std::make_shared<Filters>();
    if (auto *monochrome = dynamic_cast<JVQMonochromeComplicationView *>(view.get())) {
        monochrome->setFilterProvider(filters);
    }
    static const char *const kKeys[] = {"heading", "bearing", "nodata", "direction", "masked", "incline"};
    // An input that ends early drops the remaining rounds, possibly both, and the view is then
    // drawn as initialised.
    for (int round = 0; round < 2 && !in.empty(); ++round) {
        auto provider = JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass({"fuzz", nullptr});
        JVQFullColorImageProvider::Metadata metadata;
        for (const char *key : kKeys) {
            if (in.byte() & 1) {
                metadata[key] = anyValue(in);
            }
        }
        if (in.byte() & 1) {
            provider->setMetadata(std::move(metadata));
        }
        view->configureWithImageProvider(*provider, in.scalar<int64_t>());
        if (auto *monochrome = dynamic_cast<JVQMonochromeComplicationView *>(view.get())) {
            if (in.byte() & 1) {
                monochrome->transitionToMonochromeWithFraction(in.scalar<double>());
            } else {
                monochrome->updateMonochromeColor();
            }
        }
        drawn.layoutIfNeeded();
    }
    // The 32-point frame at scale 2 gives the 64 pixels tested below, whatever scale the device
    // was made with.
    const auto bitmap = platform::ui::render(drawn, 2);
    return bitmap.width() == 64 ? 0 : 1;
}

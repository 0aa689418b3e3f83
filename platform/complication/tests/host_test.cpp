/*
 * Tests the device helpers, the family size table, the metadata lookups of the image provider and
 * the refusals of the bundle loader. Tables of cases drive the device tests, with the failing
 * input streamed into the message. The bundle test needs a real library without the entry, whose
 * folder the build passes in as NOENTRY_BUNDLE.
 */
#include <gtest/gtest.h>

#include "platform/complication/data_source.h"
#include "platform/complication/device.h"
#include "platform/complication/image_provider.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace platform::complication;
using platform::ui::Rect;

TEST(Device, HelpersPickRoundAndCompare) {
    // The last two rows use size classes 7 and -1 and expect the values of the last and first
    // class, which covers the clamping in make().
    const struct {
        int sizeClass;
        double scale;
        double value;    // of (1, 2, 3, 4)
        double centredX; // of a 10.5 wide rectangle in (0, 0, 40, 10)
    } devices[] = {{0, 2, 1, 15}, {1, 2, 2, 15}, {2, 3, 3, 44.0 / 3}, {3, 2, 4, 15}, {7, 2, 4, 15}, {-1, 2, 1, 15}};
    for (const auto &d : devices) {
        auto device = JVQDevice::make(d.sizeClass, d.scale);
        EXPECT_EQ(JVQValueForDeviceMetrics(*device, 1, 2, 3, 4), d.value) << d.sizeClass;
        // The starting x of 99 must be replaced, while y and width must come through unchanged.
        const Rect centred = JVQRectCenteredXInRectForDevice({99, 7, 10.5, 5}, {0, 0, 40, 10}, *device);
        // The unrounded x is 14.75. Scale 2 makes it 29.5 pixels, rounded to 30, so 15; scale 3
        // makes it 44.25, rounded to 44, so 44/3, which is why the comparison allows a tiny error.
        EXPECT_NEAR(centred.x, d.centredX, 1e-12) << d.sizeClass;
        EXPECT_EQ(centred.y, 7);
        EXPECT_EQ(centred.width, 10.5);
    }
    // A scale of zero and then NaN must both fall back to 2.
    EXPECT_EQ(JVQDevice::make(2, 0)->screenScale(), 2);
    EXPECT_EQ(JVQDevice::make(2, NAN)->screenScale(), 2);

    // In binary floating point 0.1 + 0.2 is not exactly 0.3. The next two checks lie on either
    // side of the 1e-9 tolerance.
    EXPECT_TRUE(JVQFloatEqualsFloat(0.1 + 0.2, 0.3));
    EXPECT_TRUE(JVQFloatEqualsFloat(1, 1 + 9e-10));
    EXPECT_FALSE(JVQFloatEqualsFloat(1, 1 + 2e-9));
    EXPECT_FALSE(JVQFloatEqualsFloat(NAN, NAN));
    // The fractions -1 and 3 lie outside 0 to 1 and must give the ends, 10 and 20.
    const struct { double fraction, expected; } fractions[] = {{-1, 10}, {0, 10}, {0.5, 15}, {1, 20}, {3, 20}};
    for (const auto &f : fractions) {
        EXPECT_DOUBLE_EQ(JVQInterpolateBetweenFloatsClipped(10, 20, f.fraction), f.expected) << f.fraction;
    }
    EXPECT_TRUE(JVQFontWithMonospacedNumbers(JVQFontSystemFont(9, 0.3, JVQRoundedFontDesignName)).monospacedDigits);
}

TEST(Device, EveryDialFamilyHasASizeOnEveryClass) {
    for (int64_t family : {0, 2, 3, 4, 6, 7, 8, 9, 10, 11}) {
        for (int sizeClass = 0; sizeClass < 4; ++sizeClass) {
            const auto size = JVQComplicationFamilySize(family, sizeClass);
            // ASSERT ends the test here, before the next line would dereference an empty optional.
            ASSERT_TRUE(size) << family;
            EXPECT_GT(size->width, 0);
        }
    }
    // Family numbers beyond either end of the table, then a size class one past the last, must
    // give no size.
    EXPECT_FALSE(JVQComplicationFamilySize(13, 2));
    EXPECT_FALSE(JVQComplicationFamilySize(-1, 2));
    EXPECT_FALSE(JVQComplicationFamilySize(10, 4));
}

// The smallest object that can be stored as metadata, to stand against the plain values.
struct Reading : platform::Object {
    std::string className() const override { return "Reading"; }
};

TEST(ImageProvider, MetadataSeparatesValuesFromObjects) {
    auto provider = JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass({"DialView", nullptr});
    EXPECT_EQ(provider->imageViewClass().name, "DialView");
    // Asked before any metadata is set: the lookup must cope with having none.
    EXPECT_EQ(provider->valueForKey("nodata"), nullptr);
    provider->setMetadata(JVQFullColorImageProvider::Metadata{
        {"heading", std::make_shared<Reading>()}, {"nodata", platform::Value(true)}, {"null", platform::Value()}});
    EXPECT_TRUE(provider->objectForKey("heading"));
    EXPECT_EQ(provider->valueForKey("heading"), nullptr);
    ASSERT_NE(provider->valueForKey("nodata"), nullptr);
    EXPECT_EQ(provider->valueForKey("nodata")->boolValue(), true);
    EXPECT_EQ(provider->objectForKey("nodata"), nullptr);
    // A stored null value is found and reports isNull(), unlike a missing key, which gives a null
    // pointer.
    EXPECT_TRUE(provider->valueForKey("null")->isNull());
    EXPECT_EQ(provider->objectForKey("missing"), nullptr);
}

// Covers three points of failure in order: a library that is not there, a folder without a name,
// and a library that loads but lacks the entry.
TEST(Bundle, WhatIsNoBundleIsRefused) {
    platform::testing::TempStateRoot root;
    std::string error;
    EXPECT_FALSE(loadComplicationBundle(root.path() + "/missing.bundle", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(loadComplicationBundle("", &error));
    EXPECT_FALSE(loadComplicationBundle(NOENTRY_BUNDLE, &error));
    // The message must name the missing symbol, which shows that the library was opened and the
    // lookup was what failed.
    EXPECT_NE(error.find("jvq_complication_bundle_container"), std::string::npos) << error;
}

} // namespace

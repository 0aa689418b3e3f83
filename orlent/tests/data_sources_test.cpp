/*
 * Checks how the heading and bearing data sources turn a complication family into a template, and
 * when they rebuild it or tell their host. The fixture makes a source for one family and device,
 * hands it a counting host as delegate, and compares the class, texts and image metadata of the
 * templates it returns. The host's counter is shared by the sources of a test, so it shows when
 * one of them asked for fresh entries. Hidden content is tested in a child process, because that
 * setting is read once per process. The last test reaches the same sources through the loaded
 * bundle.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "SkarnCompassBaseComplicationDataSource.h"
#include "SkarnCompassFormatting.h"
#include "platform/locale.h"
#include "platform/notifications.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"
#include "view_fixtures.h"

namespace {

using namespace orlent::testing;
using namespace platform::complication;
using platform::Value;

// The counter is atomic because the locale test posts from a second thread while the main thread
// reads the source, so the call may arrive on either one.
struct CountingHost : JVQComplicationDataSourceDelegate {
    std::atomic<int> invalidations{0};
    void invalidateEntries() override { ++invalidations; }
};

class DataSources : public ::testing::Test {
protected:
    // The expected texts, such as "NW", are English, so the locale is fixed before a source is
    // made.
    void SetUp() override { platform::locale::setCurrentLocale("en_US"); }
    void TearDown() override { platform::locale::setCurrentLocale(""); }

    // The delegate is set after initialisation, so the counter covers what a source does from then
    // on. The helper returns a value, which rules out ASSERT_TRUE here: a failed initialisation is
    // recorded and the test goes on.
    template <class Source> std::shared_ptr<Source> make(int64_t family, bool capable = true) {
        auto source = std::make_shared<Source>();
        EXPECT_TRUE(source->initWithComplication(nullptr, family, JVQDevice::make(2, 2, 1, capable)));
        source->setDelegate(host);
        return source;
    }

    // As the first member it is constructed before the host and before SetUp, and destroyed after
    // both TearDown and the host, so it spans the whole test.
    platform::testing::TempStateRoot root;
    std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
};

std::vector<std::string> texts(const JVQComplicationTemplate &t) {
    std::vector<std::string> out;
    for (const auto &[slot, provider] : t.textSlots()) {
        out.push_back(provider ? provider->text() : "<none>");
    }
    return out;
}

TEST_F(DataSources, TheContainerAndWhatEachClassAccepts) {
    const auto classes = SkarnCompassComplicationsBundleDataSourceContainer().complicationBundleDataSources();
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "CompassComplicationDataSource");
    EXPECT_EQ(classes[1].name, "CompassBearingComplicationDataSource");

    const auto capable = JVQDevice::make(2), incapable = JVQDevice::make(2, 2, 1, false);
    // The two lists share no family, and 1 and 5 are in neither. The loop runs from -2 to 13 so
    // that negative numbers and numbers past the last family are refused too. On the incapable
    // device both classes refuse the whole range.
    const std::vector<int64_t> heading{0, 2, 3, 4, 6, 7, 10}, bearing{8, 9, 11};
    for (int64_t family = -2; family <= 13; ++family) {
        const bool h = std::count(heading.begin(), heading.end(), family) > 0;
        const bool b = std::count(bearing.begin(), bearing.end(), family) > 0;
        EXPECT_EQ(classes[0].acceptsComplicationFamily(family, *capable), h) << family;
        EXPECT_EQ(classes[1].acceptsComplicationFamily(family, *capable), b) << family;
        EXPECT_FALSE(classes[0].acceptsComplicationFamily(family, *incapable)) << family;
        EXPECT_FALSE(classes[1].acceptsComplicationFamily(family, *incapable)) << family;
    }
    EXPECT_EQ(classes[0].bundleIdentifier(), "com.quenta.orlent.compass");
    EXPECT_EQ(classes[1].bundleIdentifier(), "com.quenta.orlent.compass.bearing");
    EXPECT_EQ(classes[0].appIdentifier(), "com.quenta.SkarnCompass.dovrakapp");
    EXPECT_EQ(classes[0].localizedAppName(), SkarnCompassLocalizedString("COMPASS_COMPLICATION_TITLE", ""));

    // The factory returns the general data source type, so the cast shows that the entry named for
    // the bearing really makes that class.
    auto made = classes[1].make(nullptr, 11, capable);
    ASSERT_TRUE(made);
    auto source = std::dynamic_pointer_cast<CompassBearingComplicationDataSource>(made);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->usesMotion());
    EXPECT_TRUE(source->usesBearing());
    EXPECT_FALSE(std::dynamic_pointer_cast<SkarnCompassBaseComplicationDataSource>(classes[0].make(nullptr, 0, capable))
                     ->usesBearing());
    // Without a device the factory yields null instead of a half-initialised source.
    EXPECT_FALSE(classes[0].make(nullptr, 0, nullptr));
}

TEST_F(DataSources, TheHeadingTemplatesPerFamily) {
    // The tint and the uncalibrated text come from the formatting functions, so this test checks
    // that they reach the template, not what their values are.
    const std::string tint = SkarnCompassAppTintColor().description();
    const std::string uncalibrated = SkarnCompassFormattedUncalibrated();
    const struct {
        int64_t family;
        const char *templateClass;
        std::vector<std::string> data;
    } families[] = {
        {0, "JVQComplicationTemplateGridSmallStackText", {"315°", "NW"}},
        {2, "JVQComplicationTemplatePlainSmallFlat", {"315° NW"}},
        {3, "JVQComplicationTemplatePlainLargeFlat", {"315° NW"}},
        {4, "JVQComplicationTemplateRoundSmallStackText", {"315°", "NW"}},
        {6, "JVQComplicationTemplatePlainSmallFlat", {"315° NW"}},
        {7, "JVQComplicationTemplateJumboStackText", {"315°", "NW"}},
        {10, "JVQComplicationTemplateRichRoundImage", {}},
    };
    // No reading is fed in: a new source already carries a heading of 315 degrees, which is where
    // "315°" and "NW" come from. Family 10 shows an image and has no text slots, hence its empty
    // list.
    for (const auto &f : families) {
        auto source = make<CompassComplicationDataSource>(f.family);
        const auto data = source->timelineEntry()->complicationTemplate();
        ASSERT_TRUE(data) << f.family;
        EXPECT_EQ(data->className(), f.templateClass);
        EXPECT_EQ(data->tintColor()->description(), tint);
        EXPECT_EQ(data->highlightLine2(), f.family == 7);
        const auto slots = texts(*data);
        if (f.family == 2 || f.family == 3 || f.family == 6) {
            // A heading reading's text form joins degrees and direction with the table's combiner.
            EXPECT_EQ(slots[0], SkarnCompassFormattedHeadingAndDirection(heading(315, 10).get(), false, nullptr));
        } else {
            EXPECT_EQ(slots, f.data) << f.family;
        }
        // The second call must return the very same template, so the always-on variant is built
        // once and kept. Its texts are the uncalibrated text in whatever slots the family has; for
        // family 10 the loop has nothing to visit.
        const auto nodata = source->alwaysOnTemplate();
        EXPECT_EQ(source->alwaysOnTemplate(), nodata);
        for (const auto &text : texts(*nodata)) {
            EXPECT_EQ(text, uncalibrated) << f.family;
        }
        // The image template passes its reading to the dial view through metadata. With data,
        // "heading" holds the reading and "nodata" is false; without data, "heading" reads as null
        // and "nodata" is true.
        if (f.family == 10) {
            const auto provider = data->imageProvider();
            EXPECT_EQ(provider->imageViewClass().name, "CompassRichCircularDialView");
            EXPECT_TRUE(provider->imageViewClass().make);
            EXPECT_EQ(std::dynamic_pointer_cast<const VYHeading>(provider->objectForKey("heading"))->heading(), 315);
            EXPECT_EQ(provider->valueForKey("nodata")->boolValue(), false);
            const auto without = nodata->imageProvider();
            EXPECT_TRUE(without->valueForKey("heading")->isNull());
            EXPECT_EQ(without->valueForKey("nodata")->boolValue(), true);
        }
    }
    // The short text of family 2 is the degrees alone.
    auto flat = make<CompassComplicationDataSource>(2);
    const auto simple = std::dynamic_pointer_cast<const JVQSimpleTextProvider>(
        std::dynamic_pointer_cast<JVQFlatTextTemplate>(flat->newTemplate())->textProvider());
    EXPECT_EQ(simple->shortText(), "315°");
    // The full text must differ from the short one: it carries the direction as well, so a narrow
    // slot can fall back to the degrees.
    EXPECT_NE(simple->simpleText(), *simple->shortText());
    // Families 8 and 11 belong to the bearing class, 1 and 5 to neither. Initialisation still
    // succeeds for them, and the refusal shows up as a null template.
    for (int64_t family : {1, 5, 8, 11}) {
        EXPECT_FALSE(make<CompassComplicationDataSource>(family)->newTemplate()) << family;
    }
}

TEST_F(DataSources, TheBearingTemplatesPerFamily) {
    auto corner = make<CompassBearingComplicationDataSource>(8);
    const auto data = corner->newTemplate();
    EXPECT_EQ(data->className(), "JVQComplicationTemplateRichCornerTextImage");
    const auto runs = std::dynamic_pointer_cast<JVQFlatTextTemplate>(data)->textProvider()->runs();
    // The first run is the heading and the last the bearing, which starts at 0 degrees. The runs
    // between them are left open here; the formatting tests pin them down exactly.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0].text, "315°");
    EXPECT_EQ(runs.back().text, "0°");
    EXPECT_EQ(runs.back().tint, SkarnCompassBearingTintColor());
    EXPECT_EQ(data->imageProvider()->imageViewClass().name, "CompassRichCornerDialView");
    const auto nodata = corner->noDataTemplate();
    // Without data the corner template keeps its text slot and puts an empty text in it, whereas
    // the bezel template below has no provider in its slot at all.
    EXPECT_EQ(texts(*nodata), std::vector<std::string>{""});
    EXPECT_EQ(nodata->imageProvider()->valueForKey("nodata")->boolValue(), true);
    EXPECT_TRUE(nodata->imageProvider()->valueForKey("heading")->isNull());

    auto bezel = make<CompassBearingComplicationDataSource>(9);
    const auto round = bezel->newTemplate();
    EXPECT_EQ(round->className(), "JVQComplicationTemplateRichBezelRoundText");
    // The bezel template holds its dial in a nested circular template, so the image provider has
    // to be fetched from there and not from the template itself.
    EXPECT_EQ(round->circularTemplate()->imageProvider()->imageViewClass().name, "CompassRichBezelDialView");
    EXPECT_EQ(texts(*bezel->noDataTemplate()), std::vector<std::string>{"<none>"});

    auto rectangular = make<CompassBearingComplicationDataSource>(11);
    const auto full = rectangular->newTemplate()->imageProvider();
    EXPECT_EQ(full->imageViewClass().name, "CompassRichRectangularDialView");
    EXPECT_EQ(std::dynamic_pointer_cast<const VYBearing>(full->objectForKey("bearing"))->bearing(), 0);
    EXPECT_TRUE(rectangular->noDataTemplate()->imageProvider()->valueForKey("bearing")->isNull());

    // Not calibrated: the data variant carries no data either.
    rectangular->setCalibrated(false);
    // The calibration flag is read when a template is built. The same source gave a data template
    // a few lines earlier and now gives the no-data form from the same method.
    EXPECT_EQ(rectangular->newTemplate()->imageProvider()->valueForKey("nodata")->boolValue(), true);
    // Families 7 and 10 are served by the heading class, and 12 by neither.
    for (int64_t family : {7, 10, 12}) {
        EXPECT_FALSE(make<CompassBearingComplicationDataSource>(family)->newTemplate()) << family;
    }
}

TEST_F(DataSources, TheEntryIsBuiltOnceAndRebuiltOnALocaleChange) {
    auto source = make<CompassComplicationDataSource>(0);
    // Making a source does not disturb the host. The first request builds the entry and reports it
    // once; later requests, the switcher template and the handler form reuse that entry, so the
    // count stays at 1.
    EXPECT_EQ(host->invalidations, 0);
    const auto entry = source->timelineEntry();
    EXPECT_EQ(host->invalidations, 1);
    EXPECT_EQ(source->timelineEntry(), entry);
    EXPECT_EQ(source->currentSwitcherTemplate(), entry->complicationTemplate());
    std::shared_ptr<JVQComplicationTimelineEntry> handed;
    // The handler has to run before the call returns, because the result is compared on the next
    // line.
    source->getCurrentTimelineEntryWithHandler([&](auto e) { handed = e; });
    EXPECT_EQ(handed, entry);
    EXPECT_EQ(host->invalidations, 1);
    const auto alwaysOn = source->alwaysOnTemplate();

    platform::locale::setCurrentLocale("fr_FR"); // posts the change
    EXPECT_EQ(host->invalidations, 2);
    // The old entry is still held by this test, so a new one cannot be allocated at the same
    // address and the pointer comparison is conclusive. The always-on template, in contrast,
    // survives the locale change.
    EXPECT_NE(source->timelineEntry(), entry);
    EXPECT_EQ(source->alwaysOnTemplate(), alwaysOn);

    int64_t directions = -1;
    source->getSupportedTimeTravelDirectionsWithHandler([&](int64_t d) { directions = d; });
    EXPECT_EQ(directions, 0);
    // A null handler is accepted and ignored.
    source->getSupportedTimeTravelDirectionsWithHandler(nullptr);

    // Posted from another thread while the host reads.
    const int before = host->invalidations;
    // Two hundred posts must give exactly two hundred invalidations, however they interleave with
    // the reads. The count is taken beforehand because the rebuild above may have changed it.
    std::thread poster([] {
        for (int i = 0; i < 200; ++i) {
            platform::NotificationCenter::defaultCenter()->post(platform::locale::kCurrentLocaleDidChangeNotification);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(source->currentSwitcherTemplate());
        ASSERT_TRUE(source->alwaysOnTemplate());
    }
    // The join must come before the count is compared, or posts could still be under way, and
    // before the source is released below.
    poster.join();
    EXPECT_EQ(host->invalidations, before + 200);

    // A source gone stops hearing the notification.
    std::weak_ptr<CompassComplicationDataSource> gone = source;
    source.reset();
    // An expired weak pointer shows that the notification centre held no owning reference, which
    // would have kept the source alive and counting.
    EXPECT_TRUE(gone.expired());
    platform::NotificationCenter::defaultCenter()->post(platform::locale::kCurrentLocaleDidChangeNotification);
    EXPECT_EQ(host->invalidations, before + 200);
}

TEST_F(DataSources, OnlyItsOwnBearingObservationCounts) {
    auto source = make<CompassBearingComplicationDataSource>(11);
    // The context is compared by address. The static character below has an address of its own, so
    // it stands for an observation registered by somebody else.
    const void *own = SkarnCompassBaseComplicationDataSource::observationContext();
    static const char other = 0;
    // First the right key with a foreign context, then the right context with another key. Both
    // are ignored and the bearing stays at its initial 0; the matching pair further down changes
    // it to 90.
    source->observeValueForKeyPath("bearing", nullptr, bearing(90), &other);
    source->observeValueForKeyPath("heading", nullptr, bearing(90), own);
    EXPECT_EQ(source->bearing()->bearing(), 0);
    source->observeValueForKeyPath("bearing", nullptr, bearing(90), own);
    EXPECT_EQ(source->bearing()->bearing(), 90);
    // While the source is not paused, a new bearing is stored without a call to the host. After
    // pausing and one more observation the count is 1.
    EXPECT_EQ(host->invalidations, 0);
    source->setPaused(true);
    source->observeValueForKeyPath("bearing", nullptr, heading(5), own); // no bearing: none
    EXPECT_EQ(source->bearing(), nullptr);
    EXPECT_EQ(host->invalidations, 1);
}

// Runs in a process of its own: whether content is hidden is read once per process.
[[noreturn]] void checkHiddenVariants() {
    platform::testing::TempStateRoot hidden;
    // The preference has to be written before anything in this process asks whether content is
    // hidden, because the first answer is kept.
    platform::Preferences::suite("com.quenta.Skelvane")->setValue("hideVennoxSensitiveUI", Value(true));
    // Results leave this process as an exit code, so a failed check prints its name and exits with
    // 1. A failed gtest expectation would not stop the function from reaching its exit with 0.
    auto check = [](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            std::exit(1);
        }
    };
    check(SkarnCompassBaseComplicationDataSource::sensitiveUIHidden(), "hidden");
    check(CompassComplicationDataSource().localizedAppName() == "Dravon", "heading name");
    check(CompassBearingComplicationDataSource().localizedAppName() == "Dravon", "bearing name");
    auto device = JVQDevice::make(2);
    auto heading = std::make_shared<CompassComplicationDataSource>();
    heading->initWithComplication(nullptr, 10, device);
    // With content hidden, the data and no-data variants look alike: both use the wind view,
    // masked, with a direction of 315.
    for (const auto &t : {heading->newTemplate(), heading->noDataTemplate()}) {
        const auto provider = t->imageProvider();
        check(provider->imageViewClass().name == "CompassWindRichComplicationCircularView", "wind");
        check(provider->valueForKey("masked")->boolValue() == true, "masked");
        check(provider->valueForKey("direction")->doubleValue() == 315.0, "direction");
    }
    for (int64_t family : {0, 2, 3, 4, 6, 7}) {
        auto text = std::make_shared<CompassComplicationDataSource>();
        text->initWithComplication(nullptr, family, device);
        // The slots are still there, but none has a provider, so the template keeps its shape and
        // tint without showing a text.
        for (const auto &[slot, provider] : text->newTemplate()->textSlots()) {
            check(!provider, "empty text template");
        }
        check(text->newTemplate()->tintColor().has_value(), "tint");
        check(!text->newTemplate()->highlightLine2(), "no highlight");
    }
    const struct {
        int64_t family;
        bool sensitivity;
        bool provider;
    } bearing[] = {{8, true, false}, {9, false, false}, {11, true, true}};
    // The families hide their content differently: 8 is marked sensitive and loses its image, 9 is
    // unmarked and loses the image of its nested template, and 11 is marked and keeps an image
    // provider that has no metadata.
    for (const auto &b : bearing) {
        auto source = std::make_shared<CompassBearingComplicationDataSource>();
        source->initWithComplication(nullptr, b.family, device);
        const auto t = source->newTemplate();
        check(t->uiSensitivity().has_value() == b.sensitivity, "sensitivity");
        // The value is read only where a sensitivity is expected, so the empty optional of family
        // 9 is not dereferenced.
        check(!b.sensitivity || *t->uiSensitivity() == 3, "sensitivity 3");
        check(t->textSlots().empty() || !t->textSlots()[0].second, "no text");
        const auto image = b.family == 9 ? t->circularTemplate()->imageProvider() : t->imageProvider();
        check(static_cast<bool>(image) == b.provider, "provider");
        check(!image || !image->metadata(), "no metadata");
    }
    // Read once: a later change of the preference changes nothing.
    platform::Preferences::suite("com.quenta.Skelvane")->setValue("hideVennoxSensitiveUI", Value(false));
    check(SkarnCompassBaseComplicationDataSource::sensitiveUIHidden(), "kept");
    std::exit(0);
}

TEST_F(DataSources, HiddenContentIsSettledOncePerProcess) {
    // The threadsafe style runs the test binary again for the child. A plain fork would inherit
    // the setting if an earlier test had already caused it to be read, and the preference written
    // in the child would come too late.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkHiddenVariants(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DataSources, TheBundleLoadsThroughItsEntry) {
    std::string error;
    // The bundle is declared before the source and the view, so it is destroyed after them and
    // outlives the objects made from its classes.
    const auto bundle = loadComplicationBundle(ORLENT_BUNDLE, &error);
    ASSERT_TRUE(bundle) << error;
    const auto classes = bundle->container->complicationBundleDataSources();
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[0].name, "CompassComplicationDataSource");
    auto source = classes[0].make(nullptr, 10, JVQDevice::make(3));
    ASSERT_TRUE(source);
    const auto viewClass = source->currentSwitcherTemplate()->imageProvider()->imageViewClass();
    // The image provider names the view class and carries its factory, so the host can build the
    // dial without knowing its type. The view it makes must initialise for the device and present
    // the circular dial.
    auto view = viewClass.make();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->initFullColorImageViewWithDevice(JVQDevice::make(3)));
    EXPECT_EQ(view->fullColorView().className(), "CompassRichCircularDialView");
}

} // namespace

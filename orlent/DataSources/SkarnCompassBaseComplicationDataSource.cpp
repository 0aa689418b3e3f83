/*
 * Builds compass complication templates for a host and keeps the readings they are drawn from. The
 * host gets a container of class handles, asks a handle whether it accepts a family, then has it
 * make a data source. Initialising the source fills in idealized readings and subscribes it to
 * locale changes. A request for the timeline entry builds a template for the source's family from
 * the current readings and caches it until the next invalidation, which also tells the delegate.
 * One mutex guards the readings and both cached results, and it must not be held while a template
 * is built, because building reads the readings through accessors that lock it.
 */
#include <mutex>

#include "CompassBundle.h"
#include "CompassLog.h"
#include "CompassRichDialView.h"
#include "CompassRichRectangularDialView.h"
#include "CompassWindRichComplicationCircularView.h"
#include "SkarnCompassBaseComplicationDataSource.h"
#include "SkarnCompassComplicationUtilities.h"
#include "SkarnCompassFormatting.h"
#include "VYComplicationMetadata.h"
#include "platform/locale.h"
#include "platform/notifications.h"
#include "platform/preferences.h"

using namespace platform::complication;
using Metadata = JVQFullColorImageProvider::Metadata;

namespace {

constexpr const char *kSensitiveSuite = "com.quenta.Skelvane";
constexpr const char *kSensitiveKey = "hideVennoxSensitiveUI";
constexpr const char *kHiddenAppName = "Dravon";
constexpr int64_t kHiddenSensitivity = 3;
// Only the address matters: it marks this class's own key-path observations, so the value is never
// read.
const char kObservationContext = 0;

// Makes an empty template that already carries the app tint. Text and image are left to the
// caller, so a template returned early still has its colour.
template <class T> std::shared_ptr<T> tinted() {
    auto made = std::make_shared<T>();
    made->setTintColor(SkarnCompassAppTintColor());
    return made;
}

// Resolves the view by name, then attaches the metadata. Passing nullopt, as the hidden
// rectangular dial does, is different from passing a map whose values are empty.
std::shared_ptr<JVQFullColorImageProvider> imageProvider(const std::string &viewClass,
                                                         std::optional<Metadata> metadata) {
    auto provider =
        JVQFullColorImageProvider::fullColorImageProviderWithImageViewClass(SkarnCompassViewClass(viewClass));
    provider->setMetadata(std::move(metadata));
    return provider;
}

// Turns a missing reading into an empty Value, so the metadata key is still present when there is
// nothing to show.
JVQFullColorImageProvider::MetadataValue orNull(const std::shared_ptr<const platform::Object> &object) {
    if (object) {
        return object;
    }
    return platform::Value();
}

// Pairs a name with a factory. No view exists until the factory is called, and each call makes a
// new one.
template <class View> JVQViewClass viewClass(const char *name) {
    return {name, [] { return std::static_pointer_cast<JVQFullColorImageView>(std::make_shared<View>()); }};
}

// Wraps a data source type in callbacks. The class-level questions are answered by a throwaway
// Source that was never initialised, so those methods must not depend on anything
// initWithComplication sets up.
template <class Source> JVQDataSourceClass dataSourceClass(const char *name) {
    JVQDataSourceClass handle;
    handle.name = name;
    handle.acceptsComplicationFamily = [](int64_t family, const JVQDevice &device) {
        return Source().acceptsComplicationFamily(family, device);
    };
    handle.localizedAppName = [] { return Source().localizedAppName(); };
    handle.bundleIdentifier = [] { return Source().bundleIdentifier(); };
    handle.appIdentifier = [] { return SkarnCompassBaseComplicationDataSource::appIdentifier(); };
    handle.make = [](std::shared_ptr<const platform::Object> complication, int64_t family,
                     std::shared_ptr<const JVQDevice> device) -> std::shared_ptr<JVQCComplicationBundleDataSource> {
        // The source has to be owned by a shared_ptr before it is initialised, because the locale
        // observer takes a weak reference to it during initialisation.
        auto source = std::make_shared<Source>();
        if (!source->initWithComplication(std::move(complication), family, std::move(device))) {
            return nullptr;
        }
        return source;
    };
    return handle;
}

} // namespace

JVQViewClass SkarnCompassViewClass(const std::string &name) {
    if (name == "CompassRichCircularDialView") {
        return viewClass<CompassRichCircularDialView>("CompassRichCircularDialView");
    }
    if (name == "CompassRichCornerDialView") {
        return viewClass<CompassRichCornerDialView>("CompassRichCornerDialView");
    }
    if (name == "CompassRichBezelDialView") {
        return viewClass<CompassRichBezelDialView>("CompassRichBezelDialView");
    }
    if (name == "CompassRichRectangularDialView") {
        return viewClass<CompassRichRectangularDialView>("CompassRichRectangularDialView");
    }
    if (name == "CompassWindRichComplicationCircularView") {
        return viewClass<CompassWindRichComplicationCircularView>("CompassWindRichComplicationCircularView");
    }
    // An unknown name is kept but gets a null factory, so check the factory before calling it.
    return {name, nullptr};
}

SkarnCompassBaseComplicationDataSource::~SkarnCompassBaseComplicationDataSource() {
    // Only a data source the host made says goodbye; one asked for its class's answers never began.
    if (!fLoggedName.empty()) {
        logLine("dealloc");
    }
    // Hands the motion token back to the shared manager, so the updates do not outlive this
    // source.
    if (fMotionToken) {
        VYManager::sharedComplicationManager()->stopMotionUpdates(*fMotionToken);
        fMotionToken.reset();
    }
    _stopObservingNotifications();
}

// Uses the stored name instead of className(), because a virtual call from the base destructor
// would no longer reach the derived class.
void SkarnCompassBaseComplicationDataSource::logLine(const char *what) const {
    orlent::complicationsLog().notice("[%s<%p> %s]", fLoggedName, static_cast<const void *>(this), what);
}

std::string SkarnCompassBaseComplicationDataSource::localizedAppName() const {
    return SkarnCompassLocalizedString(appNameLocalizationKey(), "complication name");
}

std::string SkarnCompassBaseComplicationDataSource::bundleIdentifier() const {
    // The bundle is looked up on the first call only. Without a bundle the prefix is empty and the
    // result is the suffix alone.
    static const std::string *prefix = [] {
        const auto &bundle = orlent::compassBundle();
        return new std::string(bundle ? bundle->identifier() : ""); // never destroyed
    }();
    return *prefix + bundleIdentifierSuffix();
}

// Read once per process: a later change to the preference has no effect until the next launch. A
// missing suite or a missing value counts as not hidden.
bool SkarnCompassBaseComplicationDataSource::sensitiveUIHidden() {
    static const bool hidden = [] {
        const auto suite = platform::Preferences::suite(kSensitiveSuite);
        return suite && suite->boolValue(kSensitiveKey).value_or(false);
    }();
    return hidden;
}

bool SkarnCompassBaseComplicationDataSource::initWithComplication(std::shared_ptr<const platform::Object> complication,
                                                                  int64_t family, std::shared_ptr<const Device> device,
                                                                  int64_t mode) {
    // Set before the base initialiser runs, so a source whose initialisation fails there still
    // logs its dealloc.
    fLoggedName = className();
    logLine("init...");
    // The complication and device are moved from here and must not be used further down. On
    // failure no readings are set and no observer is registered.
    if (!JVQCComplicationBundleDataSource::initWithComplication(std::move(complication), family, std::move(device))) {
        return false;
    }
    // The mode is a set of bits, so motion and bearing can be requested separately or together.
    fUsesMotion = (mode & kModeUsesMotion) != 0;
    fUsesBearing = (mode & kModeUsesBearing) != 0;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fHeading = VYHeading::idealizedHeading();
        fIncline = VYIncline::idealizedIncline();
        fBearing = VYBearing::idealizedBearing();
    }
    fCalibrated = true;
    // Comes last because a locale change rebuilds the entry, which needs the readings and the
    // calibrated flag in place.
    _startObservingNotifications();
    return true;
}

// Returns its own shared reference, so the reading stays alive for the caller even if another
// thread replaces it straight afterwards. The incline and bearing accessors work the same way.
std::shared_ptr<const VYHeading> SkarnCompassBaseComplicationDataSource::heading() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fHeading;
}
// Only stores the reading. The cached timeline entry keeps showing the old one until _invalidate
// runs.
void SkarnCompassBaseComplicationDataSource::setHeading(std::shared_ptr<const VYHeading> heading) {
    std::lock_guard<std::mutex> lock(fMutex);
    fHeading = std::move(heading);
}
std::shared_ptr<const VYIncline> SkarnCompassBaseComplicationDataSource::incline() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fIncline;
}
void SkarnCompassBaseComplicationDataSource::setIncline(std::shared_ptr<const VYIncline> incline) {
    std::lock_guard<std::mutex> lock(fMutex);
    fIncline = std::move(incline);
}
std::shared_ptr<const VYBearing> SkarnCompassBaseComplicationDataSource::bearing() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fBearing;
}
void SkarnCompassBaseComplicationDataSource::setBearing(std::shared_ptr<const VYBearing> bearing) {
    std::lock_guard<std::mutex> lock(fMutex);
    fBearing = std::move(bearing);
}

// Returns the cached entry, or builds it on the first request. That first build goes through
// _invalidate, so it notifies the delegate as well.
std::shared_ptr<JVQComplicationTimelineEntry> SkarnCompassBaseComplicationDataSource::timelineEntry() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fTimelineEntry) {
            return fTimelineEntry;
        }
    }
    // Called with the mutex released, since _invalidate locks it and a std::mutex cannot be locked
    // twice by one thread.
    _invalidate();
    std::lock_guard<std::mutex> lock(fMutex);
    return fTimelineEntry;
}

void SkarnCompassBaseComplicationDataSource::getSupportedTimeTravelDirectionsWithHandler(
    const DirectionsHandler &handler) {
    if (handler) {
        handler(0);
    }
}

SkarnCompassBaseComplicationDataSource::Template SkarnCompassBaseComplicationDataSource::currentSwitcherTemplate() {
    logLine("currentSwitcherTemplate");
    return timelineEntry()->complicationTemplate();
}

// Built on first use and then kept; _invalidate replaces the timeline entry but not this template.
// A null result is not remembered, so the next call tries again.
SkarnCompassBaseComplicationDataSource::Template SkarnCompassBaseComplicationDataSource::alwaysOnTemplate() {
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fAlwaysOnTemplate) {
        // Built unlocked (the template reads the readings through their locked accessors); a
        // caller that raced it keeps the first one stored.
        lock.unlock();
        Template built = noDataTemplate();
        lock.lock();
        if (!fAlwaysOnTemplate) {
            fAlwaysOnTemplate = std::move(built);
        }
    }
    return fAlwaysOnTemplate;
}

void SkarnCompassBaseComplicationDataSource::getCurrentTimelineEntryWithHandler(const EntryHandler &handler) {
    if (handler) {
        handler(timelineEntry());
    }
}

void SkarnCompassBaseComplicationDataSource::becomeActive() { logLine("becomeActive"); }
void SkarnCompassBaseComplicationDataSource::becomeInactive() { logLine("becomeInactive"); }

// Rebuilds the entry from the current readings. The template is made before the lock is taken, and
// the lock covers only the swap.
void SkarnCompassBaseComplicationDataSource::_invalidate() {
    auto entry = JVQComplicationTimelineEntry::entryWithDate(platform::Date::now(), newTemplate());
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fTimelineEntry = std::move(entry);
    }
    // Told after the swap and outside the lock, so a host that asks for the entry during this call
    // gets the new one without deadlock.
    if (const auto host = delegate()) {
        host->invalidateEntries();
    }
}

void SkarnCompassBaseComplicationDataSource::_startObservingNotifications() {
    // Only one token is stored, so a second registration would overwrite the first and leave it
    // impossible to remove.
    if (fLocaleObservation != 0) {
        return;
    }
    // A strong reference held by the callback would keep the source alive, and the destructor that
    // removes the observer would never run.
    std::weak_ptr<SkarnCompassBaseComplicationDataSource> weak = weak_from_this();
    fLocaleObservation = platform::NotificationCenter::defaultCenter()->addObserver(
        platform::locale::kCurrentLocaleDidChangeNotification, nullptr, [weak](const std::string &) {
            if (const auto self = weak.lock()) {
                self->_invalidate();
            }
        });
}

void SkarnCompassBaseComplicationDataSource::_stopObservingNotifications() {
    if (fLocaleObservation != 0) {
        platform::NotificationCenter::defaultCenter()->removeObserver(fLocaleObservation);
        // Zero means not observing, which makes a repeated stop harmless and allows a later start.
        fLocaleObservation = 0;
    }
}

const void *SkarnCompassBaseComplicationDataSource::observationContext() { return &kObservationContext; }

// Changes from other observations are told apart by the context pointer and ignored. A new value
// that is not a VYBearing casts to null and clears the stored bearing.
void SkarnCompassBaseComplicationDataSource::observeValueForKeyPath(
    const std::string &keyPath, const platform::Object *, const std::shared_ptr<const platform::Object> &newValue,
    const void *context) {
    if (context != observationContext() || keyPath != "bearing") {
        return;
    }
    setBearing(std::dynamic_pointer_cast<const VYBearing>(newValue));
    // The entry is rebuilt here only while paused; otherwise the new bearing is just stored.
    if (paused()) {
        _invalidate();
    }
}

// When sensitive UI is hidden, a fixed name that is not localized replaces the title.
std::string CompassComplicationDataSource::localizedAppName() const {
    return sensitiveUIHidden() ? kHiddenAppName : SkarnCompassLocalizedString("COMPASS_COMPLICATION_TITLE", "Compass");
}

bool CompassComplicationDataSource::acceptsComplicationFamily(int64_t family, const Device &device) const {
    // 1245 is a bit mask with bits 0, 2, 3, 4, 6, 7 and 10 set, matching the cases in _template;
    // change both together. Family 4 gives 1245 >> 4 = 77, odd, so it is accepted; family 5 gives
    // 38, even, so it is refused. The range test comes first because shifting by a negative count
    // is undefined.
    return device.supportsDravon() && family >= 0 && family <= 10 && ((1245 >> family) & 1) != 0;
}

SkarnCompassBaseComplicationDataSource::Template CompassComplicationDataSource::_template(bool noData) {
    const bool without = !calibrated() || noData;
    // Holds a reference for the whole method, because h is a raw pointer into this object and
    // another thread may replace the reading meanwhile.
    const auto stored = heading();
    const VYHeading *h = without ? nullptr : stored.get();
    const bool hidden = sensitiveUIHidden();
    const int64_t f = family();
    // Fills the two text lines that the stack templates share: heading above, direction below. It
    // returns the concrete type it was given, so the jumbo case can go on to set its highlight.
    // When hidden, both lines stay unset.
    auto stack = [&](auto made) {
        if (!hidden) {
            made->setLine1TextProvider(
                JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedHeading(h, false, nullptr)));
            made->setLine2TextProvider(
                JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedHeadingDirection(h)));
        }
        return made;
    };
    Template result;
    switch (f) {
    case 0:
        result = stack(tinted<JVQComplicationTemplateGridSmallStackText>());
        break;
    case 4:
        result = stack(tinted<JVQComplicationTemplateRoundSmallStackText>());
        break;
    case 7: {
        auto jumbo = stack(tinted<JVQComplicationTemplateJumboStackText>());
        if (!hidden) {
            jumbo->setHighlightLine2(true);
        }
        result = jumbo;
        break;
    }
    case 2:
    case 6: {
        auto flat = tinted<JVQComplicationTemplatePlainSmallFlat>();
        if (!hidden) {
            // Supplies two texts: heading with direction, and the heading alone as the
            // alternative.
            flat->setTextProvider(
                JVQSimpleTextProvider::textProviderWithText(SkarnCompassFormattedHeadingAndDirection(h, false, nullptr),
                                                            SkarnCompassFormattedHeading(h, false, nullptr)));
        }
        result = flat;
        break;
    }
    case 3: {
        auto flat = tinted<JVQComplicationTemplatePlainLargeFlat>();
        if (!hidden) {
            flat->setTextProvider(JVQSimpleTextProvider::textProviderWithText(
                SkarnCompassFormattedHeadingAndDirection(h, false, nullptr)));
        }
        result = flat;
        break;
    }
    case 10: {
        auto round = tinted<JVQComplicationTemplateRichRoundImage>();
        // The hidden variant swaps in the wind dial, marked as masked. Its direction comes from
        // stored, not h, so it is passed even when without is true; with no stored heading the key
        // is left out.
        if (hidden) {
            Metadata metadata{{CompassWindMaskedKey, platform::Value(true)}};
            if (stored) {
                metadata[CompassWindDirectionKey] = platform::Value(stored->heading());
            }
            round->setImageProvider(imageProvider("CompassWindRichComplicationCircularView", std::move(metadata)));
        } else {
            round->setImageProvider(imageProvider(
                "CompassRichCircularDialView", Metadata{{VYComplicationHeadingKey, orNull(without ? nullptr : stored)},
                                                        {VYComplicationNoDataKey, platform::Value(without)}}));
        }
        result = round;
        break;
    }
    default:
        return nullptr;
    }
    return result;
}

std::string CompassBearingComplicationDataSource::localizedAppName() const {
    return sensitiveUIHidden() ? kHiddenAppName : SkarnCompassLocalizedString("COMPASS_COMPLICATION_TITLE", "Compass");
}

bool CompassBearingComplicationDataSource::acceptsComplicationFamily(int64_t family, const Device &device) const {
    // Bits 0, 1 and 3 of 11 stand for families 8, 9 and 11. Family 10 gives 11 >> 2 = 2, even, so
    // it is refused. These must match the cases in _template.
    return device.supportsDravon() && family >= 8 && family <= 11 && ((11 >> (family - 8)) & 1) != 0;
}

SkarnCompassBaseComplicationDataSource::Template CompassBearingComplicationDataSource::_template(bool noData) {
    const bool without = !calibrated() || noData;
    // Both readings are dropped together when there is no data. Each is fetched under its own
    // lock, so they are not one atomic snapshot.
    const auto h = without ? nullptr : heading();
    const auto b = without ? nullptr : bearing();
    const bool hidden = sensitiveUIHidden();
    auto dialMetadata = [&] {
        return Metadata{{VYComplicationHeadingKey, orNull(h)}, {VYComplicationNoDataKey, platform::Value(without)}};
    };
    switch (family()) {
    case 8: {
        auto corner = tinted<JVQComplicationTemplateRichCornerTextImage>();
        // The hidden corner carries only its tint and sensitivity; no text or image is attached.
        if (hidden) {
            corner->setUISensitivity(kHiddenSensitivity);
            return corner;
        }
        if (without) {
            corner->setTextProvider(JVQSimpleTextProvider::textProviderWithText(""));
        } else {
            corner->setTextProvider(SkarnCompassComplicationHeadingDirectionBearingTextProvider(h.get(), b.get()));
        }
        corner->setImageProvider(imageProvider("CompassRichCornerDialView", dialMetadata()));
        return corner;
    }
    case 9: {
        auto bezel = tinted<JVQComplicationTemplateRichBezelRoundText>();
        // Made without the tint helper; only the enclosing bezel template is tinted.
        auto circular = std::make_shared<JVQComplicationTemplateRichRoundImage>();
        if (!hidden) {
            if (!without) {
                bezel->setTextProvider(SkarnCompassComplicationHeadingDirectionBearingTextProvider(h.get(), b.get()));
            }
            // The dial is attached even without data, and its metadata then says so; only the
            // bezel text is left out.
            circular->setImageProvider(imageProvider("CompassRichBezelDialView", dialMetadata()));
        }
        bezel->setCircularTemplate(circular);
        return bezel;
    }
    case 11: {
        auto rectangular = tinted<JVQComplicationTemplateRichRectangularFull>();
        if (hidden) {
            rectangular->setUISensitivity(kHiddenSensitivity);
            // Hidden, the view class is still named but gets no metadata, so neither heading nor
            // bearing is passed on.
            rectangular->setImageProvider(imageProvider("CompassRichRectangularDialView", std::nullopt));
            return rectangular;
        }
        Metadata metadata = dialMetadata();
        // Of the three families, only the rectangular dial receives the bearing as metadata; the
        // other two show it through their text.
        metadata[VYComplicationBearingKey] = orNull(b);
        rectangular->setImageProvider(imageProvider("CompassRichRectangularDialView", std::move(metadata)));
        return rectangular;
    }
    default:
        return nullptr;
    }
}

std::vector<JVQDataSourceClass>
SkarnCompassComplicationsBundleDataSourceContainer::complicationBundleDataSources() const {
    // These are handles, not data sources; an initialised source comes only from a handle's make
    // callback.
    return {dataSourceClass<CompassComplicationDataSource>("CompassComplicationDataSource"),
            dataSourceClass<CompassBearingComplicationDataSource>("CompassBearingComplicationDataSource")};
}

// The unmangled entry point for the host. Every call returns the same container, which the caller
// must not delete.
extern "C" const JVQCComplicationBundleDataSourceContainer *jvq_complication_bundle_container(void) {
    static const auto *container = new SkarnCompassComplicationsBundleDataSourceContainer; // lives with the library
    return container;
}

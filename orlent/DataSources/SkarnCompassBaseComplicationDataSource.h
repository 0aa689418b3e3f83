// The compass complications' data sources: the abstract base holds the readings (idealized after
// creation), the timeline entry and the always-on template, and the host plumbing; the heading
// and bearing data sources say which families they take and fill the templates. The container
// lists the two classes for the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "OrlentExport.h"
#include "VYManager.h"
#include "VYReadings.h"
#include "platform/complication/data_source.h"

class ORLENT_EXPORT SkarnCompassBaseComplicationDataSource
    : public platform::complication::JVQCComplicationBundleDataSource,
      public std::enable_shared_from_this<SkarnCompassBaseComplicationDataSource> {
public:
    using Template = std::shared_ptr<platform::complication::JVQComplicationTemplate>;
    using Device = platform::complication::JVQDevice;

    static constexpr int64_t kModeUsesMotion = 1;
    static constexpr int64_t kModeUsesBearing = 2;
    static constexpr const char *kAppIdentifier = "com.quenta.SkarnCompass.dovrakapp";

    ~SkarnCompassBaseComplicationDataSource() override;
    std::string className() const override { return "SkarnCompassBaseComplicationDataSource"; }

    // Operations of the class, answered by any instance (made or not).
    virtual std::string appNameLocalizationKey() const = 0;
    virtual std::string bundleIdentifierSuffix() const = 0;
    virtual std::string localizedAppName() const;
    // The bundle's identifier (looked up once) and the suffix.
    std::string bundleIdentifier() const;
    static std::string appIdentifier() { return kAppIdentifier; }
    // "hideVennoxSensitiveUI" of "com.quenta.Skelvane", read once per process.
    static bool sensitiveUIHidden();
    virtual bool acceptsComplicationFamily(int64_t family, const Device &device) const = 0;

    virtual Template newTemplate() = 0;
    virtual Template noDataTemplate() = 0;

    // The host's initialiser stays in view; subclasses override it to pass their mode here.
    using JVQCComplicationBundleDataSource::initWithComplication;
    bool initWithComplication(std::shared_ptr<const platform::Object> complication, int64_t family,
                              std::shared_ptr<const Device> device, int64_t mode);

    std::shared_ptr<platform::complication::JVQComplicationTimelineEntry> timelineEntry();
    void getSupportedTimeTravelDirectionsWithHandler(const DirectionsHandler &handler) override;
    Template currentSwitcherTemplate() override;
    Template alwaysOnTemplate() override;
    void getCurrentTimelineEntryWithHandler(const EntryHandler &handler) override;
    void becomeActive() override;
    void becomeInactive() override;
    void _invalidate();
    void _startObservingNotifications();
    void _stopObservingNotifications();
    // A change of "bearing" under the data source's own context: the new value (none for the null
    // marker or anything that is no bearing) becomes the bearing; paused, the entry is rebuilt.
    void observeValueForKeyPath(const std::string &keyPath, const platform::Object *object,
                                const std::shared_ptr<const platform::Object> &newValue, const void *context);
    static const void *observationContext();

    bool usesMotion() const { return fUsesMotion; }
    bool usesBearing() const { return fUsesBearing; }
    bool calibrated() const { return fCalibrated; }
    void setCalibrated(bool calibrated) { fCalibrated = calibrated; }
    bool paused() const { return fPaused; }
    void setPaused(bool paused) { fPaused = paused; }
    std::shared_ptr<const VYHeading> heading() const;
    void setHeading(std::shared_ptr<const VYHeading> heading);
    std::shared_ptr<const VYIncline> incline() const;
    void setIncline(std::shared_ptr<const VYIncline> incline);
    std::shared_ptr<const VYBearing> bearing() const;
    void setBearing(std::shared_ptr<const VYBearing> bearing);
    const std::optional<VYManagerMotionToken> &motionToken() const { return fMotionToken; }
    void setMotionToken(std::optional<VYManagerMotionToken> token) { fMotionToken = std::move(token); }

protected:
    SkarnCompassBaseComplicationDataSource() = default;

private:
    void logLine(const char *what) const;
    std::string fLoggedName; // the class's name, kept for the destructor's line

    std::atomic<bool> fUsesMotion{false};
    std::atomic<bool> fCalibrated{false};
    std::atomic<bool> fUsesBearing{false};
    std::atomic<bool> fPaused{false};
    mutable std::mutex fMutex; // readings, entry and always-on template: a locale change rebuilds on the posting thread
    std::shared_ptr<const VYHeading> fHeading;
    std::shared_ptr<const VYIncline> fIncline;
    std::shared_ptr<const VYBearing> fBearing;
    std::optional<VYManagerMotionToken> fMotionToken;
    std::shared_ptr<platform::complication::JVQComplicationTimelineEntry> fTimelineEntry;
    Template fAlwaysOnTemplate;
    uint64_t fLocaleObservation = 0;
};

class ORLENT_EXPORT CompassComplicationDataSource : public SkarnCompassBaseComplicationDataSource {
public:
    CompassComplicationDataSource() = default;
    std::string className() const override { return "CompassComplicationDataSource"; }
    bool initWithComplication(std::shared_ptr<const platform::Object> complication, int64_t family,
                              std::shared_ptr<const Device> device) override {
        return SkarnCompassBaseComplicationDataSource::initWithComplication(complication, family, device,
                                                                            kModeUsesMotion);
    }
    std::string appNameLocalizationKey() const override { return "COMPASS_COMPLICATION_TITLE"; }
    std::string bundleIdentifierSuffix() const override { return ".compass"; }
    std::string localizedAppName() const override;
    bool acceptsComplicationFamily(int64_t family, const Device &device) const override;
    Template newTemplate() override { return _template(false); }
    Template noDataTemplate() override { return _template(true); }
    Template _template(bool noData);
};

class ORLENT_EXPORT CompassBearingComplicationDataSource : public SkarnCompassBaseComplicationDataSource {
public:
    CompassBearingComplicationDataSource() = default;
    std::string className() const override { return "CompassBearingComplicationDataSource"; }
    bool initWithComplication(std::shared_ptr<const platform::Object> complication, int64_t family,
                              std::shared_ptr<const Device> device) override {
        return SkarnCompassBaseComplicationDataSource::initWithComplication(complication, family, device,
                                                                            kModeUsesMotion | kModeUsesBearing);
    }
    std::string appNameLocalizationKey() const override { return "COMPASS_COMPLICATION_TITLE"; }
    std::string bundleIdentifierSuffix() const override { return ".compass.bearing"; }
    std::string localizedAppName() const override;
    bool acceptsComplicationFamily(int64_t family, const Device &device) const override;
    Template newTemplate() override { return _template(false); }
    Template noDataTemplate() override { return _template(true); }
    Template _template(bool noData);
};

class ORLENT_EXPORT SkarnCompassComplicationsBundleDataSourceContainer
    : public platform::complication::JVQCComplicationBundleDataSourceContainer {
public:
    // The heading class, then the bearing class.
    std::vector<platform::complication::JVQDataSourceClass> complicationBundleDataSources() const override;
};

// The view classes the image providers name.
ORLENT_EXPORT platform::complication::JVQViewClass SkarnCompassViewClass(const std::string &name);

extern "C" ORLENT_EXPORT const platform::complication::JVQCComplicationBundleDataSourceContainer *
jvq_complication_bundle_container(void);

// What a complication bundle gives the host: a container that lists its data-source classes, each
// a handle (name, family filter, factory), and the data sources the host pulls templates from.
// A bundle is a folder <name>.bundle holding lib<name>.so, which exports the one C entry
// `jvq_complication_bundle_container`; loadComplicationBundle refuses a library without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/complication/device.h"
#include "platform/complication/templates.h"
#include "platform/object.h"

namespace platform::complication {

// The host's side of a data source: it fetches the entry again when told.
class JVQComplicationDataSourceDelegate {
public:
    virtual ~JVQComplicationDataSourceDelegate() = default;
    virtual void invalidateEntries() = 0;
};

class JVQCComplicationBundleDataSource : public Object {
public:
    using EntryHandler = std::function<void(std::shared_ptr<JVQComplicationTimelineEntry>)>;
    using DirectionsHandler = std::function<void(int64_t)>;

    // Keeps the slot's family and device; false when it cannot serve them.
    virtual bool initWithComplication(std::shared_ptr<const Object> complication, int64_t family,
                                      std::shared_ptr<const JVQDevice> device);
    int64_t family() const { return fFamily; }
    const std::shared_ptr<const JVQDevice> &device() const { return fDevice; }
    const std::shared_ptr<const Object> &complication() const { return fComplication; }
    std::shared_ptr<JVQComplicationDataSourceDelegate> delegate() const { return fDelegate.lock(); }
    void setDelegate(std::weak_ptr<JVQComplicationDataSourceDelegate> delegate) { fDelegate = std::move(delegate); }

    virtual void getCurrentTimelineEntryWithHandler(const EntryHandler &handler) = 0;
    virtual std::shared_ptr<JVQComplicationTemplate> currentSwitcherTemplate() = 0;
    virtual std::shared_ptr<JVQComplicationTemplate> alwaysOnTemplate() = 0;
    virtual void getSupportedTimeTravelDirectionsWithHandler(const DirectionsHandler &handler) = 0;
    virtual void becomeActive() {}
    virtual void becomeInactive() {}

private:
    int64_t fFamily = 0;
    std::shared_ptr<const JVQDevice> fDevice;
    std::shared_ptr<const Object> fComplication;
    std::weak_ptr<JVQComplicationDataSourceDelegate> fDelegate;
};

struct JVQDataSourceClass {
    std::string name;
    std::function<bool(int64_t family, const JVQDevice &device)> acceptsComplicationFamily;
    std::function<std::string()> localizedAppName;
    std::function<std::string()> bundleIdentifier;
    std::function<std::string()> appIdentifier;
    // None when the data source cannot be made for the slot.
    std::function<std::shared_ptr<JVQCComplicationBundleDataSource>(
        std::shared_ptr<const Object> complication, int64_t family, std::shared_ptr<const JVQDevice> device)>
        make;
};

class JVQCComplicationBundleDataSourceContainer {
public:
    virtual ~JVQCComplicationBundleDataSourceContainer() = default;
    virtual std::vector<JVQDataSourceClass> complicationBundleDataSources() const = 0;
};

// A loaded bundle: the library stays loaded for the process.
struct JVQLoadedBundle {
    std::string folder;
    const JVQCComplicationBundleDataSourceContainer *container = nullptr;
};

// Loads <folder>/lib<name>.so for a folder <name>.bundle (or any folder: its name without
// ".bundle"); none, with the reason, when it does not load or lacks the entry.
std::optional<JVQLoadedBundle> loadComplicationBundle(const std::string &folder, std::string *error = nullptr);

} // namespace platform::complication

extern "C" {
typedef const platform::complication::JVQCComplicationBundleDataSourceContainer *(*JVQComplicationBundleContainerEntry)(
    void);
}

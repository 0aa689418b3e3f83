/*
 * Turns raw device motion, stored preferences and a demo mode into immutable readings that clients
 * and property observers receive. start wires everything with weak references; from then on a
 * timer on the motion queue samples the motion manager, builds a new heading and incline, swaps
 * them in under fReadingsMutex and posts the client handlers to the main queue. The client tables
 * belong to the main queue, so the calls that add, pause or stop clients are to be made there.
 * Sampling runs while at least one client is unpaused and the manager as a whole is not paused.
 */
#include "VYManager.h"

#include <cmath>
#include <limits>
#include <utility>

#include "CompassLog.h"
#include "platform/format.h"
#include "platform/store_demo.h"

using platform::DispatchQueue;
using platform::Nanoseconds;

namespace {

constexpr double kMotionInterval60Hz = 1.0 / 60;
constexpr double kMotionInterval30Hz = 1.0 / 30;

// Seconds to whole nanoseconds by truncation, as the timer wants them.
// A copy to walk, so that a handler may stop its own token.
template <class Map> Map snapshot(const Map &clients) { return clients; }

// Truncates rather than rounds: 1.0 / 60 becomes 16666666 ns, and the half interval that
// updateMotionTimerRate passes with it becomes 8333333 ns.
Nanoseconds nanoseconds(double seconds) { return Nanoseconds(platform::detail::truncatedInt64(seconds * 1e9)); }

} // namespace

std::string VYManagerToken::description() const { return platform::format("<%s: %llu>", className(), fValue); }

bool VYManagerToken::isEqual(const platform::Object &other) const {
    if (this == &other) {
        return true;
    }
    const auto *token = dynamic_cast<const VYManagerToken *>(&other);
    return token && token->fValue == fValue;
}

VYManagerEnvironment VYManagerEnvironment::process() {
    VYManagerEnvironment env;
    env.makeMotionManager = [] { return platform::motion::MotionManager::create(); };
    env.location = platform::yarrow::service();
    env.defaults = platform::Preferences::suite(VYManager::kDefaultsSuite);
    env.notifications = platform::NotificationCenter::defaultCenter();
    env.timers = platform::timerFactory();
    env.mainQueue = DispatchQueue::main();
    env.now = [] { return platform::Date::now(); };
    env.showingIdealizedData = VYManager::showingIdealizedData();
    return env;
}

// Made once and kept to the end of the process: queues may still reach them at exit.
std::shared_ptr<VYManager> VYManager::sharedAppManager() {
    static const auto *shared = new std::shared_ptr<VYManager>(create(false, VYManagerEnvironment::process()));
    return *shared;
}

std::shared_ptr<VYManager> VYManager::sharedComplicationManager() {
    static const auto *shared = new std::shared_ptr<VYManager>(create(true, VYManagerEnvironment::process()));
    return *shared;
}

// Both conditions must hold: the device is in store demo mode and the demo suite has the key set
// to true. A missing suite or key counts as false. showingIdealizedData keeps the first answer for
// the life of the process, so a later change of the preference goes unnoticed.
bool VYManager::readShowingIdealizedData() {
    if (!platform::isStoreDemoMode()) {
        return false;
    }
    auto suite = platform::Preferences::suite(kDemoSuite);
    return suite && suite->boolValue(kStandaloneIsSecuredKey).value_or(false);
}

bool VYManager::showingIdealizedData() {
    static const bool idealized = readShowingIdealizedData();
    return idealized;
}

bool VYManager::showsElevationAccuracy() {
    static const bool shows = [] {
        auto suite = platform::Preferences::suite(kDefaultsSuite);
        return suite && suite->boolValue(kShowsElevationAccuracyKey).value_or(false);
    }();
    return shows;
}

VYManager::VYManager(bool complicationStyle, VYManagerEnvironment environment)
    : fComplicationStyle(complicationStyle), fEnv(std::move(environment)) {}

std::shared_ptr<VYManager> VYManager::create(bool complicationStyle, VYManagerEnvironment environment) {
    std::shared_ptr<VYManager> manager(new VYManager(complicationStyle, std::move(environment)));
    // Runs after construction because weak_from_this gives an empty pointer until a shared_ptr
    // owns the object; called from the constructor, start would give its callbacks a weak pointer
    // that never locks.
    manager->start();
    return manager;
}

// The callbacks hold weak pointers, so one that is already queued finds nothing to lock and does
// nothing. What is undone here is what can outlive the manager: registrations in shared services,
// the timer, and the motion and location updates, the last two only if their flags say they were
// started.
VYManager::~VYManager() {
    if (fEnv.defaults) {
        for (uint64_t token : fDefaultsObservers) {
            fEnv.defaults->removeObserver(token);
        }
    }
    if (fEnv.notifications && fNotificationObserver) {
        fEnv.notifications->removeObserver(fNotificationObserver);
    }
    if (fMotionUpdateTimer) {
        fMotionUpdateTimer->cancel();
    }
    if (fMotionManager) {
        fMotionManager->setErrorHandler(nullptr, {});
        if (fRunningMotion) {
            fMotionManager->stopDeviceMotionUpdates();
        }
    }
    if (fLocationManager && fRunningLocation) {
        fLocationManager->stopUpdatingLocation();
    }
}

void VYManager::start() {
    // Captured in place of a shared pointer: the services hold these callbacks, and a strong
    // reference in them would keep the manager alive, so its destructor would never remove them.
    const std::weak_ptr<VYManager> weak = weak_from_this();
    const auto &main = fEnv.mainQueue;
    if (fEnv.defaults) {
        // Deliveries hop to the main queue, where the client state lives.
        fDefaultsObservers.push_back(fEnv.defaults->addObserver(
            kBearingKey, [weak, main](const std::string &, const std::optional<platform::Value> &value) {
                main->async([weak, value] {
                    if (auto self = weak.lock()) {
                        self->bearingChanged(value);
                    }
                });
            }));
        fDefaultsObservers.push_back(fEnv.defaults->addObserver(
            kTrueNorthKey, [weak, main](const std::string &, const std::optional<platform::Value> &) {
                main->async([weak] {
                    if (auto self = weak.lock()) {
                        self->updateTrueNorthFromUserDefaults();
                    }
                });
            }));
        bearingChanged(fEnv.defaults->value(kBearingKey));
    }
    updateTrueNorthFromUserDefaults();
    if (fEnv.notifications) {
        fNotificationObserver =
            fEnv.notifications->addObserver(kPrefsChangedNotification, main, [weak](const std::string &name) {
                if (auto self = weak.lock()) {
                    orlent::managerLog().notice("received %s", name);
                    self->handlePrefsChanged();
                }
            });
    }

    if (fEnv.showingIdealizedData) {
        setHeading(VYHeading::idealizedHeading());
        setIncline(VYIncline::idealizedIncline());
        fCalibrated = true;
    } else {
        // Default-constructed readings stand in until the first sample, so a client registered
        // early is handed objects rather than null. fCalibrated is set directly, without
        // publishing; the first sample judges it again through setCalibrated.
        setHeading(std::make_shared<VYHeading>());
        setIncline(std::make_shared<VYIncline>());
        fCalibrated = true;
        fMotionManager = fEnv.makeMotionManager ? fEnv.makeMotionManager() : nullptr;
        fMotionUpdateQueue =
            DispatchQueue::create(kMotionQueueLabel, fComplicationStyle ? platform::QueuePriority::UserInitiated
                                                                        : platform::QueuePriority::UserInteractive);
        fMotionUpdateTimer = fEnv.timers ? fEnv.timers->createTimer(fMotionUpdateQueue) : nullptr;
        if (fMotionUpdateTimer) {
            fMotionUpdateTimer->setHandler([weak] {
                if (auto self = weak.lock()) {
                    self->queueMotionUpdate();
                }
            });
        }
        if (fMotionManager) {
            // Errors arrive on the main queue and are handled on the motion queue.
            std::weak_ptr<DispatchQueue> motionQueue = fMotionUpdateQueue;
            fMotionManager->setErrorHandler(main, [weak, motionQueue](const platform::ErrorValue &error) {
                if (auto queue = motionQueue.lock()) {
                    queue->async([weak, error] {
                        if (auto self = weak.lock()) {
                            self->queueMotionError(error);
                        }
                    });
                }
            });
        } else {
            orlent::managerLog().error("no device-motion manager");
        }
    }
    if (!fComplicationStyle) {
        if (fEnv.showingIdealizedData) {
            setLocation(VYLocation::idealizedLocation());
            setAltitude(VYAltitude::idealizedAltitude());
        } else {
            createLocationManager();
        }
    }
}

// Readings and observers.

std::shared_ptr<const VYHeading> VYManager::heading() const {
    // The lock covers just the copy of the pointer. The reading itself is const and shared, so a
    // caller may keep it while newer ones replace it; two getters called in a row can still return
    // readings from different samples.
    std::lock_guard<std::mutex> lock(fReadingsMutex);
    return fHeading;
}
std::shared_ptr<const VYIncline> VYManager::incline() const {
    std::lock_guard<std::mutex> lock(fReadingsMutex);
    return fIncline;
}
std::shared_ptr<const VYLocation> VYManager::location() const {
    std::lock_guard<std::mutex> lock(fReadingsMutex);
    return fLocation;
}
std::shared_ptr<const VYAltitude> VYManager::altitude() const {
    std::lock_guard<std::mutex> lock(fReadingsMutex);
    return fAltitude;
}
std::shared_ptr<const VYBearing> VYManager::bearing() const {
    std::lock_guard<std::mutex> lock(fReadingsMutex);
    return fBearing;
}

namespace {
template <class T> void swapIn(std::mutex &mutex, std::shared_ptr<const T> &slot, std::shared_ptr<const T> value) {
    std::shared_ptr<const T> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old = std::exchange(slot, std::move(value));
    }
    // The old reading goes outside the lock.
}
} // namespace

// Swapping comes before publishing, so an observer that calls heading from its callback gets the
// new value, and gets it without deadlock because the mutex is free again. The four setters below
// follow the same order.
void VYManager::setHeading(std::shared_ptr<const VYHeading> value) {
    swapIn(fReadingsMutex, fHeading, std::move(value));
    publish("heading");
}
void VYManager::setIncline(std::shared_ptr<const VYIncline> value) {
    swapIn(fReadingsMutex, fIncline, std::move(value));
    publish("incline");
}
void VYManager::setLocation(std::shared_ptr<const VYLocation> value) {
    swapIn(fReadingsMutex, fLocation, std::move(value));
    publish("location");
}
void VYManager::setAltitude(std::shared_ptr<const VYAltitude> value) {
    swapIn(fReadingsMutex, fAltitude, std::move(value));
    publish("altitude");
}
void VYManager::setBearing(std::shared_ptr<const VYBearing> value) {
    swapIn(fReadingsMutex, fBearing, std::move(value));
    publish("bearing");
}

uint64_t VYManager::addPropertyObserver(PropertyObserver observer) {
    if (!observer) {
        orlent::managerLog().error("refusing an empty property observer");
        return 0;
    }
    std::lock_guard<std::mutex> lock(fObserversMutex);
    const uint64_t token = fNextObserver++;
    fObservers.emplace(token, std::make_shared<const PropertyObserver>(std::move(observer)));
    return token;
}

void VYManager::removePropertyObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(fObserversMutex);
    fObservers.erase(token);
}

// Calls observers on the thread that changed the property, which is the motion queue for samples
// and the main queue for preference deliveries. The list is copied first and called without the
// lock, so an observer may add or remove observers from its own callback.
void VYManager::publish(const std::string &property) const {
    std::vector<std::shared_ptr<const PropertyObserver>> observers;
    {
        std::lock_guard<std::mutex> lock(fObserversMutex);
        for (const auto &[token, observer] : fObservers) {
            observers.push_back(observer);
        }
    }
    for (const auto &observer : observers) {
        (*observer)(property);
    }
}

// Motion clients.

std::optional<VYManagerMotionToken> VYManager::startMotionUpdates(int64_t rate, MotionHandler handler,
                                                                  CalibratedHandler calibratedHandler) {
    if (!handler || !calibratedHandler) {
        orlent::managerLog().error("a motion client needs both handlers");
        return std::nullopt;
    }
    const VYManagerMotionToken token = VYManagerMotionToken::tokenWithValue(fMotionToken++);
    // Exactly 1 selects 30 Hz; any other rate, known or not, falls to 60 Hz.
    const double interval = rate == 1 ? kMotionInterval30Hz : kMotionInterval60Hz;
    fMotionUpdateHandlers[token.value()] = {interval, handler, calibratedHandler};
    updateMotionRunning();
    // The first call is posted instead of made here, so a client on the main queue has its token
    // before its handlers run. It gets the calibration state first, then the current readings,
    // even if the device never moves.
    fEnv.mainQueue->async([weak = weak_from_this(), handler, calibratedHandler] {
        if (auto self = weak.lock()) {
            calibratedHandler(self->calibrated());
            handler(self->heading(), self->incline());
        }
    });
    return token;
}

void VYManager::stopMotionUpdates(const VYManagerToken &token) {
    fMotionUpdateHandlers.erase(token.value());
    fMotionPausedTokens.erase(token.value());
    updateMotionRunning();
}

// Resuming gives the client the current readings at once, in this call, and only if the token
// really was paused: a second resume finds nothing to erase and skips the handler. Pausing changes
// whether and how fast samples are taken, as updateMotionRunning counts just the unpaused clients.
void VYManager::setPaused(bool paused, const VYManagerToken &token) {
    if (paused) {
        fMotionPausedTokens.insert(token.value());
    } else if (fMotionPausedTokens.erase(token.value())) {
        auto it = fMotionUpdateHandlers.find(token.value());
        if (it != fMotionUpdateHandlers.end()) {
            it->second.handler(heading(), incline());
        }
    }
    updateMotionRunning();
}

// A switch above the per-client pauses: it leaves fMotionPausedTokens alone, so clients paused one
// by one stay paused when it is lifted. Outside the complication style it also reaches location
// updates.
void VYManager::setPaused(bool paused) {
    if (paused == fExternallyPaused) {
        return;
    }
    orlent::managerLog().notice("paused changed to: %d", paused ? 1 : 0);
    fExternallyPaused = paused;
    publish("paused");
    updateRunning();
}

void VYManager::updateRunning() {
    updateMotionRunning();
    if (!fComplicationStyle) {
        updateLocationRunning();
    }
}

// Compares the wanted state with fRunningMotion and acts on the difference, so it may be called
// after any change. Off to on starts the manager and resumes the timer; on to off does the
// reverse, which keeps resume and suspend strictly alternating. When already on, it restarts for a
// new reference frame and adjusts the rate. With two clients, one of them paused, active is 1 and
// sampling goes on.
void VYManager::updateMotionRunning() {
    if (fEnv.showingIdealizedData) {
        return;
    }
    size_t active = 0;
    for (const auto &[value, client] : fMotionUpdateHandlers) {
        active += fMotionPausedTokens.count(value) ? 0 : 1;
    }
    const bool wanted = !fExternallyPaused && active > 0;
    const int frame = referenceFrameForDeviceMotion();
    if (!fRunningMotion && wanted) {
        fRunningMotion = true;
        orlent::managerLog().notice("starting Device Motion updates");
        if (fMotionManager) {
            fMotionManager->startDeviceMotionUpdatesUsingReferenceFrame(frame);
        }
        updateMotionTimerRate();
        if (fMotionUpdateTimer) {
            fMotionUpdateTimer->resume();
        }
    } else if (fRunningMotion && !wanted) {
        orlent::managerLog().notice("stopping Device Motion updates");
        fRunningMotion = false;
        if (fMotionManager) {
            fMotionManager->stopDeviceMotionUpdates();
        }
        if (fMotionUpdateTimer) {
            fMotionUpdateTimer->suspend();
        }
    } else if (fRunningMotion && wanted) {
        // Without a motion manager running equals frame, so the branch below that dereferences the
        // manager is not entered.
        const int running = fMotionManager ? fMotionManager->attitudeReferenceFrame() : frame;
        if (running != frame) {
            orlent::managerLog().notice(
                "reference frame changed, restarting device motion updates. old (%lu) new (%lu)",
                static_cast<unsigned long>(running), static_cast<unsigned long>(frame));
            fMotionManager->stopDeviceMotionUpdates();
            fMotionManager->startDeviceMotionUpdatesUsingReferenceFrame(frame);
        }
        updateMotionTimerRate();
    }
}

// The fastest unpaused client sets the pace for all: intervals of 1/30 and 1/60 give 1/60, and
// pausing the 60 Hz client drops it to 30 Hz. With no active client the last interval is kept. A
// fMotionUpdateInterval of 0 means nothing has been scheduled, hence the guard against dividing by
// zero in the log line.
void VYManager::updateMotionTimerRate() {
    bool any = false;
    double smallest = std::numeric_limits<double>::max();
    for (const auto &[value, client] : fMotionUpdateHandlers) {
        if (!fMotionPausedTokens.count(value)) {
            any = true;
            smallest = std::min(smallest, client.updateInterval);
        }
    }
    if (!any) {
        return;
    }
    if (fMotionUpdateInterval != 0 &&
        std::fabs(fMotionUpdateInterval - smallest) <= std::numeric_limits<double>::epsilon()) {
        return;
    }
    orlent::managerLog().notice("moving Device Motion updates from %.2fHz to %.2fHz",
                                fMotionUpdateInterval == 0 ? 0.0 : 1 / fMotionUpdateInterval, 1 / smallest);
    fMotionUpdateInterval = smallest;
    if (fMotionUpdateTimer) {
        fMotionUpdateTimer->schedule(Nanoseconds::zero(), nanoseconds(smallest), nanoseconds(smallest * 0.5));
    }
}

// On the motion queue.

void VYManager::queueMotionUpdate() {
    queueUpdateMotion(fMotionManager ? fMotionManager->deviceMotion() : std::nullopt);
}

void VYManager::queueUpdateMotion(const std::optional<platform::motion::DeviceMotion> &sample) {
    const auto newHeading = VYHeading::newHeading(sample);
    const auto newIncline = VYIncline::newIncline(sample);
    bool headingChanged = false;
    const auto held = heading();
    // Two filters: the change must be significant against the held reading, and the new reading
    // must differ from it. The held one is replaced only when both pass, so slow drift is measured
    // from the last accepted reading instead of from the sample just before.
    if (!held || held->updateHasSignificantChange(sample)) {
        if (!held || !newHeading->isEqual(*held)) {
            setHeading(newHeading);
            headingChanged = true;
        }
    }
    const auto heldIncline = incline();
    bool inclineChanged = false;
    if (!heldIncline || heldIncline->updateHasSignificantChange(sample)) {
        if (!heldIncline || !newIncline->isEqual(*heldIncline)) {
            setIncline(newIncline);
            inclineChanged = true;
        }
    }
    const auto current = heading();
    setCalibrated(current && current->isAccurate());
    if (headingChanged || inclineChanged) {
        // The pair is captured now, so clients get the readings of this tick even if newer ones
        // arrive before the main queue runs the block.
        fEnv.mainQueue->async([weak = weak_from_this(), h = current, i = incline()] {
            if (auto self = weak.lock()) {
                for (const auto &[value, client] : snapshot(self->fMotionUpdateHandlers)) {
                    client.handler(h, i);
                }
            }
        });
    }
}

void VYManager::queueMotionError(const platform::ErrorValue &error) {
    const auto &log = orlent::managerLog();
    log.notice("motion error: %@", error);
    if (error.domain != platform::motion::kErrorDomain) {
        return;
    }
    // Code 102 matters only while true north is in use; the group from 104 to 111 listed here
    // clears the readings unconditionally; 101 is just logged, leaving the readings as they are.
    // Unlisted codes and errors of other domains end with the log line above.
    switch (error.code) {
    case 102:
        log.notice("true north not available");
        if (fUsesTrueNorth) {
            log.notice("  but we are using true north");
            resetMotion();
        }
        break;
    case 104:
    case 105:
    case 106:
    case 109:
    case 110:
    case 111:
        log.notice("motion not supported");
        resetMotion();
        break;
    case 101:
        log.notice("device needs calibration");
        break;
    default:
        break;
    }
}

// Clients are sent the empty readings first and the loss of calibration after them, since both are
// posted to the main queue in this order. The loss is reported only if the state was calibrated
// before.
void VYManager::resetMotion() {
    setHeading(std::make_shared<VYHeading>());
    setIncline(std::make_shared<VYIncline>());
    notifyMotionHandlers();
    setCalibrated(false);
}

void VYManager::notifyMotionHandlers() {
    fEnv.mainQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            const auto h = self->heading();
            const auto i = self->incline();
            for (const auto &[value, client] : snapshot(self->fMotionUpdateHandlers)) {
                client.handler(h, i);
            }
        }
    });
}

void VYManager::setCalibrated(bool calibrated) {
    // The atomic exchange sets and tests in one step, so of two threads reporting the same change
    // just one publishes it.
    if (fCalibrated.exchange(calibrated) == calibrated) {
        return;
    }
    orlent::managerLog().notice("calibrated changed: %ld", calibrated ? 1L : 0L);
    publish("calibrated");
    fEnv.mainQueue->async([weak = weak_from_this(), calibrated] {
        if (auto self = weak.lock()) {
            for (const auto &[value, client] : snapshot(self->fMotionUpdateHandlers)) {
                client.calibratedHandler(calibrated);
            }
        }
    });
}

// Preferences.

void VYManager::updateTrueNorthFromUserDefaults() {
    setUsesTrueNorth(fEnv.defaults && fEnv.defaults->boolValue(kTrueNorthKey).value_or(false));
}

void VYManager::setUsesTrueNorth(bool usesTrueNorth) {
    if (usesTrueNorth == fUsesTrueNorth) {
        return;
    }
    orlent::managerLog().notice("true north changed, now (%d)", usesTrueNorth ? 1 : 0);
    fUsesTrueNorth = usesTrueNorth;
    publish("usesTrueNorth");
    if (fRunningMotion) {
        updateMotionRunning();
    }
}

void VYManager::handlePrefsChanged() {
    if (fEnv.defaults) {
        fEnv.defaults->synchronize();
    }
    updateTrueNorthFromUserDefaults();
}

// Each path sets a bearing, so a bad value cannot leave the old one showing: absent and null clear
// it, a string such as "90" is logged and clears it, and a number replaces it.
void VYManager::bearingChanged(const std::optional<platform::Value> &value) {
    if (!value || value->isNull()) {
        setBearing(nullptr);
        return;
    }
    const platform::Value &v = *value;
    const std::optional<double> number = v.isNumber() ? v.doubleValue() : std::nullopt;
    if (!number) {
        orlent::managerLog().error("ignoring a %s of the wrong kind: %s", kBearingKey, v.description());
        setBearing(nullptr);
        return;
    }
    setBearing(VYBearing::initWithBearing(*number));
}

// Writes the preference and leaves fBearing alone. The reading follows when the observer
// registered in start delivers the change through the main queue, so bearing may return the old
// value right after this call. Without defaults the call does nothing; clearValueForBearing works
// the same way.
void VYManager::setValueForBearing(double bearing) {
    if (fEnv.defaults) {
        fEnv.defaults->setValue(kBearingKey, bearing);
    }
}

void VYManager::clearValueForBearing() {
    if (fEnv.defaults) {
        fEnv.defaults->removeValue(kBearingKey);
    }
}

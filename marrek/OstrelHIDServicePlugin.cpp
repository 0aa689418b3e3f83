/*
 * Registers a plug-in class at load time, through which the host matches a service and gets an
 * instance for it. The device's report handler feeds handleInputReport, which compares each report
 * with the last one and sends events for the differences to the current dispatcher. In parallel, a
 * repeating timer on the main queue compares the time of the last activity with the timeout and,
 * once it is exceeded, sends the controller an output report. The two paths share only the atomic
 * activity time, while fMutex guards the handler, queue, timer and weak references that the host's
 * calls replace.
 */
#include "OstrelHIDServicePlugin.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "GCHIDLogger.h"
#include "platform/clock.h"
#include "platform/preferences.h"

namespace marrek {

using platform::Dictionary;
using platform::Value;
namespace hid = platform::hid;

namespace {

// Field numbers of the events built here.
constexpr uint32_t kGameControllerButtonA = hid::eventField(hid::kEventTypeGameController, 5);    // bit 0
constexpr uint32_t kGameControllerButtonB = hid::eventField(hid::kEventTypeGameController, 6);    // bit 2
constexpr uint32_t kGameControllerButtonC = hid::eventField(hid::kEventTypeGameController, 7);    // bit 3 or 4
constexpr uint32_t kGameControllerAxis1 = hid::eventField(hid::kEventTypeGameController, 0x0D);   // byte 0
constexpr uint32_t kGameControllerAxis2 = hid::eventField(hid::kEventTypeGameController, 0x0E);   // byte 1
constexpr uint32_t kGameControllerButtonD = hid::eventField(hid::kEventTypeGameController, 0x0F); // bit 1
constexpr uint32_t kKeyboardUsagePage = hid::eventField(hid::kEventTypeKeyboard, 0);
constexpr uint32_t kKeyboardUsage = hid::eventField(hid::kEventTypeKeyboard, 1);
constexpr uint32_t kKeyboardDown = hid::eventField(hid::kEventTypeKeyboard, 2);
constexpr uint32_t kKeyboardRepeat = hid::eventField(hid::kEventTypeKeyboard, 4);
// First of three consecutive axis fields: the report code adds 0, 1 or 2 to it, as it does to
// kGyroX.
constexpr uint32_t kAccelerometerX = hid::eventField(hid::kEventTypeAccelerometer, 0);
constexpr uint32_t kAccelerometerSequence = hid::eventField(hid::kEventTypeAccelerometer, 5);
constexpr uint32_t kGyroX = hid::eventField(hid::kEventTypeGyro, 0);
constexpr uint32_t kGyroSequence = hid::eventField(hid::kEventTypeGyro, 5);
constexpr uint32_t kVendorUsagePage = hid::eventField(hid::kEventTypeVendorDefined, 0);
constexpr uint32_t kVendorUsage = hid::eventField(hid::kEventTypeVendorDefined, 1);
constexpr uint32_t kVendorVersion = hid::eventField(hid::kEventTypeVendorDefined, 2);

constexpr int64_t kConsumerUsagePage = 12;
constexpr int64_t kVolumeIncrement = 233;
constexpr int64_t kVolumeDecrement = 234;
constexpr int64_t kMotionUsagePage = 0xFF00;
constexpr int64_t kMotionUsage = 59;
constexpr uint32_t kEventFlags = 1;
constexpr uint32_t kQuaternionOption = 1;

// Gyroscope changes, in raw units, that count as activity.
constexpr int kGyroXYActivity = 122;
constexpr int kGyroZActivity = 491;

// The device properties that clients may read through the plug-in: its identity.
constexpr std::array<const char *, 7> kReadableDeviceProperties = {
    hid::kVendorIDKey,  hid::kProductIDKey,        hid::kManufacturerKey, hid::kProductKey,
    hid::kTransportKey, hid::kPrimaryUsagePageKey, hid::kPrimaryUsageKey};
// The device properties that clients may set: none so far.
constexpr std::array<const char *, 0> kWritableDeviceProperties = {};

// Compares the text and not the pointers. With an empty list the loop never runs and every key is
// refused.
template <size_t N> bool listed(const std::array<const char *, N> &list, const std::string &key) {
    for (const char *entry : list) {
        if (key == entry) {
            return true;
        }
    }
    return false;
}

// Fetches the channel on each call, so a newly set category applies from the next message on.
const platform::log::Channel &log() { return *getGCHIDLogger(); }

// Read once and kept. If the platform gives no timebase, 1/1 makes one tick count as one
// nanosecond.
platform::clock::Timebase processTimebase() {
    static const platform::clock::Timebase timebase =
        platform::clock::timebase().value_or(platform::clock::Timebase{1, 1});
    return timebase;
}

// Returns a value only for a finite number above zero: a missing key, a string, true, 0, -5, NaN
// and infinity all give nullopt, which leaves the caller's default in place. Bools are refused
// explicitly so that true is never read as 1 second.
std::optional<double> positiveSetting(const Dictionary &settings, const char *key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.isNumber() || it->second.isBool()) {
        return std::nullopt;
    }
    const double value = *it->second.doubleValue();
    return std::isfinite(value) && value > 0 ? std::optional<double>(value) : std::nullopt;
}

// Stateless adapter between the runtime's class object and the plug-in's static functions; the
// settings are turned into idle times here, before an instance exists.
class OstrelPluginClass final : public hid::ServicePluginClass {
public:
    OstrelPluginClass() : hid::ServicePluginClass(kOstrelPluginClassName) {}
    bool matchService(hid::ServiceHandle service, const Dictionary &options, int32_t &score) const override {
        return OstrelHIDServicePlugin::matchService(service, options, score);
    }
    std::shared_ptr<hid::ServicePlugin> initWithService(hid::ServiceHandle service,
                                                        const Dictionary &settings) const override {
        return OstrelHIDServicePlugin::initWithService(service,
                                                       OstrelHIDServicePlugin::IdleTiming::fromSettings(settings));
    }
};

// The initialiser is run for its side effect: it registers the class while the bundle's statics
// are set up, so no other code has to call it.
const bool kRegistered = [] {
    platform::runtime::registerClass(std::make_shared<OstrelPluginClass>());
    return true;
}();

} // namespace

OstrelHIDServicePlugin::IdleTiming OstrelHIDServicePlugin::IdleTiming::fromSettings(const Dictionary &settings) {
    IdleTiming timing;
    if (auto check = positiveSetting(settings, kIdleCheckIntervalSetting)) {
        timing.checkIntervalSeconds = *check;
    }
    if (auto timeout = positiveSetting(settings, kIdleTimeoutSetting)) {
        timing.timeoutSeconds = static_cast<float>(*timeout);
    }
    return timing;
}

OstrelHIDServicePlugin::OstrelHIDServicePlugin(IdleTiming timing) : fTiming(timing) {}

// Covers the instances that were never cancelled or whose setup stopped halfway: the timer is
// cancelled if it is still held, and the service is released only if it was retained.
OstrelHIDServicePlugin::~OstrelHIDServicePlugin() {
    if (_idleTimer) {
        _idleTimer->cancel();
    }
    if (_serviceRetained) {
        hid::releaseService(_service);
    }
    log().notice("OstrelHIDServicePlugin dealloc");
}

// Accepts every service with the same score and looks at neither the service nor the options, so
// any narrowing has to happen before this call.
bool OstrelHIDServicePlugin::matchService(hid::ServiceHandle service, const Dictionary &, int32_t &score) {
    platform::log::platformChannel().notice("Match service: %d", service);
    score = 100;
    return true;
}

std::shared_ptr<OstrelHIDServicePlugin> OstrelHIDServicePlugin::initWithService(hid::ServiceHandle service,
                                                                                IdleTiming timing) {
    // The constructor is private, so make_shared cannot be used. The object must be owned by a
    // shared_ptr before the steps below, because weak_from_this() yields nothing inside the
    // constructor.
    std::shared_ptr<OstrelHIDServicePlugin> self(new OstrelHIDServicePlugin(timing));
    // The report buffers start zero-filled and the sequence at 0 (member initialisers).
    self->_centralManager = platform::bluetooth::CentralManager::create(self, platform::DispatchQueue::main());
    self->_idleTimeoutInSeconds = timing.timeoutSeconds;
    // Starts the idle period now. Left at 0, the first check would measure from tick 0 and could
    // find a fresh controller idle.
    self->_lastActiveEventTime = platform::clock::absoluteTicks();
    self->scheduleIdleTimer();
    self->_service = service;
    hid::retainService(service);
    self->_serviceRetained = true;
    // This becomes the sender of the events built from reports; it is 0 when the service has no
    // registry ID.
    self->_regID = hid::serviceRegistryEntryID(service).value_or(0);
    self->_device = hid::Device::create(service);
    // No cleanup is needed on this path, since the destructor cancels the timer and releases the
    // service retained above.
    if (!self->_device) {
        return nullptr;
    }
    self->_device->open();
    self->setupRawReportHandling();
    log().notice("initWithService: %d", service);
    return self;
}

// Must run after the object has a shared owner and the activity time is set. A missing suite or
// key leaves idle detection on.
void OstrelHIDServicePlugin::scheduleIdleTimer() {
    log().notice("scheduleIdleTimer");
    bool disable = false;
    if (auto suite = platform::Preferences::suite(kPreferencesSuite)) {
        disable = suite->boolValue(kDisableIdleDetectionKey).value_or(false);
    }
    // The preference is read only here, so changing it later does not affect an existing instance.
    _disableIdleDetection = disable;
    log().notice("\"%s\" is %d - %s idle detection", kDisableIdleDetectionKey, disable,
                 disable ? "disabling" : "enabling");
    if (disable) {
        return;
    }
    auto timer = platform::timerFactory()->createTimer(platform::DispatchQueue::main());
    if (!timer) {
        log().error("scheduleIdleTimer: no timer could be made");
        return;
    }
    // The plug-in owns the timer and the timer owns the handler, so a strong capture would form a
    // cycle and the plug-in would never be destroyed.
    std::weak_ptr<OstrelHIDServicePlugin> weak = weak_from_this();
    timer->setHandler([weak] {
        if (auto self = weak.lock()) {
            self->disconnectIfIdle();
        }
    });
    // Going through a floating-point duration keeps fractions: a setting of 0.5 becomes 500000000
    // ns, where whole seconds would give 0. The interval also limits precision: with a 30 s check
    // and a 300 s timeout, the disconnect comes roughly 300 to 330 s after the last activity.
    const auto interval =
        std::chrono::duration_cast<platform::Nanoseconds>(std::chrono::duration<double>(fTiming.checkIntervalSeconds));
    timer->schedule(interval, interval, platform::Nanoseconds::zero());
    timer->resume();
    std::lock_guard<std::mutex> lock(fMutex);
    _idleTimer = std::move(timer);
}

// Disconnects at most once per instance, because the timer is taken out and cancelled before the
// report is sent and nothing schedules another.
void OstrelHIDServicePlugin::disconnectIfIdle() {
    if (!isIdle()) {
        return;
    }
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Moving the pointer out under the lock leaves the member null, so when this and cancel()
        // overlap only one of them gets the timer. The cancel itself then runs without the mutex
        // held.
        timer = std::move(_idleTimer);
    }
    if (timer) {
        timer->cancel();
    }
    log().notice("disconnectIfIdle disconnecting...");
    disconnect();
}

bool OstrelHIDServicePlugin::isIdle() const {
    // The last activity is read before now, so that a report arriving meanwhile never makes the
    // difference negative.
    const uint64_t last = _lastActiveEventTime.load();
    const uint64_t now = platform::clock::absoluteTicks();
    // Unsigned subtraction would wrap to a huge idle time if last were ahead of now, so that case
    // counts as 0.
    const uint64_t ticks = now > last ? now - last : 0;
    const platform::clock::Timebase timebase = processTimebase();
    // Multiplying as double avoids overflow of 64-bit integers. With a timebase of 125/3, for
    // example, 7200000000 ticks give 300000000000 ns, or 300 s; that is not above a 300 s timeout,
    // so the controller is not yet idle.
    const double nanoseconds = static_cast<double>(ticks) * timebase.numer / (timebase.denom ? timebase.denom : 1);
    const float seconds = static_cast<float>(nanoseconds / 1e9);
    log().notice("isIdle for %.2f seconds", seconds);
    return seconds > _idleTimeoutInSeconds;
}

// A non-zero result counts as failure and is only logged. There is no retry, since the idle timer
// is already gone by then.
void OstrelHIDServicePlugin::disconnect() {
    const uint8_t report[] = {0x01};
    if (_device->setReport(static_cast<uint32_t>(hid::ReportType::Output), 0, report)) {
        log().error("Unable to send output report to Ostrel controller.");
    }
}

void OstrelHIDServicePlugin::setDispatchQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    log().notice("setDispatchQueue %p", static_cast<const void *>(queue.get()));
    // The device is given the queue first, because the move below empties the parameter.
    _device->setDispatchQueue(queue);
    std::lock_guard<std::mutex> lock(fMutex);
    _queue = std::move(queue);
}

void OstrelHIDServicePlugin::setEventDispatcher(std::shared_ptr<hid::EventDispatcher> dispatcher) {
    log().notice("setEventDispatcher %@", dispatcher);
    setDispatcher(dispatcher);
}

// The handler is kept in the member and not in the device's callback, so that setting a new one
// replaces it and propertyForKey can report whether one is waiting.
void OstrelHIDServicePlugin::setCancelHandler(platform::Block handler) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        _cancelHandler = std::move(handler);
        log().notice("setCancelHandler %p", _cancelHandler ? static_cast<const void *>(&_cancelHandler) : nullptr);
    }
    // The plug-in owns the device, so the callback holds it weakly; if the plug-in is gone by
    // then, the handler is not called.
    std::weak_ptr<OstrelHIDServicePlugin> weak = weak_from_this();
    _device->setCancelHandler([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        platform::Block handler;
        {
            std::lock_guard<std::mutex> lock(self->fMutex);
            // Taken out under the lock and called after it, so that it runs at most once and may
            // itself call methods that lock fMutex, which is not recursive.
            handler = std::move(self->_cancelHandler);
            // A moved-from handler need not be empty, so it is cleared explicitly.
            self->_cancelHandler = nullptr;
        }
        if (handler) {
            log().notice("cancel calling cancel handler");
            handler();
        }
    });
}

void OstrelHIDServicePlugin::activate() {
    log().notice("activate");
    _device->activate();
    // Serves only the debug dictionary in propertyForKey; no other behaviour depends on it.
    _activated = true;
}

void OstrelHIDServicePlugin::cancel() {
    log().notice("cancel");
    _device->cancel();
    _device->close();
    std::shared_ptr<platform::Timer> timer;
    {
        // Same hand-over as in disconnectIfIdle: whoever finds the pointer non-null cancels the
        // timer.
        std::lock_guard<std::mutex> lock(fMutex);
        timer = std::move(_idleTimer);
    }
    if (timer) {
        timer->cancel();
    }
}

void OstrelHIDServicePlugin::clientNotification(std::shared_ptr<hid::Connection> connection, bool added) {
    log().notice("clientNotification %@ added: %d", connection, added);
    _clientAdded = added;
    // Only the connection added last is remembered, and a removal clears it.
    setClient(added ? connection : nullptr);
}

std::optional<hid::NumericEvent> OstrelHIDServicePlugin::eventMatching(const Dictionary *matching,
                                                                       const std::shared_ptr<hid::Connection> &client) {
    if (!matching) {
        return std::nullopt;
    }
    log().notice("eventMatching: %@ client: %@", Value(*matching), client);
    auto type = matching->find("EventType");
    // The order of the tests matters: the iterator is checked before it is read, and the number is
    // unwrapped only once the value is known to be a non-bool number.
    if (type == matching->end() || !type->second.isNumber() || type->second.isBool() ||
        *type->second.doubleValue() != hid::kEventTypeKeyboard) {
        return std::nullopt;
    }
    // A made-up event with fixed timestamp and sender, kept as a debugging aid for clients that
    // ask for consumer keys.
    hid::NumericEvent event = hid::NumericEvent::create(hid::kEventTypeKeyboard, 1234);
    event.senderID = 5678;
    return event;
}

// Answers the two plug-in keys from its own state, then passes only listed keys on to the device;
// anything else gets nullopt without the device being asked.
std::optional<Value> OstrelHIDServicePlugin::propertyForKey(const std::string &key,
                                                            const std::shared_ptr<hid::Connection> &client) {
    if (key == kServicePluginDebugKey) {
        // Held while the dictionary is built, so the handler and queue entries describe the same
        // moment.
        std::lock_guard<std::mutex> lock(fMutex);
        return Value(Dictionary{{"PluginName", Value(kOstrelPluginClassName)},
                                {"cancelHandler", Value(static_cast<bool>(_cancelHandler))},
                                {"dispatchQueue", Value(_queue != nullptr)},
                                {"activated", Value(_activated.load())},
                                {"clientAdded", Value(_clientAdded.load())},
                                {kDisableIdleDetectionKey, Value(_disableIdleDetection)}});
    }
    if (key == kDisableIdleDetectionKey) {
        return Value(_disableIdleDetection);
    }
    if (!listed(kReadableDeviceProperties, key)) {
        log().debug("propertyForKey: %s is not readable by %@", key, client);
        return std::nullopt;
    }
    return _device->property(key);
}

bool OstrelHIDServicePlugin::setProperty(const Value &value, const std::string &key,
                                         const std::shared_ptr<hid::Connection> &client) {
    // The writable list is empty, so every key is refused here; adding a key to that list is what
    // opens the path to the device.
    if (!listed(kWritableDeviceProperties, key)) {
        log().debug("setProperty: %s is not writable by %@", key, client);
        return false;
    }
    return _device->setProperty(key, value);
}

std::shared_ptr<hid::Connection> OstrelHIDServicePlugin::client() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return _client.lock();
}

void OstrelHIDServicePlugin::setClient(const std::shared_ptr<hid::Connection> &client) {
    std::lock_guard<std::mutex> lock(fMutex);
    _client = client;
}

// Returns a strong reference, or null once the dispatcher has gone. The reference outlives the
// lock, so dispatch() delivers events without holding fMutex.
std::shared_ptr<hid::EventDispatcher> OstrelHIDServicePlugin::dispatcher() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return _dispatcher.lock();
}

void OstrelHIDServicePlugin::setDispatcher(const std::shared_ptr<hid::EventDispatcher> &dispatcher) {
    std::lock_guard<std::mutex> lock(fMutex);
    _dispatcher = dispatcher;
}

// --- Reports -------------------------------------------------------------------------------------

void OstrelHIDServicePlugin::setupRawReportHandling() {
    log().notice("setupRawReportHandling");
    std::weak_ptr<OstrelHIDServicePlugin> weak = weak_from_this();
    _device->setInputReportHandler(
        [weak](hid::Device &, uint64_t, hid::ReportType, uint32_t reportID, std::span<const uint8_t> report) {
            // The strong reference keeps the plug-in alive while the report is handled; a report
            // that comes after its end is dropped.
            if (auto self = weak.lock()) {
                self->handleInputReport(reportID, report);
            }
        });
}

// Timestamps use the same tick clock as isIdle(), which lets the report code store an event's
// timestamp directly as the last activity time.
hid::NumericEvent OstrelHIDServicePlugin::makeEvent(uint32_t type, uint32_t options) const {
    hid::NumericEvent event = hid::NumericEvent::create(type, platform::clock::absoluteTicks(), options);
    event.senderID = _regID;
    return event;
}

// Without a live dispatcher the event is dropped and not queued.
void OstrelHIDServicePlugin::dispatch(const hid::NumericEvent &event) const {
    if (auto target = dispatcher()) {
        target->dispatchEvent(event);
    }
}

// Sends one to four events for a report that differs from the last: a controller event, one for
// each volume bit that changed, and a motion container. An identical report sends nothing. The
// first report is compared with zero-filled data, so whatever is non-zero in it counts as a
// change.
void OstrelHIDServicePlugin::handleInputReport(uint32_t reportID, std::span<const uint8_t> report) {
    if (reportID != 0) {
        return;
    }
    OstrelInputReport &cur = _ostrelInputReportCur;
    const OstrelInputReport &prev = _ostrelInputReportPrev;
    // A longer report is cut to the buffer. A shorter one replaces only the leading bytes; the
    // rest keep their earlier values and so compare as unchanged.
    std::copy_n(report.begin(), std::min(report.size(), cur.size()), cur.begin());

    const uint8_t buttons = cur[kButtonsOffset];
    // A set bit marks a button that changed either way. Going from 0x21 to 0x05 gives 0x24: bit 2
    // leads to a controller event and bit 5 to a volume event.
    const uint8_t changed = buttons ^ prev[kButtonsOffset];
    // The mask 0x1F covers bits 0 to 4, leaving the volume bits 5 and 6 to the loop below. The
    // axes have no dead zone: a change of one raw step sends an event and counts as activity.
    if ((changed & 0x1F) != 0 || cur[kAxis1Offset] != prev[kAxis1Offset] || cur[kAxis2Offset] != prev[kAxis2Offset]) {
        hid::NumericEvent event = makeEvent(hid::kEventTypeGameController);
        _lastActiveEventTime = event.timestamp;
        event.flags = kEventFlags;
        // The event carries the full state of all controller buttons and axes, not just the part
        // that changed.
        event.setIntegerValue(kGameControllerButtonA, bit(buttons, 0));
        event.setIntegerValue(kGameControllerButtonB, bit(buttons, 2));
        // Two bits share this field, so pressing one while the other is held sends another event
        // with the same value 1.
        event.setIntegerValue(kGameControllerButtonC, bit(buttons, 3) || bit(buttons, 4));
        event.setDoubleValue(kGameControllerAxis1, scaledAxis(cur[kAxis1Offset]));
        event.setDoubleValue(kGameControllerAxis2, scaledAxis(cur[kAxis2Offset]));
        event.setIntegerValue(kGameControllerButtonD, bit(buttons, 1));
        dispatch(event);
    }
    for (const auto &[index, usage] : {std::pair<unsigned, int64_t>{5, kVolumeIncrement}, {6, kVolumeDecrement}}) {
        if (!bit(changed, index)) {
            continue;
        }
        hid::NumericEvent event = makeEvent(hid::kEventTypeKeyboard);
        _lastActiveEventTime = event.timestamp;
        event.flags = kEventFlags;
        event.setIntegerValue(kKeyboardUsagePage, kConsumerUsagePage);
        event.setIntegerValue(kKeyboardUsage, usage);
        // A press sends 1 and the release sends 0, each as its own event.
        event.setIntegerValue(kKeyboardDown, bit(buttons, index));
        event.setIntegerValue(kKeyboardRepeat, 1);
        dispatch(event);
    }

    // Any difference in a motion value is enough, and the whole set is then sent, including values
    // that stayed the same.
    bool motionChanged = false;
    for (size_t i = 0; i < kMotionValueCount; ++i) {
        const size_t offset = kFirstMotionValueOffset + 2 * i;
        motionChanged = motionChanged || int16At(cur, offset) != int16At(prev, offset);
    }
    if (motionChanged) {
        hid::NumericEvent accelerometer = makeEvent(hid::kEventTypeAccelerometer);
        const uint64_t t = accelerometer.timestamp;
        accelerometer.flags = kEventFlags;
        for (uint32_t axis = 0; axis < 3; ++axis) {
            // Field and byte offset advance together: axis 2 writes field kAccelerometerX + 2 from
            // the two bytes at kAccelerometerOffset + 4.
            accelerometer.setDoubleValue(kAccelerometerX + axis,
                                         scaledAccelerometer(int16At(cur, kAccelerometerOffset + 2 * axis)));
        }
        // The gyroscope event below gets the same number, so the count may only advance after both
        // are built.
        accelerometer.setIntegerValue(kAccelerometerSequence, static_cast<int64_t>(_motionSequenceCount));

        hid::NumericEvent gyroscope = makeEvent(hid::kEventTypeGyro);
        gyroscope.flags = kEventFlags;
        for (uint32_t axis = 0; axis < 3; ++axis) {
            gyroscope.setDoubleValue(kGyroX + axis, scaledGyroscope(int16At(cur, kGyroscopeOffset + 2 * axis)));
        }
        gyroscope.setIntegerValue(kGyroSequence, static_cast<int64_t>(_motionSequenceCount));
        // Subtracted as int, so even 32767 against -32768 gives 65535 without overflow.
        const auto delta = [&](size_t axis) {
            return std::abs(int16At(cur, kGyroscopeOffset + 2 * axis) - int16At(prev, kGyroscopeOffset + 2 * axis));
        };
        // Smaller movements are still sent but do not put off the idle disconnect. The limits are
        // exclusive: a change of 122 on the first two axes is not activity, 123 is. Accelerometer
        // and orientation changes alone do not count.
        if (delta(0) > kGyroXYActivity || delta(1) > kGyroXYActivity || delta(2) > kGyroZActivity) {
            _lastActiveEventTime = t;
        }

        // The value at offset 6 is passed first, followed by those at 0, 2 and 4; reordering the
        // arguments would mix up the quaternion's components.
        hid::NumericEvent orientation = hid::createQuaternionOrientationEvent(
            platform::clock::absoluteTicks(), scaledOrientation(int16At(cur, kOrientationOffset + 6)),
            scaledOrientation(int16At(cur, kOrientationOffset)),
            scaledOrientation(int16At(cur, kOrientationOffset + 2)),
            scaledOrientation(int16At(cur, kOrientationOffset + 4)), kQuaternionOption);
        // This event does not come from makeEvent, so its sender has to be set by hand.
        orientation.senderID = _regID;

        hid::NumericEvent container = makeEvent(hid::kEventTypeVendorDefined);
        container.setIntegerValue(kVendorUsagePage, kMotionUsagePage);
        container.setIntegerValue(kVendorUsage, kMotionUsage);
        container.setIntegerValue(kVendorVersion, 1);
        // The three events are moved into the container and must not be read afterwards, which is
        // why their fields are all set above.
        container.appendEvent(std::move(gyroscope));
        container.appendEvent(std::move(accelerometer));
        container.appendEvent(std::move(orientation));
        // Counts motion containers and not reports: the first carries 0, and reports without
        // motion leave no gap.
        ++_motionSequenceCount;
        dispatch(container);
    }
    // Has to come last, since prev refers to this buffer and copying earlier would hide the
    // changes from the comparisons above.
    _ostrelInputReportPrev = cur;
}

} // namespace marrek

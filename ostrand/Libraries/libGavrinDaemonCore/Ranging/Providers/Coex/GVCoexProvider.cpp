/*
 * Keeps a coexistence manager informed of the radio's state over a messaging connection and turns
 * the manager's duty-cycle messages into proxy events. Outgoing states are cached as they are
 * sent, so that a restored connection can be registered again and given the latest one. fMutex
 * guards the connection and that cache, and the methods ending in Locked expect it to be held.
 * Incoming events and the reconnect timer use the provider's queue, which is what protects the
 * duty cycle and the back-off fields, as they are touched without the lock.
 */
#include "GVCoexProvider.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "LumoLog.h"
#include "platform/assert.h"

namespace {

using lumo::generalLog;

const char *const kMessageIdKey = "kMessageId";
const char *const kMessageArgsKey = "kMessageArgs";

// An unsigned integer of the manager's protocol; nothing for an absent key or a value of another
// kind.
std::optional<uint64_t> unsignedValue(const platform::Dictionary &dictionary, const char *key) {
    const auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->second.isInteger()) {
        return std::nullopt;
    }
    // A negative number counts as absent, because the cast would turn -1 into
    // 18446744073709551615.
    const int64_t value = *it->second.int64Value();
    return value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value));
}

// An absent key or a value that is not a boolean reads as false, so callers cannot tell these from
// a real false.
bool boolValue(const platform::Dictionary &dictionary, const char *key) {
    const auto it = dictionary.find(key);
    return it != dictionary.end() && it->second.isBool() && *it->second.boolValue();
}

std::string errorText(const platform::ErrorValue &error) {
    return error.localizedDescription().value_or(error.description());
}

double steadyNanoseconds() { return static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count()); }

} // namespace

GVCoexProvider::GVCoexProvider(std::shared_ptr<platform::DispatchQueue> queue,
                               lumo::proxyobjects::CoexProxyObject *coexProxy, Options options)
    : fCoexProxy(coexProxy), fQueue(std::move(queue)), fOptions(options), fReconnectDelay(options.reconnectDelay) {
    OSTRAND_ASSERT_COND(fQueue != nullptr);
    // Events can arrive on the queue as soon as the connection is resumed. Holding the lock makes
    // an interruption wait until the first registration and state have gone out in that order.
    std::lock_guard<std::mutex> lock(fMutex);
    connectLocked();
    registerLocked();
    sendStateLocked(CoexOutgoingMessage{});
}

GVCoexProvider::~GVCoexProvider() {
    // Without a connection a reconnection that has not begun does nothing.
    std::shared_ptr<platform::messaging::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Taking the connection out under the lock is the sign of shutdown: sendLocked and
        // reconnect() both check for an empty fConnection and give up.
        connection = std::move(fConnection);
    }
    if (connection) {
        connection->cancel();
    }
    // The timer lives on the queue: a reconnection under way there ends before the members go.
    const auto cancelTimer = [this] {
        if (fReconnectTimer) {
            fReconnectTimer->cancel();
        }
    };
    // Waiting with sync() for the queue from a task on that same queue would deadlock, so there
    // the timer is cancelled directly.
    if (fQueue->isCurrent()) {
        cancelTimer();
    } else {
        fQueue->sync(cancelTimer);
    }
}

void GVCoexProvider::connectLocked() {
    fConnection = platform::messaging::createConnection(kServiceName, fQueue);
    // The handler is set before resume(), so no event can find the connection without one. It
    // captures a plain this, which is why the destructor has to cancel the connection.
    fConnection->setEventHandler([this](const platform::Value &event) { handleConnectionEvent(event); });
    fConnection->resume();
}

void GVCoexProvider::sendLocked(int64_t messageId, const platform::Dictionary *arguments) {
    if (!fConnection) {
        return; // going away: an interruption handled on the queue after the destructor took it
    }
    platform::Dictionary message{{kMessageIdKey, platform::Value(messageId)}};
    if (arguments) {
        message[kMessageArgsKey] = platform::Value(*arguments);
    }
    fConnection->sendMessage(message);
}

void GVCoexProvider::sendStateLocked(const CoexOutgoingMessage &state) {
    // Stored before sending, so a state that is lost with a failing connection is still the one
    // that registerAndResendLocked repeats.
    fCachedState = state;
    const platform::Dictionary arguments{
        {"kDNVRCU1PowerOn", platform::Value(state.powerOn)},
        {"kDNVRCU1ChannelNum", platform::Value(static_cast<uint64_t>(state.channelNum))},
        {"kDNVRCU1OnDuration", platform::Value(static_cast<uint64_t>(state.onDuration))},
        {"kDNVRCU1CycleLength", platform::Value(static_cast<uint64_t>(state.cycleLength))},
        {"kDNVRCU1NumerOfCycles", platform::Value(static_cast<uint64_t>(state.numberOfCycles))},
        {"kDNVRCU1FrameFormat", platform::Value(static_cast<uint64_t>(state.frameFormat))},
        {"kDNVRCU1UseCaseNum", platform::Value(static_cast<uint64_t>(state.useCaseNum))},
    };
    sendLocked(kRadioStateMessage, &arguments);
    generalLog().notice("Send message to DNQ State(%x) Channel(%x) OnDuration(%x) CycleLength(%x) NumberOfCycles(%x) "
                        "Frame(%x) Priority(%x)",
                        static_cast<unsigned>(state.powerOn), state.channelNum, state.onDuration, state.cycleLength,
                        state.numberOfCycles, state.frameFormat, state.useCaseNum);
}

void GVCoexProvider::registerLocked() {
    const platform::Dictionary arguments{{"kDNVRegisterProcess_ProcessId", platform::Value(kProcessId)}};
    sendLocked(kRegisterMessage, &arguments);
}

// Serves both the interrupted and the replaced connection. Registration goes first, as in the
// constructor, and the cached state follows.
void GVCoexProvider::registerAndResendLocked() {
    registerLocked();
    sendStateLocked(fCachedState);
}

CoexOutgoingMessage GVCoexProvider::cachedState() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCachedState;
}

bool GVCoexProvider::probe() {
    // True means just that the probe was handed on; no answer from the manager is awaited.
    std::lock_guard<std::mutex> lock(fMutex);
    sendLocked(kProbeMessage, nullptr);
    return true;
}

bool GVCoexProvider::relayToProvider(const lumo::LumoCoexMessage &message) {
    using Type = lumo::LumoCoexMessage::Type;
    switch (message.type) {
    case Type::RadioState: {
        std::lock_guard<std::mutex> lock(fMutex);
        CoexOutgoingMessage state;
        // True gives channel 9 and false gives 5. Without the field the last sent channel is kept,
        // since the fresh state would otherwise reset it.
        state.channelNum = message.channel9 ? (*message.channel9 ? 9 : 5) : fCachedState.channelNum;
        if (!message.radio_activity) {
            return false;
        }
        const lumo::LumoRadioActivity &activity = *message.radio_activity;
        // One non-zero field is enough to count as activity: frame format 0 with use case 3 powers
        // on. With both at zero the durations and cycles of the message are ignored and the
        // defaults are sent with the chosen channel.
        if (activity.frameFormat != 0 || activity.useCaseNum != 0) {
            state.powerOn = true;
            state.onDuration = activity.onDuration;
            state.cycleLength = activity.cycleLength;
            state.numberOfCycles = activity.numberOfCycles;
            state.frameFormat = activity.frameFormat;
            state.useCaseNum = activity.useCaseNum;
        }
        sendStateLocked(state);
        return true;
    }
    case Type::SetChannel: {
        if (!message.channel9) {
            return false;
        }
        std::lock_guard<std::mutex> lock(fMutex);
        // Starts from the cached state, so a channel change repeats the current activity instead
        // of ending it. The lock is held from this read to the send, so a concurrent RadioState
        // cannot slip in between and be overwritten.
        CoexOutgoingMessage state = fCachedState;
        state.channelNum = *message.channel9 ? 9 : 5;
        sendStateLocked(state);
        return true;
    }
    case Type::Unspecified:
        generalLog().error("invalid message type");
        return false;
    }
    // Reached for a type value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new type is left out.
    return false;
}

void GVCoexProvider::handleConnectionEvent(const platform::Value &event) {
    if (const platform::Dictionary *message = event.dictionary()) {
        // The connection holds: a later failure starts its back-off afresh.
        fReconnectDelay = fOptions.reconnectDelay;
        handleMessage(*message);
        return;
    }
    const platform::ErrorValue *error = event.error();
    if (error == nullptr) {
        generalLog().error("Unexpected RQM connection event: %s", event.description());
        return;
    }
    // An interrupted connection stays usable, so it is kept and the manager is told everything
    // again. An invalid one, handled below, can carry nothing more and has to be replaced.
    if (platform::messaging::isConnectionError(event, platform::messaging::kConnectionInterrupted)) {
        fReconnectDelay = fOptions.reconnectDelay;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            registerAndResendLocked();
        }
        generalLog().error("Coex Event: RQM_ERROR_CONNECTION_INTERRUPTED");
        return;
    }
    if (platform::messaging::isConnectionError(event, platform::messaging::kConnectionInvalid)) {
        generalLog().error("Connection to wireless Coex manager fails");
        generalLog().error("RQM connection error: %s", errorText(*error));
        scheduleReconnect();
        return;
    }
    generalLog().error("RQM connection error: %s", errorText(*error));
}

void GVCoexProvider::handleMessage(const platform::Dictionary &message) {
    generalLog().notice("Received message from DNQ");
    if (unsignedValue(message, kMessageIdKey).value_or(0) != static_cast<uint64_t>(kWiFiStateMessage)) {
        generalLog().error("Receive wrong message from DNQ");
        return;
    }
    const auto argsIt = message.find(kMessageArgsKey);
    if (argsIt == message.end() || !argsIt->second.isDictionary()) {
        return;
    }
    const platform::Dictionary &args = *argsIt->second.dictionary();
    // An absent status reads as 0 and passes. A value above 2 drops the whole message, including a
    // duty cycle that would have been valid.
    const uint64_t fiveG = unsignedValue(args, "kDNVHToRCU15GStatus").value_or(0);
    if (fiveG > 2) {
        generalLog().error("invalid channel %u from DNQ", fiveG);
        return;
    }
    // A message without a duty cycle leaves the stored one; one too large for 16 bits is refused
    // rather than cut into a false change.
    const std::optional<uint64_t> dutyCycle = unsignedValue(args, "kDNVHToRCU1DutyCycle");
    // 65535 is still accepted. 65566 would be cut to 30 by the cast below and look like a genuine
    // change to 30.
    if (dutyCycle && *dutyCycle > std::numeric_limits<uint16_t>::max()) {
        generalLog().error("invalid duty cycle %llu from DNQ", *dutyCycle);
        return;
    }
    const bool wiFiPowerStatus = boolValue(args, "kDNVHToRCU1wiFiPowerStatus");
    generalLog().notice("recevied msg from DNQ State(%d) Channel(%d) DutyCycle(%d)", wiFiPowerStatus, fiveG,
                        dutyCycle.value_or(0));
    // Repeating the stored duty cycle sends no event, so the proxy hears of changes and not of
    // each message.
    if (!dutyCycle || *dutyCycle == fDutyCycle) {
        return;
    }
    fDutyCycle = static_cast<uint16_t>(*dutyCycle);
    // The proxy may be null; the new value is then stored without an event.
    if (fCoexProxy) {
        lumo::LumoCoexEvent coexEvent;
        coexEvent.time = steadyNanoseconds();
        coexEvent.type = lumo::LumoCoexEvent::Type::DutyCycleChanged;
        coexEvent.duty_cycle = fDutyCycle;
        fCoexProxy->ingestEvent(coexEvent);
    }
}

void GVCoexProvider::scheduleReconnect() {
    // Several failures before the timer fires lead to one reconnection, and they neither restart
    // the wait nor double the delay again.
    if (fReconnectPending) {
        return;
    }
    fReconnectPending = true;
    if (!fReconnectTimer) {
        fReconnectTimer = platform::DispatchTimer::create(fQueue);
        fReconnectTimer->setHandler([this] { reconnect(); });
        fReconnectTimer->schedule(fReconnectDelay, platform::DispatchTimer::kNoRepeat, fReconnectDelay / 10);
        fReconnectTimer->resume();
    } else {
        // The timer is reused and was resumed when it was created, so it just needs a new time.
        fReconnectTimer->schedule(fReconnectDelay, platform::DispatchTimer::kNoRepeat, fReconnectDelay / 10);
    }
    generalLog().notice(
        "Connecting to wireless Coex manager again in %lld ms",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fReconnectDelay).count()));
    // Doubles the wait for the next failure up to the limit: with a first delay of 1 s and a limit
    // of 5 s, the waits are 1, 2, 4, 5, 5 s. Opening a new connection does not reset this; a
    // received message or an interruption does.
    fReconnectDelay = std::min(fReconnectDelay * 2, fOptions.maxReconnectDelay);
}

void GVCoexProvider::reconnect() {
    // Cleared first, so that a failure of the new connection can schedule the next attempt.
    fReconnectPending = false;
    std::shared_ptr<platform::messaging::Connection> old;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fConnection) {
            return; // going away
        }
        // The old connection is held here while the new one is set up, then cancelled after the
        // lock is released, because the event handler takes the same lock when a connection is
        // interrupted.
        old = std::move(fConnection);
        connectLocked();
        registerAndResendLocked();
    }
    old->cancel();
}

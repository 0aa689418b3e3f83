/*
 * Talks to the supervisor's registry service over a user client and passes the HID events it
 * monitors to a single handler. connectSupervisor() must succeed before a command or property call
 * can reach the service; until then those calls fail with kNotOpen and report that as an analytics
 * event. HID monitoring needs no such connection: its client calls back through onHIDEvent(), set
 * up to run on the queue given to the constructor. fMutex guards the connection and HID client
 * pointers, but is not held during a service call or while the event handler runs.
 */
#include "libLumoIO/LumoSupervisorInterface.h"

#include "GVCommon.h"
#include "LumoLog.h"
#include "platform/analytics.h"
#include "platform/assert.h"

namespace {

// The payload is built only if the analytics service wants the event.
void sendErrorEvent(const char *event, const char *typeKey, uint64_t type, platform::registry::Status status) {
    // The closure keeps the typeKey pointer, not a copy of the text, so callers must pass a string
    // that outlives it; the ones here pass literals.
    platform::analytics()->send(event, [typeKey, type, status] {
        return platform::Dictionary{{typeKey, platform::Value(static_cast<int32_t>(type))},
                                    {"ErrorCode", platform::Value(static_cast<int32_t>(status))}};
    });
}

// A refused oversized reply is reported as an overrun unless the call failed anyway.
platform::registry::Status refusedStatus(platform::registry::Status status) {
    return status != platform::registry::kSuccess ? status : platform::registry::kOverrun;
}

} // namespace

LumoSupervisorInterface::LumoSupervisorInterface(std::shared_ptr<platform::DispatchQueue> queue)
    : fDispatchQueue(std::move(queue)) {
    OSTRAND_PARAMETER_ASSERT(fDispatchQueue, "fDispatchQueue");
    // Placeholder so that onHIDEvent() can call fHIDEventHandler without testing it; calling an
    // empty std::function would throw. setHIDEventsHandler() asserts a non-empty handler for the
    // same reason.
    fHIDEventHandler = [](const GVLumoHIDEventDataRaw &event) {
        lumo::generalLog().notice("Received HID event, but no handler defined. Data len: %zu", event.data.size());
    };
}

LumoSupervisorInterface::~LumoSupervisorInterface() {
    lumo::generalLog().notice("~LumoSupervisorInterface()");
    std::shared_ptr<platform::hid::EventSystemClient> client;
    {
        // Both members are detached under the lock, but the HID client is called only after it is
        // released, so an event handler that needs fMutex, for example to send a command, is not
        // held up by this thread.
        std::lock_guard<std::mutex> lock(fMutex);
        fConnection.reset();
        client = std::move(fHIDEventSystemClient);
    }
    if (client) {
        // The client may outlive this object; it must not call back into it.
        client->setEventHandler(nullptr);
    }
}

// Returns a shared copy, so the user client stays alive for the caller's whole call even if
// fConnection is reset meanwhile.
std::shared_ptr<platform::registry::UserClient> LumoSupervisorInterface::connection() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fConnection;
}

// Calling this again once connected returns true without a new look-up. A failure leaves
// fConnection empty, so a later call starts over.
bool LumoSupervisorInterface::connectSupervisor() {
    // Held for the whole look-up, so that a call from another thread waits for the connection.
    std::lock_guard<std::mutex> lock(fMutex);
    if (fConnection) {
        return true;
    }
    lumo::generalLog().debug("LumoSupervisorInterface::connectSupervisor");
    auto service = platform::registry::getMatchingService(platform::registry::nameMatching("lumo-supervisor"));
    if (!service) {
        lumo::generalLog().error("[LumoSupervisorInterface] BrakelServiceGetMatchingService failed.");
        return false;
    }
    // Opened into a local first: fConnection is set only when the status is success and the
    // pointer is non-null, so a non-null fConnection always means an opened client.
    std::shared_ptr<platform::registry::UserClient> connection;
    const auto status = service->openUserClient(0, connection);
    service.reset();
    if (status != platform::registry::kSuccess || !connection) {
        lumo::generalLog().error("[LumoSupervisorInterface] BrakelServiceOpen failed.");
        return false;
    }
    fConnection = std::move(connection);
    lumo::generalLog().notice("[LumoSupervisorInterface] Successfully connected to LumoSupervisor");
    return true;
}

void LumoSupervisorInterface::setHIDEventsHandler(HIDEventHandler hidEventHandler) {
    OSTRAND_PARAMETER_ASSERT(hidEventHandler, "hidEventHandler");
    lumo::generalLog().debug("LumoSupervisorInterface::setHIDEventsHandler");
    fHIDEventHandler = std::move(hidEventHandler);
}

// The reply lands in a local buffer and is copied to out after the call, so payload and out may be
// the same vector. out can hold bytes even when the result is false; check the result before using
// them.
bool LumoSupervisorInterface::sendCommandToLumo(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload,
                                                std::vector<uint8_t> &out) {
    lumo::generalLog().debug("LumoSupervisorInterface::sendCommandToLumo");
    std::vector<uint8_t> buffer(kLumoSupervisorOutPayloadLengthMax, 0);
    // Carries the buffer's capacity into the call and the reply's length back: after a 12-byte
    // reply it is 12, and out gets exactly those 12 bytes.
    size_t buffLen = kLumoSupervisorOutPayloadLengthMax;
    const uint64_t scalar = static_cast<uint32_t>(type);
    const auto client = connection();
    auto status = client ? client->callMethod(kCommandSelector, {&scalar, 1}, payload, buffer.data(), &buffLen)
                         : platform::registry::kNotOpen;
    // With no call made, buffLen still holds the full capacity; zeroing it gives the caller an
    // empty reply instead of a buffer full of zeros.
    if (!client) {
        buffLen = 0;
    }
    if (buffLen > kLumoSupervisorOutPayloadLengthMax) {
        // The supervisor's claim is outside input: refuse it rather than trust it.
        lumo::generalLog().error("LumoSupervisorInterface: command %u reply too long (%zu bytes)", scalar, buffLen);
        out.clear();
        status = refusedStatus(status);
    } else {
        out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(buffLen));
    }
    if (status != platform::registry::kSuccess) {
        sendErrorEvent("com.quenta.ostrand.LumoSupervisorCommandError", "CommandType", scalar, status);
    }
    return status == platform::registry::kSuccess;
}

// Expects no reply, hence the null output buffer and length. The result is the only sign of
// failure the caller gets.
bool LumoSupervisorInterface::setLumoProperty(LumoSupervisorPropertyType type, const std::vector<uint8_t> &value) {
    lumo::generalLog().debug("LumoSupervisorInterface::setLumoProperty");
    const uint64_t scalar = static_cast<uint32_t>(type);
    const auto client = connection();
    const auto status = client ? client->callMethod(kSetPropertySelector, {&scalar, 1}, value, nullptr, nullptr)
                               : platform::registry::kNotOpen;
    if (status != platform::registry::kSuccess) {
        sendErrorEvent("com.quenta.ostrand.LumoSupervisorSetPropertyError", "PropertyType", scalar, status);
    }
    return status == platform::registry::kSuccess;
}

bool LumoSupervisorInterface::getLumoProperty(LumoSupervisorPropertyType type, std::vector<uint8_t> &out) {
    lumo::generalLog().debug("LumoSupervisorInterface::getLumoProperty");
    // Grown to the maximum so the call can write straight into out; it is cut to the reported
    // length afterwards, or emptied if that length exceeds the maximum.
    out.resize(kLumoSupervisorOutPayloadLengthMax, 0);
    size_t outPayloadLength = kLumoSupervisorOutPayloadLengthMax;
    const uint64_t scalar = static_cast<uint32_t>(type);
    const auto client = connection();
    auto status = client ? client->callMethod(kGetPropertySelector, {&scalar, 1}, {}, out.data(), &outPayloadLength)
                         : platform::registry::kNotOpen;
    if (!client) {
        outPayloadLength = 0;
    }
    if (outPayloadLength > kLumoSupervisorOutPayloadLengthMax) {
        lumo::generalLog().error("LumoSupervisorInterface: property %u reply too long (%zu bytes)", scalar,
                                 outPayloadLength);
        out.clear();
        status = refusedStatus(status);
    } else {
        out.resize(outPayloadLength);
    }
    if (status != platform::registry::kSuccess) {
        sendErrorEvent("com.quenta.ostrand.LumoSupervisorGetPropertyError", "PropertyType", scalar, status);
    }
    return status == platform::registry::kSuccess;
}

void LumoSupervisorInterface::startReceivingHIDEvents() {
    lumo::generalLog().notice("LumoSupervisorInterface::startReceivingHIDEvents()");
    std::lock_guard<std::mutex> lock(fMutex);
    // stopReceivingHIDEvents() cancels the client but keeps the pointer, so a start after a stop
    // also takes this branch and activates the same object, with its queue, matching and handlers
    // already set.
    if (fHIDEventSystemClient) {
        fHIDEventSystemClient->activate();
        return;
    }
    fHIDEventSystemClient = platform::hid::EventSystemClient::create(platform::hid::EventSystemClient::Type::Monitor);
    fHIDEventSystemClient->setDispatchQueue(fDispatchQueue);
    fHIDEventSystemClient->setMatching({{platform::hid::kPrimaryUsagePageKey, platform::Value(0xFF00u)},
                                        {platform::hid::kPrimaryUsageKey, platform::Value(0x1Bu)}});
    // Captures a bare this, which is why the destructor clears this handler. The reset and cancel
    // handlers below capture nothing and can stay in place.
    fHIDEventSystemClient->setEventHandler(
        [this](platform::hid::ServiceClient *service, platform::hid::Event *event) { onHIDEvent(service, event); });
    fHIDEventSystemClient->setResetHandler([] { lumo::generalLog().notice("LumoSupervisorInterface Reset handler"); });
    fHIDEventSystemClient->setCancelHandler(
        [] { lumo::generalLog().notice("LumoSupervisorInterface Cancel handler"); });
    // Comes last, so the queue, matching and handlers are in place before events can arrive.
    fHIDEventSystemClient->activate();
}

void LumoSupervisorInterface::onHIDEvent(platform::hid::ServiceClient *service, platform::hid::Event *event) {
    lumo::generalLog().debug("LumoSupervisorInterface::onHIDEvent");
    if (service == nullptr) {
        lumo::generalLog().error("onHIDEvent HIDServiceClient is nil");
        return;
    }
    if (event == nullptr) {
        lumo::generalLog().error("onHIDEvent HIDEvent is nil");
        return;
    }
    // raw lives only for this call and is passed by reference, so a handler that needs the event
    // later must copy it. The timestamp is converted from ticks to seconds here.
    const GVLumoHIDEventDataRaw raw{GVCommonConvertTicksToSeconds(event->timestamp), event->data};
    fHIDEventHandler(raw);
}

// Requires an earlier startReceivingHIDEvents(), since the client is created there.
void LumoSupervisorInterface::stopReceivingHIDEvents() {
    std::lock_guard<std::mutex> lock(fMutex);
    OSTRAND_PARAMETER_ASSERT(fHIDEventSystemClient, "fHIDEventSystemClient");
    lumo::generalLog().notice("LumoSupervisorInterface: stopReceivingHIDEvents");
    fHIDEventSystemClient->cancel();
}

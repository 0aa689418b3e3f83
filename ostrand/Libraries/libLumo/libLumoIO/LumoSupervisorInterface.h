// The daemon's path to the chip supervisor: commands and properties down through a user client
// of the "lumo-supervisor" service, reports up as vendor HID events on the owner's queue. A
// thin synchronous transport that knows nothing of the payloads. Commands and properties may come
// from several threads while the owner's queue connects or subscribes: the connection and the HID
// client are guarded, and a call made while the connection is being opened waits for it. The
// handler is set before the subscription starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"
#include "platform/hid.h"
#include "platform/registry.h"

// Selectors passed through unchecked; their values are defined with the supervisor's packets.
enum class LumoSupervisorCommandType : uint32_t;
enum class LumoSupervisorPropertyType : uint32_t;

inline constexpr size_t kLumoSupervisorOutPayloadLengthMax = 1024;

// One report as received; it lives only for the handler call.
struct GVLumoHIDEventDataRaw {
    double timestamp = 0; // host absolute clock, seconds
    std::vector<uint8_t> data;
};

class LumoSupervisorInterface {
public:
    using HIDEventHandler = std::function<void(const GVLumoHIDEventDataRaw &)>;

    static constexpr uint32_t kSetPropertySelector = 1;
    static constexpr uint32_t kGetPropertySelector = 2;
    static constexpr uint32_t kCommandSelector = 3;

    explicit LumoSupervisorInterface(std::shared_ptr<platform::DispatchQueue> queue);
    ~LumoSupervisorInterface();
    LumoSupervisorInterface(const LumoSupervisorInterface &) = delete;
    LumoSupervisorInterface &operator=(const LumoSupervisorInterface &) = delete;

    bool connectSupervisor();
    void setHIDEventsHandler(HIDEventHandler hidEventHandler);
    bool sendCommandToLumo(LumoSupervisorCommandType type, const std::vector<uint8_t> &payload,
                           std::vector<uint8_t> &out);
    bool setLumoProperty(LumoSupervisorPropertyType type, const std::vector<uint8_t> &value);
    bool getLumoProperty(LumoSupervisorPropertyType type, std::vector<uint8_t> &out);
    void startReceivingHIDEvents();
    void onHIDEvent(platform::hid::ServiceClient *service, platform::hid::Event *event);
    void stopReceivingHIDEvents();

private:
    std::shared_ptr<platform::registry::UserClient> connection();

    std::shared_ptr<platform::DispatchQueue> fDispatchQueue;
    std::mutex fMutex; // guards the connection and the HID client
    std::shared_ptr<platform::registry::UserClient> fConnection;
    HIDEventHandler fHIDEventHandler;
    std::shared_ptr<platform::hid::EventSystemClient> fHIDEventSystemClient;
};

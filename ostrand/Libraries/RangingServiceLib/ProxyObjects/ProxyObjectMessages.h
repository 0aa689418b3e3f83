// The records that travel through the proxy objects: messages down to the providers, events
// and measurements up from them. All are plain copyable values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "LumoSupervisorCommands.h"
#include "LumoSupervisorReport.h"
#include "ServiceProvider/LumoServiceRequest.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"

namespace lumo {

// Scheduler -> chip provider.
struct AOPLumoCommandMessage {
    enum class Type : int32_t {
        Unspecified = 0,
        CreateRequest = 1,
        StartRequest = 2,
        StopRequest = 3,
        CancelRequest = 4,
        RawBytesCommand = 5,
        SystemOn = 6,
        SystemOff = 7,
        RefreshConfiguration = 8,
        TriggerFatalErrorHandling = 9,
    };

    Type type = Type::Unspecified;
    serviceattributes::Ticket ticket_id = 0; // 0 for system commands
    std::optional<LumoServiceRequest> request;
    std::optional<LumoStartRangingOptions> start_options;
    // Sent to the supervisor unchanged.
    std::optional<std::pair<LumoSupervisorCommandType, std::vector<uint8_t>>> raw_bytes_cmd;

    bool operator==(const AOPLumoCommandMessage &) const = default;
};

struct AOPLumoPropertyMessage {
    enum class Type : int32_t { Unspecified = 0, SetLumoConnectionlessMacAddress = 1 };

    Type type = Type::Unspecified;
    std::optional<std::array<uint8_t, 8>> mac_address;

    bool operator==(const AOPLumoPropertyMessage &) const = default;
};

enum class LumoInfrastructureEvent : int32_t {
    Unspecified = 0,
    Boot = 1,
    AOPJobsReset = 2,
    Ready = 3,
    Error = 4,
    SystemOff = 5,
};

struct LumoInfraStatusUpdate {
    LumoInfrastructureEvent event = LumoInfrastructureEvent::Unspecified;

    bool operator==(const LumoInfraStatusUpdate &) const = default;
};

// Chip provider -> scheduler.
struct AOPLumoEvent {
    enum class Type : int32_t {
        Unspecified = 0,
        SchedulingTaskStatusUpdate = 1,
        SchedulerError = 2,
        InfrastructureStatusUpdate = 3,
    };

    double time = 0; // steady-clock nanoseconds
    Type type = Type::Unspecified;
    std::optional<LumoInfraStatusUpdate> lumo_infra_status_update;
    std::optional<LumoServiceRequestStatusUpdate> task_status_update;
    std::optional<AOPLumoError> error;
};

struct LumoBluetoothMessage {
    enum class Type : int32_t { Unspecified = 0, GetAdvAddress = 1 };

    Type type = Type::Unspecified;
};

// Bluetooth provider -> scheduler.
struct LumoBluetoothEvent {
    enum class Type : int32_t { Unspecified = 0, AddressRoll = 1 };

    double time = 0; // steady-clock nanoseconds
    Type type = Type::Unspecified;
    std::optional<std::array<uint8_t, 6>> roll_evt; // the new advertising address
};

// Scheduler -> coexistence provider.
struct LumoCoexMessage {
    enum class Type : int32_t { Unspecified = 0, SetChannel = 1, RadioState = 2 };

    Type type = Type::Unspecified;
    std::optional<LumoRadioActivity> radio_activity;
    std::optional<bool> channel9; // false: channel 5; absent: not stated

    bool operator==(const LumoCoexMessage &) const = default;
};

// Coexistence provider -> scheduler.
struct LumoCoexEvent {
    enum class Type : int32_t { DutyCycleChanged = 1 };

    double time = 0; // steady-clock nanoseconds
    Type type = Type::DutyCycleChanged;
    std::optional<uint16_t> duty_cycle;
};

enum class LumoMotionMessageType : int32_t { Unspecified = 0, Start = 1, Stop = 2, SetUpdateInterval = 3 };

// Scheduler -> motion provider.
struct LumoMotionMessage {
    LumoMotionMessageType type = LumoMotionMessageType::Unspecified;
    std::optional<double> update_interval; // seconds; SetUpdateInterval needs it

    bool operator==(const LumoMotionMessage &) const = default;
};

// One device-motion sample, in the units of the platform's device-motion service.
struct LumoDeviceMotion {
    double timestamp = 0;
    std::array<double, 3> user_acceleration{};
    std::array<double, 3> rotation_rate{};
    std::array<double, 4> attitude{}; // quaternion w, x, y, z

    bool operator==(const LumoDeviceMotion &) const = default;
};

// Motion provider -> measurement consumer.
struct LumoMotionEvent {
    enum class Type : int32_t { Unspecified = 0, DeviceMotionUpdate = 1 };

    double time = 0; // the sample's time stamp
    Type type = Type::Unspecified;
    std::optional<LumoDeviceMotion> device_motion_update;
};

enum class RegulatoryEventType : int32_t { UWBDisallowed = 0, UWBAllowed = 1, ConfigurationChanged = 2 };

enum class RegulatoryEventReason : int32_t {
    AirplaneModeChanged = 0,
    CountryGroupChanged = 1,
    CountryChanged = 2,
    BatteryCaseStatusChanged = 3,
    InitComplete = 4,
};

// The reason's name; any value but 1 to 4 prints as "AirplaneModeChanged".
inline const char *regulatoryReasonName(RegulatoryEventReason reason) {
    switch (reason) {
    case RegulatoryEventReason::CountryGroupChanged:
        return "CountryGroupChanged";
    case RegulatoryEventReason::CountryChanged:
        return "CountryChanged";
    case RegulatoryEventReason::BatteryCaseStatusChanged:
        return "BatteryCaseStatusChanged";
    case RegulatoryEventReason::InitComplete:
        return "InitComplete";
    default:
        return "AirplaneModeChanged";
    }
}

// Regulatory provider -> scheduler.
struct RegulatoryEvent {
    RegulatoryEventType type = RegulatoryEventType::UWBDisallowed;
    RegulatoryEventReason reason = RegulatoryEventReason::AirplaneModeChanged;
};

// Library -> regulatory provider; nothing in the library sends one.
struct RegulatoryMessage {
    int32_t type = 0;
};

// No source produces these yet; the kind is all a consumer can see.
struct LumoSecureElementEvent {
    int64_t kind = 0;
};

// A transport's message from a remote peer.
struct LumoPeerMessage {
    enum class Type : int32_t { Connection = 0, Disconnection = 1, Data = 2 };

    uint64_t peer_id = 0;
    Type type = Type::Connection;
    std::optional<std::vector<uint8_t>> peer_msg; // present with Data
};

} // namespace lumo

// The vocabulary of a ranging request: role, ranging mode, priority, infrastructure technology
// and computation preference, with their printable names, and the ticket of a registered request.
#pragma once

#include <cstdint>
#include <string>

namespace lumo::serviceattributes {

// Assigned by the request database on registration; the first value is 1.
using Ticket = std::uint16_t;

enum class Role : std::uint8_t {
    Initiator = 0,
    Responder = 1,
    Unspecified = 100,
};

enum class MacMode : std::int32_t {
    Unspecified = 0,
    PointToShare = 1,
    IB2 = 2, // served by the supervisor packet builder; has no printable name
    PeerToPeer = 3,
    Jask = 4,
    MultiSession = 5,
};

enum class Priority : std::int32_t {
    SystemInitiated = 1,
    UserInitiatedBackground = 2,
    UserInitiatedForeground = 3,
};

enum class Technology : std::int32_t {
    Lumo = 1,
    Bluetooth = 2,
    AOP = 3,
};

// The computation preference of a request.
enum class MeasurementType : std::int32_t {
    Unspecified = 0,
    Raw = 1,
    SensorFusion = 2,
    RawAndSensorFusion = 3,
};

inline std::string toString(Role role) {
    switch (role) {
    case Role::Initiator:
        return "Initiator";
    case Role::Responder:
        return "Responder";
    default:
        return "Unspecified";
    }
}

inline std::string toString(MacMode mode) {
    switch (mode) {
    case MacMode::PointToShare:
        return "PointToShare";
    case MacMode::IB2:
        return "<invalid>";
    case MacMode::PeerToPeer:
        return "PeerToPeer";
    case MacMode::Jask:
        return "Jask";
    case MacMode::MultiSession:
        return "MultiSession";
    default:
        return "Unspecified";
    }
}

inline std::string toString(Priority priority) {
    switch (priority) {
    case Priority::SystemInitiated:
        return "SystemInitiated";
    case Priority::UserInitiatedBackground:
        return "UserInitiatedBackground";
    case Priority::UserInitiatedForeground:
        return "UserInitiatedForeground";
    default:
        return "Unspecified";
    }
}

inline std::string toString(Technology technology) {
    switch (technology) {
    case Technology::Lumo:
        return "Lumo";
    case Technology::Bluetooth:
        return "Bluetooth";
    case Technology::AOP:
        return "AOP";
    default:
        return "Unspecified";
    }
}

constexpr bool wantsSensorFusion(MeasurementType type) {
    return type == MeasurementType::SensorFusion || type == MeasurementType::RawAndSensorFusion;
}

constexpr bool wantsRawAndSensorFusion(MeasurementType type) { return type == MeasurementType::RawAndSensorFusion; }

} // namespace lumo::serviceattributes

// Steps the record builders share: the time stamp, the chip-message envelope and the tests
// that every value passes before it goes into an enumeration field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "TQBLogEntry.pb.h"
#include "TQBLumoCommunicationEvent.pb.h"
#include "TQBOstrand.pb.h"
#include "TQBRangeAndAoaSolution.pb.h"

namespace lumo::protobuf::detail {

namespace lce = TQB::LogEntry::Lumo::LumoCommunicationEvent;
namespace ost = TQB::LogEntry::Ostrand;
using Root = TQB::LogEntry::LogEntry;
using SensorFusionRecord = TQB::LogEntry::Lumo::RangeAndAoaSolution_SensorFusion;

// One sample of the three clocks into event_record_time; false (logged, nothing set) when the
// sample failed.
bool populateTimestamps(Root &root);

// The chip-message envelope with its category and type; the time stamp is set when it can be.
lce::LumoMessage *makeLumoMessage(Root &root, lce::LumoMessageCategory category, lce::LumoMessageType type);

// Each logs its error for a value outside the schema's enumeration.
std::optional<lce::LumoErrorCode> toPbErrorCode(int value);
std::optional<lce::LumoSessionType> toPbSessionType(int value);
// False when the status is outside the schema's error codes.
bool fillSessionStatusEntry(lce::SessionStatusEntry *entry, int status, uint16_t sessionId);

// The chip's device type in the log's numbering.
ost::DeviceType toPbDeviceType(int deviceType);

// The eight bytes of an address, least significant first, as the chip sends them.
std::string addressBytes(uint64_t address);
std::string addressBytes(const std::array<uint8_t, 8> &address);

} // namespace lumo::protobuf::detail

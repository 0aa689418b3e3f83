// A ranging request as a client asks for it, the records that travel with it once it is
// registered, and the default requests the client services start from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoServiceAttributes.h"

namespace lumo {

struct LumoDeviceDescriptor {
    int32_t type = 0;
    std::optional<std::array<uint8_t, 16>> uuid;
    std::optional<std::array<uint8_t, 8>> lumo_mac_address;
    std::optional<std::array<uint8_t, 6>> bt_adv_address;

    bool operator==(const LumoDeviceDescriptor &) const = default;
};

// Chip session parameters; only the present ones reach the chip's range-enable command.
struct RangeEnableParameters {
    std::optional<uint8_t> ses_role;
    std::optional<uint8_t> tx_ant_mask;
    std::optional<uint8_t> rx_ant_mask;
    std::optional<uint8_t> rx_sync_search_ant_mask;
    std::optional<uint8_t> tx_preamble;
    std::optional<uint8_t> rx_preamble;
    std::optional<uint8_t> tx_pkt_type;
    std::optional<uint8_t> rx_pkt_type;
    std::optional<uint8_t> tx_mslot_sz_250us; // units of 0.25 ms
    std::optional<uint8_t> rx_mslot_sz_250us; // units of 0.25 ms
    std::optional<uint16_t> debug_flags;
    std::optional<uint64_t> start_time;
    std::optional<uint32_t> start_time_uncertainty;
    std::optional<uint8_t> rf_channel;
    std::optional<uint8_t> dual_ranging_enable;
    std::optional<uint8_t> tx_ant_mask2;
    std::optional<uint8_t> rx_ant_mask2;
    std::optional<uint8_t> rx_sync_search_ant_mask2;
    std::optional<int16_t> soi_rssi_thd2;
    std::optional<uint16_t> interval_ms;
    std::optional<uint64_t> base_mac_addr;
    std::optional<uint16_t> interval_min_ms;
    std::optional<uint16_t> interval_max_ms;
    std::optional<uint8_t> naccess_slots_min;
    std::optional<uint8_t> naccess_slots_max;
    std::optional<uint64_t> peer_addr;

    bool operator==(const RangeEnableParameters &) const = default;
};

struct LumoChainedServiceRequest;

struct LumoServiceRequest {
    // Aborts when role or mac_mode is Unspecified.
    LumoServiceRequest(serviceattributes::Role role, serviceattributes::MacMode mac_mode,
                       std::optional<LumoDeviceDescriptor> peer,
                       serviceattributes::MeasurementType computation_preference, serviceattributes::Priority priority,
                       RangeEnableParameters range_enable_params);
    // Multi-session requests; nothing is checked.
    LumoServiceRequest(serviceattributes::Role role, serviceattributes::MacMode mac_mode,
                       std::optional<LumoDeviceDescriptor> peer,
                       serviceattributes::MeasurementType computation_preference, serviceattributes::Priority priority,
                       std::vector<LumoChainedServiceRequest> daisy_chained_requests,
                       RangeEnableParameters range_enable_params);

    // "[Role]: <role>, [MacMode]: <mode>\n"
    std::string description() const;

    bool operator==(const LumoServiceRequest &) const;

    serviceattributes::Role role;
    serviceattributes::MacMode mac_mode;
    std::optional<LumoDeviceDescriptor> peer;
    serviceattributes::MeasurementType computation_preference;
    serviceattributes::Priority priority;
    RangeEnableParameters range_enable_params;
    std::vector<LumoChainedServiceRequest> daisy_chained_requests;
};

struct LumoChainedServiceRequest {
    LumoServiceRequest request; // its peer carries lumo_mac_address
    int32_t trigger_event = 0;  // 0 is unspecified
    uint64_t time_ticks = 0;    // chip clock ticks (38.4 MHz)
    int32_t chained_param = 0;
    uint64_t peer_lumo_mac_address = 0;

    bool operator==(const LumoChainedServiceRequest &) const = default;
};

enum class LumoServiceRequestStatus : int32_t {
    RangingDidStart = 1,
    RangingStopped = 2,
    RequestInvalidated = 3,
    JobStart = 4,
    JobStop = 5,
    InvalidServiceRequest_Internal = 6,
    ServiceDenied_Internal = 7,
    NewServiceRequestDenied_Internal = 8,
    TriggerRangingStopDenied_Internal = 9,
    TriggerRangingStartDenied_Internal = 10,
    CancelServiceRequestDenied_Internal = 11,
    ServiceRequestReceived_Internal = 12,
};

// The status's name; "Unspecified" for any other value.
std::string toString(LumoServiceRequestStatus status);

struct LumoServiceRequestStatusUpdate {
    serviceattributes::Ticket ticket_id = 0;
    LumoServiceRequestStatus status = LumoServiceRequestStatus::RangingDidStart;
    uint32_t status_info = 0; // from the supervisor report, passed on unchanged

    bool operator==(const LumoServiceRequestStatusUpdate &) const = default;
};

// Options of a user-triggered start.
struct LumoStartRangingOptions {
    std::optional<LumoDeviceDescriptor> peer;
    uint64_t start_time_ticks = 0; // chip clock ticks (38.4 MHz)
    uint32_t start_param = 0;
    int32_t start_time_base = 0; // 0 is unspecified

    bool operator==(const LumoStartRangingOptions &) const = default;
};

struct AntennaMasks {
    uint8_t antennaMask = 0;
    uint8_t secondPairMask = 0;

    bool operator==(const AntennaMasks &) const = default;
};

// Masks of a chip device type; none for device types outside 0 to 4.
std::optional<AntennaMasks> antennaMasksForDeviceType(int32_t deviceType, bool companion);

// Masks of this device's chip (device type read once per process). For a device type without
// masks neither output is written.
void deviceAntennaMasks(uint8_t &antennaMask, uint8_t &secondPairMask, bool companion);

// Default requests for this device's chip.
LumoServiceRequest defaultPointToShareInitiatorRequest();
LumoServiceRequest defaultPointToShareResponderRequest();
LumoServiceRequest defaultCompanionRequest(const LumoDeviceDescriptor &peer);
LumoServiceRequest defaultPeerToPeerInitiatorRequest(const LumoDeviceDescriptor &peer);
LumoServiceRequest defaultPeerToPeerResponderRequest(const LumoDeviceDescriptor &peer);

// The same for a given chip device type. A device type without masks leaves the mask fields
// absent, so the chip keeps its own antenna choice.
LumoServiceRequest defaultPointToShareInitiatorRequest(int32_t deviceType);
LumoServiceRequest defaultPointToShareResponderRequest(int32_t deviceType);
LumoServiceRequest defaultCompanionRequest(const LumoDeviceDescriptor &peer, int32_t deviceType);
LumoServiceRequest defaultPeerToPeerInitiatorRequest(const LumoDeviceDescriptor &peer, int32_t deviceType);
LumoServiceRequest defaultPeerToPeerResponderRequest(const LumoDeviceDescriptor &peer, int32_t deviceType);

} // namespace lumo

/*
 * Builds ranging requests with preset chip parameters, looks up antenna masks, and gives requests
 * and statuses a text form. A default request without a device type takes the chip's cached one
 * and calls its overload with that type. The overload looks up the masks, lets commonParams fill
 * the shared fields, directly or through peerToPeerRequest, and then sets what is particular to
 * its mode and role. That order matters, because some of the later assignments replace values
 * commonParams has already set.
 */
#include "ServiceProvider/LumoServiceRequest.h"

#include <utility>

#include "ChipDeviceType.h"
#include "platform/assert.h"

namespace lumo {

using serviceattributes::MacMode;
using serviceattributes::MeasurementType;
using serviceattributes::Priority;
using serviceattributes::Role;

// In the body, role and mac_mode name the parameters, which still hold their values because they
// were copied. The parameters peer and range_enable_params have been moved from by then, so a
// check on those two would have to read the members through this.
LumoServiceRequest::LumoServiceRequest(Role role, MacMode mac_mode, std::optional<LumoDeviceDescriptor> peer,
                                       MeasurementType computation_preference, Priority priority,
                                       RangeEnableParameters range_enable_params)
    : role(role), mac_mode(mac_mode), peer(std::move(peer)), computation_preference(computation_preference),
      priority(priority), range_enable_params(std::move(range_enable_params)) {
    OSTRAND_ASSERT_COND(role != serviceattributes::Role::Unspecified);
    OSTRAND_ASSERT_COND(mac_mode != serviceattributes::MacMode::Unspecified);
}

// A call with seven arguments lands here even when the chained vector is empty, and so goes
// without the two asserts of the shorter constructor.
LumoServiceRequest::LumoServiceRequest(Role role, MacMode mac_mode, std::optional<LumoDeviceDescriptor> peer,
                                       MeasurementType computation_preference, Priority priority,
                                       std::vector<LumoChainedServiceRequest> daisy_chained_requests,
                                       RangeEnableParameters range_enable_params)
    : role(role), mac_mode(mac_mode), peer(std::move(peer)), computation_preference(computation_preference),
      priority(priority), range_enable_params(std::move(range_enable_params)),
      daisy_chained_requests(std::move(daisy_chained_requests)) {}

// Leaves out the peer, the priority and the chip parameters, so unequal requests can give the same
// text.
std::string LumoServiceRequest::description() const {
    return "[Role]: " + serviceattributes::toString(role) + ", [MacMode]: " + serviceattributes::toString(mac_mode) +
           "\n";
}

// Written out: a defaulted comparison through the recursive chained vector crashes clang 14.
bool LumoServiceRequest::operator==(const LumoServiceRequest &other) const {
    // A field added to the struct has to be added here by hand, or requests that differ only in it
    // compare equal. Comparing the chained vectors comes back to this operator for each nested
    // request.
    return role == other.role && mac_mode == other.mac_mode && peer == other.peer &&
           computation_preference == other.computation_preference && priority == other.priority &&
           range_enable_params == other.range_enable_params && daisy_chained_requests == other.daisy_chained_requests;
}

// The switch has no default label, so a compiler with switch warnings enabled can point out an
// enumerator that lacks a name. A value outside the enum, such as 0, matches no case and falls
// through to the last return.
std::string toString(LumoServiceRequestStatus status) {
    switch (status) {
    case LumoServiceRequestStatus::RangingDidStart:
        return "RangingDidStart";
    case LumoServiceRequestStatus::RangingStopped:
        return "RangingStopped";
    case LumoServiceRequestStatus::RequestInvalidated:
        return "RequestInvalidated";
    case LumoServiceRequestStatus::JobStart:
        return "JobStart";
    case LumoServiceRequestStatus::JobStop:
        return "JobStop";
    case LumoServiceRequestStatus::InvalidServiceRequest_Internal:
        return "InvalidServiceRequest_Internal";
    case LumoServiceRequestStatus::ServiceDenied_Internal:
        return "ServiceDenied_Internal";
    case LumoServiceRequestStatus::NewServiceRequestDenied_Internal:
        return "NewServiceRequestDenied_Internal";
    case LumoServiceRequestStatus::TriggerRangingStopDenied_Internal:
        return "TriggerRangingStopDenied_Internal";
    case LumoServiceRequestStatus::TriggerRangingStartDenied_Internal:
        return "TriggerRangingStartDenied_Internal";
    case LumoServiceRequestStatus::CancelServiceRequestDenied_Internal:
        return "CancelServiceRequestDenied_Internal";
    case LumoServiceRequestStatus::ServiceRequestReceived_Internal:
        return "ServiceRequestReceived_Internal";
    }
    return "Unspecified";
}

// The device type is the index into the table, and companion affects only the second mask. Type 1
// with companion set gives {8, 4}, type 1 without it gives {8, 0}, and type 5 gives no masks.
std::optional<AntennaMasks> antennaMasksForDeviceType(int32_t deviceType, bool companion) {
    static constexpr uint8_t kMaskByDeviceType[] = {2, 8, 8, 4, 4};
    // Has to come before the table is indexed. The upper bound 4 is the last index of the five
    // entries, so the bound and the table must change together.
    if (deviceType < 0 || deviceType > 4) {
        return std::nullopt;
    }
    // The conditional yields a non-constant int, which the braces would reject as a narrowing
    // conversion without the cast.
    return AntennaMasks{kMaskByDeviceType[deviceType], static_cast<uint8_t>(companion ? 4 : 0)};
}

namespace {

// Read once: the chip's device type does not change while the process runs.
int32_t cachedChipDeviceType() {
    // The initialisation of a local static runs once even when several threads arrive together.
    // Whatever the first read returns is kept, so a value outside 0 to 4 would leave later calls
    // without masks too.
    static const int32_t deviceType = currentChipDeviceType();
    return deviceType;
}

// Keeps "no masks" apart from a mask of 0: the first gives an absent field, the second a present
// one.
std::optional<uint8_t> antennaMask(const std::optional<AntennaMasks> &masks) {
    return masks ? std::optional<uint8_t>(masks->antennaMask) : std::nullopt;
}

// Without companion the result for a known device type is a present 0, not an absent value.
std::optional<uint8_t> secondPairMask(const std::optional<AntennaMasks> &masks) {
    return masks ? std::optional<uint8_t>(masks->secondPairMask) : std::nullopt;
}

} // namespace

// The caller should set both variables beforehand, since nothing returned tells whether they were
// written.
void deviceAntennaMasks(uint8_t &antennaMask, uint8_t &secondPairMask, bool companion) {
    if (const auto masks = antennaMasksForDeviceType(cachedChipDeviceType(), companion)) {
        antennaMask = masks->antennaMask;
        secondPairMask = masks->secondPairMask;
    }
}

namespace {

// The fields every default request sets; transmit and receive sides always match.
RangeEnableParameters commonParams(const std::optional<AntennaMasks> &masks, uint8_t sesRole, uint8_t preamble,
                                   uint8_t pktType, uint8_t mslotSize, uint16_t debugFlags) {
    // Fields that neither this function nor its caller assigns stay absent, such as rf_channel and
    // start_time.
    RangeEnableParameters params;
    params.ses_role = sesRole;
    params.tx_ant_mask = antennaMask(masks);
    params.tx_preamble = preamble;
    params.rx_preamble = preamble;
    params.tx_pkt_type = pktType;
    params.rx_pkt_type = pktType;
    // The point-to-share requests pass 12, which is 3 ms in these units; the peer-to-peer and
    // companion requests pass 0.
    params.tx_mslot_sz_250us = mslotSize;
    params.rx_mslot_sz_250us = mslotSize;
    params.debug_flags = debugFlags;
    params.tx_ant_mask2 = secondPairMask(masks);
    // These zeros are present values, so they count as set, unlike an absent field. The companion
    // request overwrites the two receive masks afterwards.
    params.rx_ant_mask2 = 0;
    params.rx_sync_search_ant_mask2 = 0;
    params.soi_rssi_thd2 = 0;
    return params;
}

// Initiator and responder differ only in role and session role.
LumoServiceRequest peerToPeerRequest(Role role, uint8_t sesRole, const LumoDeviceDescriptor &peer, int32_t deviceType) {
    // Only the transmit masks depend on the device type. The receive masks below are fixed numbers
    // and are set even when the lookup finds nothing.
    RangeEnableParameters params = commonParams(antennaMasksForDeviceType(deviceType, false), sesRole, 2, 0, 0, 2);
    params.rx_ant_mask = 11;
    params.rx_sync_search_ant_mask = 1;
    params.dual_ranging_enable = 1;
    params.interval_ms = 50;
    return LumoServiceRequest(role, MacMode::PeerToPeer, peer, MeasurementType::Raw, Priority::UserInitiatedForeground,
                              params);
}

} // namespace

// Equal minimum and maximum pin the interval to 100 ms and the slots to 17. The sync search mask
// follows the transmit mask of the device type, while rx_ant_mask is fixed.
LumoServiceRequest defaultPointToShareInitiatorRequest(int32_t deviceType) {
    const auto masks = antennaMasksForDeviceType(deviceType, false);
    RangeEnableParameters params = commonParams(masks, 0, 0, 0, 12, 2);
    params.rx_ant_mask = 11;
    params.rx_sync_search_ant_mask = antennaMask(masks);
    params.interval_min_ms = 100;
    params.interval_max_ms = 100;
    params.naccess_slots_min = 17;
    params.naccess_slots_max = 17;
    return LumoServiceRequest(Role::Initiator, MacMode::PointToShare, std::nullopt, MeasurementType::RawAndSensorFusion,
                              Priority::UserInitiatedForeground, params);
}

// The ranges of 75 to 1000 ms and 1 to 32 slots contain the fixed 100 ms and 17 slots of the
// initiator default. Both receive masks follow the device type here.
LumoServiceRequest defaultPointToShareResponderRequest(int32_t deviceType) {
    const auto masks = antennaMasksForDeviceType(deviceType, false);
    RangeEnableParameters params = commonParams(masks, 1, 0, 0, 12, 3);
    params.rx_ant_mask = antennaMask(masks);
    params.rx_sync_search_ant_mask = antennaMask(masks);
    params.interval_min_ms = 75;
    params.interval_max_ms = 1000;
    params.naccess_slots_min = 1;
    params.naccess_slots_max = 32;
    return LumoServiceRequest(Role::Responder, MacMode::PointToShare, std::nullopt, MeasurementType::Raw,
                              Priority::UserInitiatedBackground, params);
}

// The values 11 and 1, which peerToPeerRequest gives the first pair of receive masks, go to the
// second pair here, and the first pair gets 4. For device type 0 the transmit masks come out as 2
// and 4.
LumoServiceRequest defaultCompanionRequest(const LumoDeviceDescriptor &peer, int32_t deviceType) {
    RangeEnableParameters params = commonParams(antennaMasksForDeviceType(deviceType, true), 1, 1, 4, 0, 3);
    params.rx_ant_mask = 4;
    params.rx_sync_search_ant_mask = 4;
    params.dual_ranging_enable = 0;
    params.rx_ant_mask2 = 11;
    params.rx_sync_search_ant_mask2 = 1;
    params.interval_ms = 50;
    return LumoServiceRequest(Role::Responder, MacMode::PeerToPeer, peer, MeasurementType::Raw,
                              Priority::UserInitiatedForeground, params);
}

// Session role 0 goes with Initiator and 1 with Responder in all the defaults. The two are passed
// separately, and peerToPeerRequest does not check that they agree.
LumoServiceRequest defaultPeerToPeerInitiatorRequest(const LumoDeviceDescriptor &peer, int32_t deviceType) {
    return peerToPeerRequest(Role::Initiator, 0, peer, deviceType);
}

LumoServiceRequest defaultPeerToPeerResponderRequest(const LumoDeviceDescriptor &peer, int32_t deviceType) {
    return peerToPeerRequest(Role::Responder, 1, peer, deviceType);
}

// A changed default belongs in the overload that takes a device type, so that both forms keep
// giving the same request.
LumoServiceRequest defaultPointToShareInitiatorRequest() {
    return defaultPointToShareInitiatorRequest(cachedChipDeviceType());
}

LumoServiceRequest defaultPointToShareResponderRequest() {
    return defaultPointToShareResponderRequest(cachedChipDeviceType());
}

LumoServiceRequest defaultCompanionRequest(const LumoDeviceDescriptor &peer) {
    return defaultCompanionRequest(peer, cachedChipDeviceType());
}

LumoServiceRequest defaultPeerToPeerInitiatorRequest(const LumoDeviceDescriptor &peer) {
    return defaultPeerToPeerInitiatorRequest(peer, cachedChipDeviceType());
}

LumoServiceRequest defaultPeerToPeerResponderRequest(const LumoDeviceDescriptor &peer) {
    return defaultPeerToPeerResponderRequest(peer, cachedChipDeviceType());
}

} // namespace lumo

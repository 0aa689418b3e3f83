/*
 * Turns the client-side value types and numeric codes into readable text and builds the two
 * records that take all their fields at once. Optional data and readings flagged invalid get a
 * placeholder, so a description keeps every label in a fixed order whatever is absent. The name
 * functions accept raw integers and fall back to a text with the number in it, so an unlisted code
 * still yields a usable string.
 */
#include "platform/client/GVClientTypes.h"

#include "platform/format.h"

namespace {
// The optional is tested before it is dereferenced, so absent data prints as "(none)" while
// present data, even of zero length, goes through Value's own description.
std::string dataOrNone(const std::optional<platform::Data> &data) {
    return data ? platform::Value(*data).description() : std::string("(none)");
}
} // namespace

std::string GVRemoteDevice::description() const {
    return "<GVRemoteDevice lumoMACAddress: " + dataOrNone(lumoMACAddress) +
           ", btAdvAddress: " + dataOrNone(btAdvAddress) + ", deviceType: " + std::to_string(deviceType) +
           ", UUID: " + dataOrNone(UUID) + ">";
}

// Several neighbouring parameters share a type, so the compiler accepts swapped arguments such as
// range_m and rangeUnc_m; callers must keep this exact order.
GVLumoSolution::GVLumoSolution(int32_t variant, uint64_t macAddr, double hostAbsTime_sec, bool hostContTimeValid,
                               double hostContTime_sec, double range_m, double rangeUnc_m, bool azValid, bool elValid,
                               double az_deg, double el_deg, double azUnc_deg, double elUnc_deg, double fovConfidence,
                               bool soiRssiValid, double soiRssi_dBm, int32_t antennaType)
    : variant(variant), macAddr(macAddr), hostAbsTime_sec(hostAbsTime_sec), hostContTimeValid(hostContTimeValid),
      hostContTime_sec(hostContTime_sec), range_m(range_m), rangeUnc_m(rangeUnc_m), azValid(azValid), elValid(elValid),
      az_deg(az_deg), el_deg(el_deg), azUnc_deg(azUnc_deg), elUnc_deg(elUnc_deg), fovConfidence(fovConfidence),
      soiRssiValid(soiRssiValid), soiRssi_dBm(soiRssi_dBm), antennaType(antennaType) {}

// Each validity flag decides whether its reading is printed or replaced by "-". An uncertainty is
// shown only with its reading: a valid azimuth of 12.5 with uncertainty 1.25 gives "12.50 (1.25)",
// and an invalid one gives "-" for both. Range has no flag and is printed unconditionally.
std::string GVLumoSolution::description() const {
    return platform::format("<GVLumoSolution variant: %d, macAddr: 0x%llx, hostAbsTime_sec: %.6f, hostContTime_sec: "
                            "%s, range_m: %.3f (%.3f), az_deg: %s, el_deg: %s, fovConfidence: %.3f, soiRssi_dBm: %s, "
                            "antennaType: %d>",
                            variant, macAddr, hostAbsTime_sec,
                            hostContTimeValid ? platform::format("%.6f", hostContTime_sec) : std::string("-"), range_m,
                            rangeUnc_m, azValid ? platform::format("%.2f (%.2f)", az_deg, azUnc_deg) : std::string("-"),
                            elValid ? platform::format("%.2f (%.2f)", el_deg, elUnc_deg) : std::string("-"),
                            fovConfidence, soiRssiValid ? platform::format("%.1f", soiRssi_dBm) : std::string("-"),
                            antennaType);
}

GVChipInfo::GVChipInfo(uint64_t UCID, uint16_t chipID, uint16_t boardID, uint32_t bootMode, uint8_t prodMode,
                       uint8_t secureMode, uint8_t securityDomain)
    : UCID(UCID), chipID(chipID), boardID(boardID), bootMode(bootMode), prodMode(prodMode), secureMode(secureMode),
      securityDomain(securityDomain) {}

namespace {
// Shared fallback for the name functions below; 42, when no case names it, becomes "<unknown 42>".
std::string unknown(long long value) { return "<unknown " + std::to_string(value) + ">"; }
} // namespace

// The switch runs over a plain integer, so a newly added state without a case here draws no
// missing-enumerator warning and ends in the fallback.
std::string GVRangingServiceStateName(uint64_t state) {
    switch (state) {
    case GVRangingServiceStateUnknown:
        return "Unknown";
    case GVRangingServiceStateReady:
        return "Ready";
    case GVRangingServiceStateError:
        return "Error";
    case GVRangingServiceStateOff:
        return "Off";
    default:
        return unknown(static_cast<long long>(state));
    }
}

std::string GVRangingRequestStatusName(uint64_t status) {
    switch (status) {
    case GVRangingRequestStatusUnknown:
        return "Unknown";
    case GVRangingRequestStatusRangingDidStart:
        return "RangingDidStart";
    case GVRangingRequestStatusRangingStopped:
        return "RangingStopped";
    case GVRangingRequestStatusRequestInvalidated:
        return "RequestInvalidated";
    default:
        return unknown(static_cast<long long>(status));
    }
}

// Configured is the one state with a name here; any other value, negative ones included, is shown
// by number.
std::string GVRemoteDeviceStateName(int64_t state) {
    return state == GVRemoteDeviceStateConfigured ? "Configured" : unknown(state);
}

/*
 * Copies chip responses field by field into the client's own record types, keeping no state and
 * leaving the source untouched.
 */
#include "GVClientRecords.h"

GVHelloResponse GVMakeHelloResponse(const Lumo::HelloResponse &hello) {
    GVHelloResponse out;
    out.firmwareVersion = hello.firmwareVersion;
    out.hsiMajor = hello.hsiMajor;
    out.hsiMinor = hello.hsiMinor;
    out.hardwareVersion = static_cast<uint16_t>(hello.hardwareVersion);
    // The optional block stays unset when the chip sent none, so a client can tell absence from
    // zeros.
    if (const auto &more = hello.additionalInfo) {
        out.additionalInfo = GVHelloResponse::AdditionalInfo{
            more->length,          more->apFirmwareVersion,      more->dspFirmwareVersion,
            more->target,          more->calibrationDataVersion, more->moduleId,
            more->modemInitVersion};
    }
    return out;
}

GVGetPowerStatsResponse GVMakeGetPowerStatsResponse(const Lumo::GetPowerStatsResponse &s) {
    // Values are matched to the record by position, not by name: a reordered field on either side
    // could still compile and report one duration as another.
    return GVGetPowerStatsResponse{s.sleepDuration,
                                   s.wakeDuration,
                                   s.singleAntennaSearchDuration,
                                   s.doubleAntennaSearchDuration,
                                   s.singleChainRxPacketDuration,
                                   s.doubleChainRxPacketDuration,
                                   s.tripleChainRxPacketDuration,
                                   s.dspProcessingDuration,
                                   s.txDuration,
                                   s.receivedPacketsCount,
                                   s.transmittedPacketsCount};
}

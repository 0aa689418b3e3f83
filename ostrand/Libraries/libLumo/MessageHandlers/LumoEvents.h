// The chip's event payloads as records, and their decoders. Every decoder takes the whole
// chip message (header word at offsets 0-3) and throws std::range_error (sizes, enumerated
// values) or std::runtime_error (missing hello) with a fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoTypes.h"

namespace lumo {

struct AoaHypothesis {
    double azimuthDeg = 0;
    double elevationDeg = 0;
    double rawUncertaintyMetric = 0; // 0..1
    std::optional<double> measEngAzimuthUncertaintyDegrees;
    std::optional<double> measEngElevationUncertaintyDegrees;
};

} // namespace lumo

namespace Lumo {

struct RangeResultEvent {
    RangeResultEvent() = default;
    // Unless anglesAreAzEl is set, each hypothesis's two angles are spherical (phi, theta) and
    // are replaced by azimuth and elevation.
    RangeResultEvent(uint16_t sessionStatus, uint16_t sessionId, uint8_t sessionType, double timestampSec,
                     uint16_t cycleIndex, uint8_t deviceIndex, uint64_t deviceMacAddress, double tofPicosec,
                     std::vector<lumo::AoaHypothesis> aoaHypotheses, double rssiDbm, double soiRssiDbm,
                     std::optional<double> aoaFirstPathSnrCenterDb, std::optional<double> aoaFirstPathSnrVerticalDb,
                     std::optional<double> aoaFirstPathSnrHorizontalDb, double carrierFrequencyOffsetPpt,
                     double tofUncertaintyPicosec, std::optional<double> azimuthPdoaDeg,
                     std::optional<double> elevationPdoaDeg, uint16_t panId, std::optional<double> anchorTimeOffsetSec,
                     uint8_t winningTxAntennaMask, std::optional<double> aoaFirstPathIndexCenter,
                     std::optional<double> aoaFirstPathIndexVertical, std::optional<double> aoaFirstPathIndexHorizontal,
                     bool anglesAreAzEl = false);

    uint16_t sessionStatus = 0;
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    double timestampSec = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    uint64_t deviceMacAddress = 0;
    double tofPicosec = 0;
    std::vector<lumo::AoaHypothesis> aoaHypotheses;
    double rssiDbm = 0;
    double soiRssiDbm = 0;
    std::optional<double> aoaFirstPathSnrCenterDb;
    std::optional<double> aoaFirstPathSnrVerticalDb;
    std::optional<double> aoaFirstPathSnrHorizontalDb;
    double carrierFrequencyOffsetPpt = 0;
    double tofUncertaintyPicosec = 0;
    std::optional<double> azimuthPdoaDeg;
    std::optional<double> elevationPdoaDeg;
    uint16_t panId = 0;
    std::optional<double> anchorTimeOffsetSec;
    double rangeMeters = 0;
    uint8_t winningTxAntennaMask = 0;
    std::optional<double> aoaFirstPathIndexCenter;
    std::optional<double> aoaFirstPathIndexVertical;
    std::optional<double> aoaFirstPathIndexHorizontal;
    std::optional<double> rangeUncMeters;        // filled by the measurement engine
    std::optional<double> fieldOfViewConfidence; // filled by the measurement engine
};

struct RangeCompleteEvent {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    uint16_t sessionId = 0;
    LumoErrorCode reason = LumoErrorCode::SUCCESS;
};

struct RangeDebugEvent {
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    uint16_t cycleIndex = 0;
    uint8_t deviceIndex = 0;
    std::array<uint8_t, 8> deviceMacAddress{};
    uint64_t macAddress = 0;
    double txTime1Sec = 0;
    double rxTime1Sec = 0;
    double txTime2Sec = 0;
    double rxTime2Sec = 0;
    double txTime3Sec = 0;
    double rxTime3Sec = 0;
    double rxTimeUncertainty1Sec = 0;
    double rxTimeUncertainty2Sec = 0;
    // rx1 chain1 RSSI, rx1 chain1 SOI RSSI, rx1 chain2 RSSI, ..., rx2 chain3 SOI RSSI.
    std::array<double, 12> rssiDbm{};
};

struct FactoryTestCommandCompleteEvent {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    uint16_t completedCommandOid = 0;
    uint16_t value = 0;
};

struct CoexCriticalEvent {
    LumoErrorCode status = LumoErrorCode::SUCCESS;
    uint64_t timestamp = 0;
    uint8_t requester = 0; // 0 Wi-Fi, 1 LAA
    uint8_t operation = 0; // 0 pause, 1 resume
    uint8_t chipState = 0; // 0 paused, 1 active
};

struct SlaveSFRxPacketInfo {
    uint8_t rxStatus = 0;
    double rssiDbm = 0;
};

struct SlaveSFCompleteEvent {
    uint16_t status = 0;
    uint16_t sessionId = 0;
    uint8_t sessionType = 0;
    double timestampSec = 0;
    uint64_t macAddress = 0;
    uint16_t cycleIndex = 0;
    uint16_t intervalMs = 0;
    uint16_t superframeSize250us = 0;
    uint8_t txMiniSlotSize250us = 0;
    uint8_t rxMiniSlotSize250us = 0;
    uint8_t txPreamble = 0;
    uint8_t rxPreamble = 0;
    uint8_t numAccessSlots = 0;
    uint8_t pollRxStatus = 0;
    double pollRssiDbm = 0;
    uint8_t accessSlotIndex = 0;
    std::vector<SlaveSFRxPacketInfo> rxPackets;
};

// Each throws std::range_error when the message is shorter than the fields it reads.
RangeCompleteEvent decodeRangeCompleteEvent(const std::vector<uint8_t> &packet);
RangeDebugEvent decodeRangeDebugEvent(const std::vector<uint8_t> &packet);
FactoryTestCommandCompleteEvent decodeFactoryTestCommandCompleteEvent(const std::vector<uint8_t> &packet);
SlaveSFCompleteEvent decodeSuperframeCompleteEvent(const std::vector<uint8_t> &packet);

std::string coexCriticalEventToString(const CoexCriticalEvent &event);

} // namespace Lumo

// Exactly 17 bytes; any other size is refused with std::range_error.
Lumo::CoexCriticalEvent decodeCoexCriticalEvent(const std::vector<uint8_t> &packet);

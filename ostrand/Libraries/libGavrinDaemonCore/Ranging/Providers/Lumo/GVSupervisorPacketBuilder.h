// The payloads that start a ranging job on the supervisor: the range-enable packet sent when a
// request is registered and the ranging trigger sent when it is started. A request whose
// parameters do not fit its mode is refused here, with a log line, and yields no packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ServiceProvider/LumoServiceRequest.h"

class GVSupervisorPacketBuilder {
public:
    static constexpr size_t kServiceRequestPacketSize = 263;
    static constexpr size_t kRangeEnableCommandSize = 64;
    static constexpr size_t kChainedEntrySize = 88;
    static constexpr size_t kRangingTriggerSize = 24;
    static constexpr size_t kMaxChainedRequests = 2;
    // Offsets in the range-enable packet.
    static constexpr size_t kChainedCountOffset = 22;
    static constexpr size_t kChainedEntryOffset = 23;
    static constexpr size_t kRangeEnableCommandOffset = 199;

    using ServiceRequestPacket = std::array<uint8_t, kServiceRequestPacketSize>;
    using RangeEnableCommand = std::array<uint8_t, kRangeEnableCommandSize>;
    using RangingTrigger = std::array<uint8_t, kRangingTriggerSize>;

    // The packet for supervisor command 33.
    static std::optional<ServiceRequestPacket> newServiceRequestPacket(const lumo::LumoServiceRequest &request,
                                                                       uint16_t ticketId);

    // One chip range-enable command per form, written over a zeroed area; false, with the area
    // left as it was written so far, when a parameter is missing or invalid.
    static bool PTSCmd(uint8_t *command, const lumo::LumoServiceRequest &request);
    static bool P2PCmd(uint8_t *command, const lumo::LumoServiceRequest &request);
    static bool IB2Cmd(uint8_t *command, const lumo::LumoServiceRequest &request);

    // The chained entries of a multi-session request and their count.
    static bool populateDaisyChainRangeEnableCommands(ServiceRequestPacket &packet,
                                                      const lumo::LumoServiceRequest &request);

    // The trigger configuration byte from the mode and the role.
    static bool populateRangingTriggerConfig(uint8_t &config, const lumo::LumoServiceRequest &request);

    // The payload for supervisor command 34.
    static std::optional<RangingTrigger> clientStartService(uint16_t ticketId, const lumo::LumoServiceRequest &request,
                                                            const lumo::LumoStartRangingOptions &options);
};

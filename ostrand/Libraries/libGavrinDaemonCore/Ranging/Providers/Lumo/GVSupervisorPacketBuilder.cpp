/*
 * Builds two fixed-size byte payloads for the supervisor: the packet that registers a ranging job
 * and the shorter trigger that starts it under the same kind of ticket number.
 * newServiceRequestPacket picks session numbers and a command form by MAC mode, has that form
 * check its optional fields before writing, then adds the chained entries of a multi-session
 * request and the trigger configuration byte. Fields are written at fixed offsets into zeroed
 * arrays, so whatever a form leaves out reaches the receiver as 0. Nothing is kept between calls.
 * A failure is logged and passed up as false or an empty optional, which drops the partly filled
 * array.
 */
#include "GVSupervisorPacketBuilder.h"

#include <cstring>
#include <stdexcept>

#include "LittleEndian.h"
#include "LumoLog.h"

namespace {

using lumo::LumoServiceRequest;
using lumo::RangeEnableParameters;
using lumo::bytes::writeLE;
using lumo::serviceattributes::MacMode;
using lumo::serviceattributes::Role;

// A chip command: a 16-byte prefix, the header word, then the payload.
constexpr size_t kHeaderWordOffset = 16;
// Payload offsets below count from here, not from the start of the command. The last field, an
// 8-byte peer address at payload offset 36, ends at 20 + 36 + 8 = 64, which is exactly
// kRangeEnableCommandSize, so the layout has no room to grow.
constexpr size_t kPayloadOffset = 20;
// Message type 1 (command) in bits 14-15, ranging group 0.
constexpr uint32_t kCommandHeader = 0x4000;
// Message ids go into the low bits of the header word, so they must stay below bit 14 or they
// would change the message type. They are a separate numbering from the session types in
// newServiceRequestPacket: 17 is point-to-share here but peer-to-peer there.
constexpr uint32_t kPointToShareId = 17;
constexpr uint32_t kIB2Id = 19;
constexpr uint32_t kPeerToPeerId = 16;
// The chip always gets debug flag bit 1.
constexpr uint16_t kDebugFlagsAlwaysSet = 0x0002;

// These values go into payload byte 2 unchanged, and the role checks below compare against them.
constexpr uint8_t kSesRoleInitiator = 0;
constexpr uint8_t kSesRoleResponder = 1;

const platform::log::Channel &log() { return lumo::generalLog(); }

// Point-to-share, for example, gives 0x4000 | 17 = 0x4011. The 16 prefix bytes before the word are
// not touched and keep the caller's zeros.
void writeHeader(uint8_t *command, uint32_t messageId) {
    writeLE<uint32_t>(command + kHeaderWordOffset, kCommandHeader | messageId);
}

// Fields every form shares, at payload offsets 2-11.
void writeCommonBytes(uint8_t *payload, const RangeEnableParameters &p) {
    // The fields are dereferenced without a test, so hasCommonFields must have passed first.
    // Payload bytes 0 and 1 are not written.
    payload[2] = *p.ses_role;
    payload[3] = *p.tx_ant_mask;
    payload[4] = *p.rx_ant_mask;
    payload[5] = *p.rx_sync_search_ant_mask;
    payload[6] = *p.tx_preamble;
    payload[7] = *p.rx_preamble;
    payload[8] = *p.tx_pkt_type;
    payload[9] = *p.rx_pkt_type;
    payload[10] = *p.tx_mslot_sz_250us;
    payload[11] = *p.rx_mslot_sz_250us;
}

// Tests presence only: a field set to 0 counts as given. It also covers tx_ant_mask2, debug_flags
// and rf_channel, which writeCommonBytes does not write because their place or use depends on the
// form; the channel, for one, sits at payload offset 12 in peer-to-peer and at 19 in the slotted
// forms.
bool hasCommonFields(const RangeEnableParameters &p) {
    return p.ses_role && p.tx_ant_mask && p.tx_ant_mask2 && p.rx_ant_mask && p.rx_sync_search_ant_mask &&
           p.tx_preamble && p.rx_preamble && p.tx_pkt_type && p.rx_pkt_type && p.tx_mslot_sz_250us &&
           p.rx_mslot_sz_250us && p.debug_flags && p.rf_channel;
}

// Includes the common fields, so a caller needs no separate hasCommonFields test.
bool hasPeerToPeerFields(const RangeEnableParameters &p) {
    return hasCommonFields(p) && p.rx_ant_mask2 && p.rx_sync_search_ant_mask2 && p.dual_ranging_enable &&
           p.soi_rssi_thd2 && p.interval_ms;
}

// Does not include the common fields; both callers test those as well before they write.
bool hasAccessSlotFields(const RangeEnableParameters &p) {
    return p.naccess_slots_min && p.naccess_slots_max && p.interval_min_ms && p.interval_max_ms;
}

// Point-to-share and IB2 share the layout of their scheduling fields.
void writeSlottedFields(uint8_t *payload, const RangeEnableParameters &p, uint16_t debugFlags) {
    // Offsets 16 to 18 are skipped here because their content depends on the form: PTSCmd fills
    // them afterwards, while IB2Cmd leaves them 0. The two ends of the interval are not adjacent:
    // the minimum is at 12 and the maximum at 34.
    writeLE<uint16_t>(payload + 12, *p.interval_min_ms);
    payload[14] = *p.naccess_slots_min;
    payload[15] = *p.naccess_slots_max;
    payload[19] = *p.rf_channel;
    writeLE<uint16_t>(payload + 20, debugFlags);
    // Start time (22), its uncertainty (30) and the peer address (36) stay 0.
    writeLE<uint16_t>(payload + 34, *p.interval_max_ms);
}

// The peer-to-peer command, with the given peer address at payload offset 36.
bool writePeerToPeerCommand(uint8_t *command, const RangeEnableParameters &p, uint64_t peerAddress) {
    log().debug("GVSupervisorPacketBuilder::populateRangeEnableCommand P2P");
    // Every check comes before the first write, so a refused request leaves the command area
    // untouched. The presence test must also precede the role test, which dereferences ses_role.
    if (!hasPeerToPeerFields(p)) {
        log().error("GVSupervisorPacketBuilder::P2PCmd missing required parameter.");
        return false;
    }
    if (*p.ses_role != kSesRoleInitiator && *p.ses_role != kSesRoleResponder) {
        log().error("GVSupervisorPacketBuilder::P2PCmd: invalid session role %d", *p.ses_role);
        return false;
    }
    // Flags of 0x0001, for example, go out as 0x0003. The log line below prints this combined
    // value, not the one in the request.
    const uint16_t debugFlags = *p.debug_flags | kDebugFlagsAlwaysSet;
    writeHeader(command, kPeerToPeerId);
    uint8_t *payload = command + kPayloadOffset;
    writeCommonBytes(payload, p);
    // Offset 13 is left 0, and the threshold is a signed 16-bit value over offsets 18 and 19.
    payload[12] = *p.rf_channel;
    payload[14] = *p.dual_ranging_enable;
    payload[15] = *p.tx_ant_mask2;
    payload[16] = *p.rx_ant_mask2;
    payload[17] = *p.rx_sync_search_ant_mask2;
    writeLE<int16_t>(payload + 18, *p.soi_rssi_thd2);
    writeLE<uint16_t>(payload + 20, debugFlags);
    writeLE<uint16_t>(payload + 34, *p.interval_ms);
    // Both callers pass 0. A plain peer-to-peer job gets its peer address later, in the trigger
    // from clientStartService, and a chained command has these bytes overwritten with its own
    // peer's address.
    writeLE<uint64_t>(payload + 36, peerAddress);
    log().notice("Built P2P packet: { \nses_role: %d\n tx_ant_mask: %d\n rx_ant_mask: %d\n rx_sync_search_ant_mask: "
                 "%d\n tx_preamble: %d\n rx_preamble: %d\n tx_pkt_type: %d\n rx_pkt_type: %d\n tx_mslot_sz_250us: "
                 "%d\n rx_mslot_sz_250us: %d\n dual_ranging_enable: %d\n tx_ant_mask2: %d\n rx_ant_mask2: %d\n "
                 "rx_sync_search_ant_mask2: %d\n soi_rssi_thd2: %d\n debug_flags: %d\n interval_ms: %d\n "
                 "channel:%d\n}",
                 int(*p.ses_role), int(*p.tx_ant_mask), int(*p.rx_ant_mask), int(*p.rx_sync_search_ant_mask),
                 int(*p.tx_preamble), int(*p.rx_preamble), int(*p.tx_pkt_type), int(*p.rx_pkt_type),
                 int(*p.tx_mslot_sz_250us), int(*p.rx_mslot_sz_250us), int(*p.dual_ranging_enable),
                 int(*p.tx_ant_mask2), int(*p.rx_ant_mask2), int(*p.rx_sync_search_ant_mask2), int(*p.soi_rssi_thd2),
                 int(debugFlags), int(*p.interval_ms), int(*p.rf_channel));
    return true;
}

} // namespace

// Writes the slotted layout with a tail that depends on the role. Offsets 17 and 18 hold two
// one-byte antenna masks for an initiator but a single signed 16-bit threshold for a responder, so
// the bytes can only be read correctly together with the role in byte 2.
bool GVSupervisorPacketBuilder::PTSCmd(uint8_t *command, const LumoServiceRequest &request) {
    const auto &p = request.range_enable_params;
    log().debug("GVSupervisorPacketBuilder::populateRangeEnableCommand PointToShare");
    if (!hasCommonFields(p) || !hasAccessSlotFields(p)) {
        log().error("GVSupervisorPacketBuilder::PTSCmd missing required parameter.");
        return false;
    }
    if (*p.ses_role != kSesRoleInitiator && *p.ses_role != kSesRoleResponder) {
        log().error("GVSupervisorPacketBuilder::PTSCmd: invalid session role %d", int(*p.ses_role));
        return false;
    }
    const bool initiator = *p.ses_role == kSesRoleInitiator;
    // Each role must supply just the fields that its own tail uses. The role was limited to 0 or 1
    // above, so not being the initiator means being the responder.
    if (initiator ? !(p.rx_ant_mask2 && p.rx_sync_search_ant_mask2) : !p.soi_rssi_thd2) {
        log().error("GVSupervisorPacketBuilder::PTSCmd missing required parameter.");
        return false;
    }
    const uint16_t debugFlags = *p.debug_flags | kDebugFlagsAlwaysSet;
    writeHeader(command, kPointToShareId);
    uint8_t *payload = command + kPayloadOffset;
    writeCommonBytes(payload, p);
    writeSlottedFields(payload, p, debugFlags);
    payload[16] = *p.tx_ant_mask2;
    if (initiator) {
        payload[17] = *p.rx_ant_mask2;
        payload[18] = *p.rx_sync_search_ant_mask2;
        log().notice("Built P2S packet: { \nses_role: %d\n, tx_ant_mask: %d\n, rx_ant_mask: %d\n, "
                     "rx_sync_search_ant_mask: %d\n, tx_preamble: %d\n, rx_preamble: %d\n, tx_pkt_type: %d\n, "
                     "rx_pkt_type: %d\n, tx_mslot_sz_250us: %d\n, rx_mslot_sz_250us: %d\n, interval_min_ms: %d\n, "
                     "naccess_slots_min: %d\n, naccess_slots_max: %d\n, tx_ant_mask2: %d\n, rx_ant_mask2: %d\n, "
                     "rx_sync_search_ant_mask2: %d\n, channel: %d\n, debug_flags: %d\n, start_time: %llu\n, "
                     "start_time_uncertainty: %u\n, interval_max_ms: %d\n, peer_addr: 0x%llx\n}",
                     int(*p.ses_role), int(*p.tx_ant_mask), int(*p.rx_ant_mask), int(*p.rx_sync_search_ant_mask),
                     int(*p.tx_preamble), int(*p.rx_preamble), int(*p.tx_pkt_type), int(*p.rx_pkt_type),
                     int(*p.tx_mslot_sz_250us), int(*p.rx_mslot_sz_250us), int(*p.interval_min_ms),
                     int(*p.naccess_slots_min), int(*p.naccess_slots_max), int(*p.tx_ant_mask2), int(*p.rx_ant_mask2),
                     int(*p.rx_sync_search_ant_mask2), int(*p.rf_channel), int(debugFlags), 0ULL, 0U,
                     int(*p.interval_max_ms), 0ULL);
    } else {
        // Takes the same two bytes, 17 and 18, that the initiator branch fills with masks.
        writeLE<int16_t>(payload + 17, *p.soi_rssi_thd2);
        log().notice("Built P2S packet: { \nses_role: %d\n, tx_ant_mask: %d\n, rx_ant_mask: %d\n, "
                     "rx_sync_search_ant_mask: %d\n, tx_preamble: %d\n, rx_preamble: %d\n, tx_pkt_type: %d\n, "
                     "rx_pkt_type: %d\n, tx_mslot_sz_250us: %d\n, rx_mslot_sz_250us: %d\n, interval_min_ms: %d\n, "
                     "naccess_slots_min: %d\n, naccess_slots_max: %d\n, tx_ant_mask2: %d\n, soi_rssi_thd2: %d\n, "
                     "channel: %d\n, debug_flags: %d\n, start_time: %llu\n, start_time_uncertainty: %u\n, "
                     "interval_max_ms: %d\n, peer_addr: 0x%llx\n}",
                     int(*p.ses_role), int(*p.tx_ant_mask), int(*p.rx_ant_mask), int(*p.rx_sync_search_ant_mask),
                     int(*p.tx_preamble), int(*p.rx_preamble), int(*p.tx_pkt_type), int(*p.rx_pkt_type),
                     int(*p.tx_mslot_sz_250us), int(*p.rx_mslot_sz_250us), int(*p.interval_min_ms),
                     int(*p.naccess_slots_min), int(*p.naccess_slots_max), int(*p.tx_ant_mask2), int(*p.soi_rssi_thd2),
                     int(*p.rf_channel), int(debugFlags), 0ULL, 0U, int(*p.interval_max_ms), 0ULL);
    }
    return true;
}

// The peer address stays 0 here because it is supplied when the job is started.
bool GVSupervisorPacketBuilder::P2PCmd(uint8_t *command, const LumoServiceRequest &request) {
    return writePeerToPeerCommand(command, request.range_enable_params, 0);
}

// Asks for the peer-to-peer fields as well as the slot fields, although only the common and
// slotted ones are written; a request that lacks, say, interval_ms is refused.
bool GVSupervisorPacketBuilder::IB2Cmd(uint8_t *command, const LumoServiceRequest &request) {
    const auto &p = request.range_enable_params;
    log().debug("GVLumoProvider::populateRangeEnableCommand <invalid>");
    if (!hasPeerToPeerFields(p) || !hasAccessSlotFields(p)) {
        log().error("GVSupervisorPacketBuilder::P2PCmd missing required parameter.");
        return false;
    }
    const uint16_t debugFlags = *p.debug_flags | kDebugFlagsAlwaysSet;
    writeHeader(command, kIB2Id);
    uint8_t *payload = command + kPayloadOffset;
    writeCommonBytes(payload, p);
    writeSlottedFields(payload, p, debugFlags);
    log().notice("Built IB2 packet: { \nses_role: %d\n, tx_ant_mask: %d\n, rx_ant_mask: %d\n, rx_sync_search_ant_mask: "
                 "%d\n, tx_preamble: %d\n, rx_preamble: %d\n, tx_pkt_type: %d\n, rx_pkt_type: %d\n, "
                 "tx_mslot_sz_250us: %d\n, rx_mslot_sz_250us: %d\n, interval_min_ms: %d\n, naccess_slots_min: %d\n, "
                 "naccess_slots_max: %d\n, channel: %d\n, debug_flags: %d\n, start_time: %llu\n, "
                 "start_time_uncertainty: %u\n, interval_max_ms: %d\n, peer_addr: 0x%llx\n}",
                 int(*p.ses_role), int(*p.tx_ant_mask), int(*p.rx_ant_mask), int(*p.rx_sync_search_ant_mask),
                 int(*p.tx_preamble), int(*p.rx_preamble), int(*p.tx_pkt_type), int(*p.rx_pkt_type),
                 int(*p.tx_mslot_sz_250us), int(*p.rx_mslot_sz_250us), int(*p.interval_min_ms),
                 int(*p.naccess_slots_min), int(*p.naccess_slots_max), int(*p.rf_channel), int(debugFlags), 0ULL, 0U,
                 int(*p.interval_max_ms), 0ULL);
    return true;
}

// Each 88-byte entry is a 24-byte link header followed by a full 64-byte peer-to-peer command.
// Entries start at 23 and 111, and the second ends at 199, just where the main command begins. An
// empty list succeeds with a count of 0. On failure the packet may hold some finished entries but
// no updated count, so the caller must discard it.
bool GVSupervisorPacketBuilder::populateDaisyChainRangeEnableCommands(ServiceRequestPacket &packet,
                                                                      const LumoServiceRequest &request) {
    const auto &chained = request.daisy_chained_requests;
    // This limit keeps the loop inside the entry area: a third entry would start at 199 and
    // overwrite the main range-enable command.
    if (chained.size() > kMaxChainedRequests) {
        log().error("Maximum allowed chained requests: %d", int(kMaxChainedRequests));
        return false;
    }
    for (size_t i = 0; i < chained.size(); ++i) {
        const auto &link = chained[i];
        uint8_t *entry = packet.data() + kChainedEntryOffset + i * kChainedEntrySize;
        // The command writer skips bytes it has no value for, so the area must be zero beforehand
        // whatever the packet held.
        std::memset(entry, 0, kChainedEntrySize);
        uint8_t *command = entry + 24;
        if (!writePeerToPeerCommand(command, link.request.range_enable_params, 0)) {
            log().error("Failed to populate daisy chain range enable command");
            return false;
        }
        // This address comes from the link itself and lies in the link header; the address of the
        // chained request's own peer goes into the command further down.
        writeLE<uint64_t>(entry + 4, link.peer_lumo_mac_address);
        writeLE<uint64_t>(entry + 12, link.time_ticks);
        writeLE<uint32_t>(entry + 20, static_cast<uint32_t>(link.chained_param));
        if (link.trigger_event == 0) {
            log().error("Daisy chained command with Unspecified trigger event is not allowed.");
            return false;
        }
        // Event 1 is sent as 1 and any other accepted event as 0. Event 0 was refused just above,
        // so a 0 in the packet never stands for an unspecified event.
        writeLE<uint32_t>(entry, link.trigger_event == 1 ? 1 : 0);
        if (!link.request.peer) {
            log().error("Daisy chained command must specify a peer.");
            return false;
        }
        if (!link.request.peer->lumo_mac_address) {
            log().error("All peers must have lumo mac address.");
            return false;
        }
        // Replaces the 0 address written by writePeerToPeerCommand, so it has to come after that
        // call. The target is entry offset 24 + 20 + 36 = 80, the last 8 bytes of the entry.
        std::memcpy(command + kPayloadOffset + 36, link.request.peer->lumo_mac_address->data(), 8);
    }
    packet[kChainedCountOffset] = static_cast<uint8_t>(chained.size());
    log().notice("populateDaisyChainRangeEnableCommands. cmd.num_daisy_chained_cmds = %d", int(chained.size()));
    return true;
}

// The two slotted modes use one value per role, where any role but Initiator takes the higher one;
// peer-to-peer and multi-session send 4 for both. The role is read from the request, not from
// ses_role in the range-enable parameters.
bool GVSupervisorPacketBuilder::populateRangingTriggerConfig(uint8_t &config, const LumoServiceRequest &request) {
    const bool initiator = request.role == Role::Initiator;
    switch (request.mac_mode) {
    case MacMode::PointToShare:
        config = initiator ? 0 : 1;
        return true;
    case MacMode::IB2:
        config = initiator ? 2 : 3;
        return true;
    case MacMode::PeerToPeer:
    case MacMode::MultiSession:
        config = 4;
        return true;
    case MacMode::Jask:
        log().error("Jask is not yet implemented");
        return false;
    case MacMode::Unspecified:
        // newServiceRequestPacket turns this mode away before it calls here, so the exception can
        // only reach a direct caller.
        throw std::runtime_error("GVLumoProvider::populateRangingTriggerConfig got Unspecified mac mode");
    }
    // Reached only by a value outside the listed modes.
    return false;
}

std::optional<GVSupervisorPacketBuilder::ServiceRequestPacket>
GVSupervisorPacketBuilder::newServiceRequestPacket(const LumoServiceRequest &request, uint16_t ticketId) {
    // The zero fill matters: the form writers and the chained count rely on it for the bytes they
    // do not set.
    ServiceRequestPacket packet{};
    writeLE<uint16_t>(packet.data(), ticketId);
    uint8_t *command = packet.data() + kRangeEnableCommandOffset;
    // Session type in bytes 2 to 5 and job type in byte 6. Peer-to-peer and multi-session share
    // session type 17 and differ only in the job type, 0 against 3.
    const auto setJob = [&](uint32_t sessionType, uint8_t jobType) {
        writeLE<uint32_t>(packet.data() + 2, sessionType);
        packet[6] = jobType;
    };
    bool built = false;
    switch (request.mac_mode) {
    case MacMode::Unspecified:
        log().error("GVLumoProvider::newServiceRequestPacket got Unspecified mac mode");
        return std::nullopt;
    case MacMode::PointToShare:
        setJob(20, 1);
        built = PTSCmd(command, request);
        break;
    case MacMode::IB2:
        setJob(19, 2);
        built = IB2Cmd(command, request);
        break;
    case MacMode::PeerToPeer:
        setJob(17, 0);
        built = P2PCmd(command, request);
        break;
    case MacMode::Jask:
        log().error("Jask is not yet implemented");
        return std::nullopt;
    case MacMode::MultiSession:
        setJob(17, 3);
        built = P2PCmd(command, request);
        // A multi-session packet carries an ordinary peer-to-peer command as its main one, with
        // the chained entries in addition. They are attempted only once the main command has been
        // built.
        if (built && !populateDaisyChainRangeEnableCommands(packet, request)) {
            log().error("populateDaisyChainRangeEnableCommands failed");
            return std::nullopt;
        }
        break;
    default:
        log().error("GVLumoProvider::newServiceRequestPacket got Unspecified mac mode");
        return std::nullopt;
    }
    if (!built) {
        log().error("populateRangeEnableCommand failed");
        return std::nullopt;
    }
    // Byte 7 is filled last, for modes that have already produced a command.
    if (!populateRangingTriggerConfig(packet[7], request)) {
        log().error("Failed to populate ranging trigger config");
        return std::nullopt;
    }
    packet[8] = 0;
    return packet;
}

std::optional<GVSupervisorPacketBuilder::RangingTrigger>
GVSupervisorPacketBuilder::clientStartService(uint16_t ticketId, const LumoServiceRequest &request,
                                              const lumo::LumoStartRangingOptions &options) {
    RangingTrigger trigger{};
    // Point-to-share and IB2 start without a peer, so bytes 16 to 23 of their trigger stay 0 even
    // if the options name one.
    const bool needsPeer = request.mac_mode != MacMode::PointToShare && request.mac_mode != MacMode::IB2;
    uint64_t baseMac = 0;
    if (needsPeer) {
        if (!options.peer || !options.peer->lumo_mac_address) {
            log().error("clientStartService given peer without Lumo Mac Address.");
            return std::nullopt;
        }
        std::memcpy(trigger.data() + 16, options.peer->lumo_mac_address->data(), 8);
        // Read back only for the log line below; the trigger keeps the address bytes exactly as
        // copied.
        baseMac = lumo::bytes::readLE<uint64_t>(trigger.data() + 16);
    }
    // Only the three known time bases reach the supervisor.
    if (options.start_time_base < 1 || options.start_time_base > 3) {
        log().error("clientStartService: Unspecified service start time base");
        return std::nullopt;
    }
    // Ticket in bytes 0 and 1, start ticks in 2 to 9, parameter in 10 to 13 and time base in 14;
    // byte 15 stays 0. The ticket is what refers to a registered job, so it should be the one
    // given to newServiceRequestPacket.
    writeLE<uint16_t>(trigger.data(), ticketId);
    writeLE<uint64_t>(trigger.data() + 2, options.start_time_ticks);
    writeLE<uint32_t>(trigger.data() + 10, options.start_param);
    trigger[14] = static_cast<uint8_t>(options.start_time_base);
    log().notice("clientStartService: Sent ranging trigger command with base mac address: 0x%llx",
                 static_cast<unsigned long long>(baseMac));
    return trigger;
}

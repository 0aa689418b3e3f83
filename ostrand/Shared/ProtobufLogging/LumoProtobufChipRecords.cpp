// The record builders of chip messages and per-cycle measurement events.
#include <cstddef>

#include "LittleEndian.h"
#include "LoggerRecordSupport.h"
#include "LumoLog.h"
#include "LumoProtobufLogger.h"

namespace lumo::protobuf {

using namespace detail;

namespace {

// The chip's local timestamp report: its members in order, with their widths; the report
// starts where the chip message's payload does.
constexpr size_t kLocalReportSize = 86;

// Appends in order and does not clear the field first. A count of zero adds nothing and never
// reads the pointer.
void setSamples(google::protobuf::RepeatedPtrField<lce::ComplexSample> *out, const Lumo::ComplexSample *samples,
                size_t count) {
    for (size_t i = 0; i < count; ++i) {
        auto *sample = out->Add();
        sample->set_real(samples[i].real);
        sample->set_imag(samples[i].imag);
    }
}

// Used for both the packet-level and the event-level items. The length is the one the item
// carries, not one computed from its data, so the two are recorded independently.
void addTlvItems(google::protobuf::RepeatedPtrField<lce::CIR_TLV_Data> *out,
                 const std::vector<Lumo::CIRTlvData> &items) {
    for (const auto &item : items) {
        auto *tlv = out->Add();
        tlv->set_tag(item.tag);
        tlv->set_len(item.len);
        // Built from a range rather than a C string, so zero bytes inside the data are kept.
        tlv->set_data(std::string(item.data.begin(), item.data.end()));
    }
}

// Shared by the get-config response and the set-config command. Ids go in as plain numbers with no
// enumeration test, so an id the schema does not know does not stop the record.
void addConfigItems(google::protobuf::RepeatedPtrField<lce::LumoConfigItem> *out,
                    const std::vector<Lumo::ConfigItem> &items) {
    for (const auto &item : items) {
        auto *config = out->Add();
        config->set_config_id(static_cast<uint32_t>(item.id));
        config->set_config_value(std::string(item.value.begin(), item.value.end()));
    }
}

// Steps 1 and 2 of both timestamp records; false when the status has no place in the schema.
template <class Record> bool fillTimestampCommon(Record *record, const RangeTimestampEvent &event) {
    // Without a host time the field stays unset rather than being written as zero.
    if (event.hostAbsoluteTime) {
        record->set_host_absolute_time_sec(*event.hostAbsoluteTime);
    }
    record->set_ticket_id(event.ticketId);
    // A refusal here leaves the record partly filled, so the caller must drop its root instead of
    // logging it.
    const auto code = toPbErrorCode(static_cast<int>(event.errorCode));
    if (!code) {
        return false;
    }
    record->set_error_code(*code);
    record->set_cycle_index(event.timestamps.cycleIndex);
    record->set_round_trip_time_lumo_fast_ticks(event.timestamps.roundTripTime);
    record->set_turn_around_time_lumo_fast_ticks(event.timestamps.turnAroundTime);
    return true;
}

// The raw report's members into fields 1000 to 1033; signed members widen with their sign.
void fillLocalReport(lce::LumoLocalP2PTimestampEvent *record, const uint8_t *report) {
    // The report is read as a stream: each call moves the offset on, so the statements below must
    // stay in this order and one per member. Leaving out or resizing one would shift all that
    // follow. The widths add up to 86, the size the caller has checked.
    size_t at = 0;
    auto u = [&](size_t width) {
        const uint64_t value = bytes::readLE(report + at, width);
        at += width;
        return value;
    };
    // Moves the value's top bit up to bit 63 and shifts back arithmetically, which copies the sign
    // downwards. For two bytes holding 0xFFFE the shift is 48 and the result is -2; for one byte
    // 0xF6 the shift is 56 and the result is -10. The result is 32 bits wide, so members may be at
    // most four bytes.
    auto s = [&](size_t width) {
        const uint64_t raw = u(width);
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        return static_cast<int32_t>(static_cast<int64_t>(raw << shift) >> shift);
    };
    // The report's own status and session type are stored as plain numbers, without the schema
    // tests that the checked error code passes in fillTimestampCommon.
    record->set_status(static_cast<uint32_t>(u(2)));
    record->set_session_id(static_cast<uint32_t>(u(2)));
    record->set_session_type(static_cast<uint32_t>(u(1)));
    record->set_rfu1(static_cast<uint32_t>(u(1)));
    record->set_cycle_idx(static_cast<uint32_t>(u(2)));
    record->set_lumo_timestamp(u(8));
    record->set_mac_addr(u(8));
    record->set_sf_size_250us(static_cast<uint32_t>(u(2)));
    record->set_tx_mslot_sz_250us(static_cast<uint32_t>(u(1)));
    record->set_rx_mslot_sz_250us(static_cast<uint32_t>(u(1)));
    // At this point 28 bytes have been consumed; the two eight-byte times take the offset to 44,
    // where the signed angles begin.
    record->set_rtt(u(8));
    record->set_tat(u(8));
    record->set_azimuth(s(2));
    record->set_elevation(s(2));
    record->set_aoa_uncertainty(static_cast<uint32_t>(u(2)));
    record->set_azimuth_pdoa(s(2));
    record->set_elevation_pdoa(s(2));
    // Starts at byte 54 and is read as unsigned, unlike the angles before it and the one-byte
    // ratios after it.
    record->set_anchor_time_offset(static_cast<uint32_t>(u(4)));
    record->set_aoa_fp_snr_c(s(1));
    record->set_aoa_fp_snr_v(s(1));
    record->set_aoa_fp_snr_h(s(1));
    record->set_azimuth_alt1(s(2));
    record->set_elevation_alt1(s(2));
    // Begins at byte 65. Each receive group is a status byte followed by two signed two-byte
    // levels, five bytes in all, so the second group starts at 70.
    record->set_rx1_status(static_cast<uint32_t>(u(1)));
    record->set_rx1_rssi(s(2));
    record->set_rx1_soi_rssi(s(2));
    record->set_rx2_status(static_cast<uint32_t>(u(1)));
    record->set_rx2_rssi(s(2));
    record->set_rx2_soi_rssi(s(2));
    // The only four-byte signed member, at byte 75; its shift is 32.
    record->set_cfo_ppt(s(4));
    record->set_winning_tx_ant_mask(static_cast<uint32_t>(u(1)));
    record->set_aoa_fp_idx_c(static_cast<uint32_t>(u(2)));
    record->set_aoa_fp_idx_v(static_cast<uint32_t>(u(2)));
    // Read from byte 84, so the offset ends at exactly 86.
    record->set_aoa_fp_idx_h(static_cast<uint32_t>(u(2)));
}

// The three session responses share one shape.
template <class Response> bool fillSessionResponse(Response *record, const Lumo::RangeSessionResponse &response) {
    // A template because the three response messages are separate generated types that have only
    // the status entry in common. False means the status lies outside the schema, and the caller
    // then logs nothing.
    return fillSessionStatusEntry(record->mutable_session_status_entry(), static_cast<int>(response.status),
                                  response.sessionId);
}

} // namespace

// Builds the record in a local root and hands it over only at the end, so an early return discards
// what was filled in. The checks on status, session type and RF channel come first; past them only
// logProtobuf decides the result.
bool Logger::logRangeResult(const RangeResult &result, bool okForSensorFusion, bool okToPublishToClient) {
    generalLog().debug("Logger::logRangeResult start");
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::RANGE_RESULT_EVENT)->mutable_range_result_event();
    const Lumo::RangeResultEvent &r = result.rangeResultEvent;
    if (!fillSessionStatusEntry(event->mutable_session_status_entry(), r.sessionStatus, r.sessionId)) {
        return false;
    }
    const auto sessionType = toPbSessionType(r.sessionType);
    if (!sessionType) {
        return false;
    }
    // Tested ahead of the field writes so that the cast further down only sees a value the schema
    // knows. A missing channel is acceptable and passes.
    if (result.rfChannel && !lce::LumoRFChannel_IsValid(*result.rfChannel)) {
        generalLog().error("RF channel not supported by protobuf %d", *result.rfChannel);
        return false;
    }

    event->set_session_type(*sessionType);
    event->set_lumo_time_stamp_sec(r.timestampSec);
    event->set_cycle_index(r.cycleIndex);
    event->set_device_index(r.deviceIndex);
    event->set_device_mac_address(addressBytes(r.deviceMacAddress));

    // Measurements are recorded only for a successful cycle. With another status the record still
    // holds the identity, ticket, flags and host times, so a failed cycle can be told from one
    // that was never logged.
    if (r.sessionStatus == 0) {
        event->set_tof_picosec(r.tofPicosec);
        // Optional measurements are copied only when present, so a missing one is not recorded as
        // a real zero. The same holds for the other optional values below.
        if (r.rangeUncMeters) {
            event->set_meas_eng_range_uncertainty_meters(*r.rangeUncMeters);
        }
        if (r.fieldOfViewConfidence) {
            event->set_meas_eng_field_of_view_confidence(*r.fieldOfViewConfidence);
        }
        // Serves only the debug line, where hypotheses are numbered from 1; the record keeps them
        // in their original order.
        int number = 0;
        for (const AoaHypothesis &h : r.aoaHypotheses) {
            generalLog().debug("Logger::logRangeResult: aoaHypothesis %d", ++number);
            auto *hypothesis = event->add_aoa_hypotheses();
            hypothesis->set_azimuth_degrees(h.azimuthDeg);
            hypothesis->set_elevation_degrees(h.elevationDeg);
            hypothesis->set_raw_uncertainty_metric(h.rawUncertaintyMetric);
            if (h.measEngAzimuthUncertaintyDegrees) {
                hypothesis->set_meas_eng_azimuth_uncertainty_degrees(*h.measEngAzimuthUncertaintyDegrees);
            }
            if (h.measEngElevationUncertaintyDegrees) {
                hypothesis->set_meas_eng_elevation_uncertainty_degrees(*h.measEngElevationUncertaintyDegrees);
            }
        }
        event->set_rssi_dbm(r.rssiDbm);
        event->set_soi_rssi_dbm(r.soiRssiDbm);
        if (r.aoaFirstPathSnrCenterDb) {
            event->set_aoa_first_path_snr_center_db(*r.aoaFirstPathSnrCenterDb);
        }
        if (r.aoaFirstPathSnrVerticalDb) {
            event->set_aoa_first_path_snr_vertical_db(*r.aoaFirstPathSnrVerticalDb);
        }
        if (r.aoaFirstPathSnrHorizontalDb) {
            event->set_aoa_first_path_snr_horizontal_db(*r.aoaFirstPathSnrHorizontalDb);
        }
        event->set_carrier_frequency_offset_ppt(r.carrierFrequencyOffsetPpt);
        event->set_tof_uncertainty_picosec(r.tofUncertaintyPicosec);
        if (r.azimuthPdoaDeg) {
            event->set_azimuth_pdoa_deg(*r.azimuthPdoaDeg);
        }
        if (r.elevationPdoaDeg) {
            event->set_elevation_pdoa_deg(*r.elevationPdoaDeg);
        }
        if (r.anchorTimeOffsetSec) {
            event->set_anchor_time_offset_sec(*r.anchorTimeOffsetSec);
        }
        event->set_winning_tx_antenna_mask(r.winningTxAntennaMask);
        if (r.aoaFirstPathIndexCenter) {
            event->set_aoa_first_path_index_center(*r.aoaFirstPathIndexCenter);
        }
        if (r.aoaFirstPathIndexVertical) {
            event->set_aoa_first_path_index_vertical(*r.aoaFirstPathIndexVertical);
        }
        if (r.aoaFirstPathIndexHorizontal) {
            event->set_aoa_first_path_index_horizontal(*r.aoaFirstPathIndexHorizontal);
        }
    }

    // From here on the fields do not depend on the session status and are written for failed
    // cycles as well.
    if (result.hostContinuousTime) {
        event->set_host_continuous_time_sec(*result.hostContinuousTime);
    }
    event->set_pan_id(r.panId);
    if (result.rfChannel) {
        event->set_rf_channel(static_cast<lce::LumoRFChannel>(*result.rfChannel));
    }
    // A result from neither source leaves the field unset.
    if (result.source() == RangeResultSource::Firmware) {
        event->set_source(lce::LUMO_RANGE_RESULT_EVENT_SOURCE_FW);
    } else if (result.source() == RangeResultSource::MeasurementEngine) {
        event->set_source(lce::LUMO_RANGE_RESULT_EVENT_SOURCE_ME);
    }
    event->set_ticket_id(result.ticketId);
    event->set_range_outlier_check_enabled(result.rangeOutlierCheckEnabled);
    // Both verdicts are the caller's and are stored as given; they do not affect whether the
    // record is written.
    event->set_ok_for_sensor_fusion(okForSensorFusion);
    event->set_ok_to_publish_to_client(okToPublishToClient);
    event->set_host_absolute_time_sec(result.hostAbsoluteTime);
    generalLog().debug("Logger::logRangeResultEvent end");
    return logProtobuf(root);
}

// One record covers the whole cycle, with each packet as a repeated element. An unknown session
// type or packet type drops the complete record, whereas missing samples only shorten the packet
// concerned.
bool Logger::logRangeCIRData(const CIRData &data) {
    generalLog().debug("Logger::logRangeCIRData start");
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::RANGE_CIR_EVENT)->mutable_range_cir_event();
    event->mutable_session_id()->set_session_id(data.sessionId);
    const auto sessionType = toPbSessionType(data.sessionType);
    if (!sessionType) {
        // toPbSessionType has already logged the value; this line tells which record was lost.
        generalLog().error("logRangeCIREvent failure 1");
        return false;
    }
    event->set_session_type(*sessionType);
    event->set_cycle_index(data.cycleIndex);
    event->set_device_index(data.deviceIndex);
    event->set_device_mac_address(addressBytes(data.deviceMacAddress));

    for (size_t p = 0; p < data.packets.size(); ++p) {
        const Lumo::RangeCIRPacket &packet = data.packets[p];
        // Returning here also discards the packets added in earlier turns, since they live in the
        // same root.
        if (!lce::RangeCIRPacketType_IsValid(packet.packetType)) {
            generalLog().error("getPbCIRPacketType: unrecognized CIR packet type");
            generalLog().error("logRangeCIREvent failure 2");
            return false;
        }
        auto *out = event->add_cir_packets();
        out->set_packet_type(static_cast<lce::RangeCIRPacketType>(packet.packetType));
        // The full mask is stored, though only its lowest three bits select sample lists below.
        out->set_rx_chain_bit_mask(packet.rxChainBitMask);
        out->set_connection_descriptor(
            std::string(packet.connectionDescriptor.begin(), packet.connectionDescriptor.end()));
        out->set_time_status(std::string(packet.timeStatus.begin(), packet.timeStatus.end()));

        // The present chains' blocks follow one another in bit order.
        auto *cir = out->mutable_channel_impulse_response();
        // The index in this table is the chain's bit number in the mask, so the order of the three
        // entries matters.
        google::protobuf::RepeatedPtrField<lce::ComplexSample> *chains[] = {
            cir->mutable_rx_chain0_samples(), cir->mutable_rx_chain1_samples(), cir->mutable_rx_chain2_samples()};
        // Counts the blocks used, apart from the chain number, because absent chains have no
        // block. With mask 0b101, chain 0 takes block 0, chain 1 is skipped and chain 2 takes
        // block 1.
        size_t block = 0;
        for (unsigned chain = 0; chain < 3; ++chain) {
            if ((packet.rxChainBitMask & (1u << chain)) == 0) {
                continue;
            }
            // The mask may announce more chains than there are blocks. The check prevents a read
            // past the end; the packet keeps the chains already filled.
            if (block >= packet.cir.size()) {
                generalLog().error("logRangeCIREvent: packet %zu has no samples for receive chain %u", p, chain);
                // Leaves only the chain loop, so the path index, start time and TLV items of this
                // packet are still written.
                break;
            }
            setSamples(chains[chain], packet.cir[block].data(), packet.cir[block].size());
            ++block;
        }
        if (packet.firstPathIndex) {
            out->set_first_path_index(*packet.firstPathIndex);
        }
        if (packet.rxStartTime) {
            out->set_rx_start_time_sec(*packet.rxStartTime);
        }
        addTlvItems(out->mutable_other_tlv_data(), packet.otherTlvData);
    }
    // These items belong to the event as a whole, in contrast to those attached to a single packet
    // above.
    addTlvItems(event->mutable_other_tlv_data(), data.otherTlvData);
    generalLog().debug("Logger::logRangeCIRData end");
    return logProtobuf(root);
}

// No value here goes through an enumeration test, so the result is simply that of logProtobuf. The
// three antenna lists are copied separately and may differ in length.
bool Logger::logAOACIRDataEvent(const AOACIRDataEvent &e) {
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::AOA_CIR_DATA_EVENT)->mutable_aoa_cir_data_event();
    event->set_host_absolute_time_sec(e.hostAbsoluteTime);
    event->set_ticket_id(e.ticketId);
    event->set_version(e.version);
    event->mutable_session_id()->set_session_id(e.sessionId);
    event->set_cycle_index(e.cycleIndex);
    event->set_anchor_time_offset_sec(e.anchorTimeOffsetSec);
    setSamples(event->mutable_aoa_center_antenna_samples(), e.centerSamples.data(), e.centerSamples.size());
    setSamples(event->mutable_aoa_vertical_antenna_samples(), e.verticalSamples.data(), e.verticalSamples.size());
    setSamples(event->mutable_aoa_horizontal_antenna_samples(), e.horizontalSamples.data(), e.horizontalSamples.size());
    return logProtobuf(root);
}

// Holds a single sample list, described by its antenna mask and first path index, where the AOA
// event has one list per antenna. Nothing is refused before logProtobuf.
bool Logger::logTOACIRDataEvent(const TOACIRDataEvent &e) {
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::TOA_CIR_DATA_EVENT)->mutable_toa_cir_data_event();
    event->set_host_absolute_time_sec(e.hostAbsoluteTime);
    event->set_ticket_id(e.ticketId);
    event->set_version(e.version);
    event->mutable_session_id()->set_session_id(e.sessionId);
    event->set_cycle_index(e.cycleIndex);
    event->set_antenna_mask(e.antennaMask);
    event->set_first_path_index(e.firstPathIndex);
    event->set_anchor_time_offset_sec(e.anchorTimeOffsetSec);
    setSamples(event->mutable_cir_samples(), e.samples.data(), e.samples.size());
    return logProtobuf(root);
}

// The session type is the only value that can reject the event; times, uncertainties and levels
// are copied without a range check.
bool Logger::logRangeResultDebugEvent(const RangeResultDebugEvent &e) {
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::RANGE_DEBUG_EVENT)->mutable_range_debug_event();
    const Lumo::RangeDebugEvent &d = e.rangeDebugEvent;
    event->mutable_session_id()->set_session_id(d.sessionId);
    const auto sessionType = toPbSessionType(d.sessionType);
    if (!sessionType) {
        generalLog().error("Failed to populate range debug event session type.");
        return false;
    }
    event->set_session_type(*sessionType);
    event->set_cycle_index(d.cycleIndex);
    event->set_device_index(d.deviceIndex);
    event->set_device_mac_address(addressBytes(d.deviceMacAddress));
    event->set_tx_lumo_time_stamp_sec_ranging_packet1(d.txTime1Sec);
    event->set_rx_lumo_time_stamp_sec_ranging_packet1(d.rxTime1Sec);
    event->set_tx_lumo_time_stamp_sec_ranging_packet2(d.txTime2Sec);
    event->set_rx_lumo_time_stamp_sec_ranging_packet2(d.rxTime2Sec);
    event->set_tx_lumo_time_stamp_sec_ranging_packet3(d.txTime3Sec);
    event->set_rx_lumo_time_stamp_sec_ranging_packet3(d.rxTime3Sec);
    event->set_rx_lumo_time_stamp_sec_ranging_packet1_uncertainty(d.rxTimeUncertainty1Sec);
    event->set_rx_lumo_time_stamp_sec_ranging_packet2_uncertainty(d.rxTimeUncertainty2Sec);
    // The array is flat: 6 for the second receive group, plus 2 per chain after the first, plus 1
    // for the SOI level. The SOI level of group 2, chain 2 is thus 6 + 2 + 1 = 9. It needs at
    // least twelve entries in this order.
    event->set_rx1_rssi_dbm_chain1(d.rssiDbm[0]);
    event->set_rx1_soi_rssi_dbm_chain1(d.rssiDbm[1]);
    event->set_rx1_rssi_dbm_chain2(d.rssiDbm[2]);
    event->set_rx1_soi_rssi_dbm_chain2(d.rssiDbm[3]);
    event->set_rx1_rssi_dbm_chain3(d.rssiDbm[4]);
    event->set_rx1_soi_rssi_dbm_chain3(d.rssiDbm[5]);
    event->set_rx2_rssi_dbm_chain1(d.rssiDbm[6]);
    event->set_rx2_soi_rssi_dbm_chain1(d.rssiDbm[7]);
    event->set_rx2_rssi_dbm_chain2(d.rssiDbm[8]);
    event->set_rx2_soi_rssi_dbm_chain2(d.rssiDbm[9]);
    event->set_rx2_rssi_dbm_chain3(d.rssiDbm[10]);
    event->set_rx2_soi_rssi_dbm_chain3(d.rssiDbm[11]);
    event->set_host_absolute_time_sec(e.hostAbsoluteTime);
    event->set_ticket_id(e.ticketId);
    return logProtobuf(root);
}

bool Logger::logLocalP2PTimestampEvent(const RangeTimestampEvent &e) {
    generalLog().debug("Logger::logLocalP2PTimestampEvent start");
    // The caller hands only local events built from the chip's report; anything else is a
    // mistake of the caller's, refused here rather than trusted.
    if (e.eventSource() != RangeTimestampEvent::Source::Local) {
        generalLog().error("Logger::logLocalP2PTimestampEvent: event of source %s refused", toString(e.eventSource()));
        return false;
    }
    // The presence test must stand first, because the size is read through the same member. The
    // limit covers the bytes before the payload as well as the 86 of the report; a longer event is
    // accepted and its tail ignored.
    if (!e.rawLocalEvent || e.rawLocalEvent->size() < kChipPayloadOffset + kLocalReportSize) {
        generalLog().error("Logger::logLocalP2PTimestampEvent: local event without its %zu-byte report refused",
                           kLocalReportSize);
        return false;
    }
    Root root;
    auto *event =
        makeLumoMessage(root, lce::EVENT, lce::LOCAL_P2P_TIMESTAMP_EVENT)->mutable_local_p2p_timestamp_event();
    // Fills the values already decoded by the host; the raw report then goes into separate fields
    // of the same record.
    if (!fillTimestampCommon(event, e)) {
        return false;
    }
    // Skips to the payload. fillLocalReport makes no bounds check of its own and relies on the
    // size test above.
    fillLocalReport(event, e.rawLocalEvent->data() + kChipPayloadOffset);
    generalLog().debug("Logger::logLocalP2PTimestampEvent end");
    return logProtobuf(root);
}

// The counterpart for remote events: the source must match, but no raw report is needed, and the
// record holds only the fields of fillTimestampCommon.
bool Logger::logRemoteP2PTimestampEvent(const RangeTimestampEvent &e) {
    generalLog().debug("Logger::logRemoteP2PTimestampEvent start");
    if (e.eventSource() != RangeTimestampEvent::Source::Remote) {
        generalLog().error("Logger::logRemoteP2PTimestampEvent: event of source %s refused", toString(e.eventSource()));
        return false;
    }
    Root root;
    auto *event =
        makeLumoMessage(root, lce::EVENT, lce::REMOTE_P2P_TIMESTAMP_EVENT)->mutable_remote_p2p_timestamp_event();
    if (!fillTimestampCommon(event, e)) {
        return false;
    }
    generalLog().debug("Logger::logRemoteP2PTimestampEvent end");
    return logProtobuf(root);
}

// --- Commands and responses ---

bool Logger::logHelloCommand(const std::string &hostSoftwareVersion) {
    generalLog().debug("Logger::logHelloCommand start");
    Root root;
    // The chained calls write into a message owned by root, so there is no pointer to keep. The
    // version text is stored without a check.
    makeLumoMessage(root, lce::COMMAND, lce::HELLO_COMMAND)
        ->mutable_hello_command()
        ->set_host_software_version(hostSoftwareVersion);
    generalLog().debug("Logger::logHelloCommand end");
    return logProtobuf(root);
}

bool Logger::logHelloResponse(const Lumo::HelloResponse &response) {
    generalLog().debug("Logger::logHelloResponse start");
    Root root;
    auto *hello = makeLumoMessage(root, lce::RESPONSE, lce::HELLO_RESPONSE)->mutable_hello_response();
    hello->set_lumo_software_version(response.firmwareVersion);
    hello->set_host_interface_version(response.hsiVersion());
    hello->set_hw_version(static_cast<uint32_t>(response.hardwareVersion));
    // The extended versions come as a group: without the additional info, all six fields stay
    // unset and the record is still logged.
    if (response.additionalInfo) {
        const auto &info = *response.additionalInfo;
        hello->set_lumo_ap_software_version(info.apFirmwareVersion);
        hello->set_lumo_dsp_software_version(info.dspFirmwareVersion);
        hello->set_target_string(info.target);
        hello->set_calibration_data_version(info.calibrationDataVersion);
        hello->set_module_id(info.moduleId);
        hello->set_modem_init_version(info.modemInitVersion);
    }
    generalLog().debug("Logger::logHelloResponse end");
    return logProtobuf(root);
}

// Session type and role must both be known to the schema. The session id is written before those
// tests, which does no harm because a refused root is never logged.
bool Logger::logRangeConfigCommand(const Lumo::RangingConfigCommand &command) {
    generalLog().debug("Logger::logRangeConfigCommand start");
    Root root;
    auto *config = makeLumoMessage(root, lce::COMMAND, lce::RANGE_CONFIG_COMMAND)->mutable_range_config_command();
    config->mutable_session_id()->set_session_id(command.session_id);
    const auto sessionType = toPbSessionType(command.session_type);
    if (!sessionType) {
        return false;
    }
    // The cast further down checks nothing itself, so an unknown role has to be stopped here.
    if (!lce::LumoSessionRole_IsValid(command.session_role)) {
        generalLog().error("Session role not supported by protobuf %d", command.session_role);
        return false;
    }
    config->set_session_type(*sessionType);
    config->set_session_role(static_cast<lce::LumoSessionRole>(command.session_role));
    config->set_number_of_ranging_cycles(command.number_of_ranging_cycles);
    config->set_ranging_interval(command.ranging_interval);
    config->set_tx_antenna_mask(command.tx_antenna_mask);
    config->set_rx_antenna_mask(command.rx_antenna_mask);
    config->set_rx_sync_search_antenna_mask(command.rx_sync_search_antenna_mask);
    config->set_local_device_index(command.local_device_index);
    // Each 16-bit address becomes its own list element, in the command's order; an empty list adds
    // none.
    for (uint16_t address : command.device_address_list) {
        config->add_device_address_list()->set_device_address(address);
    }
    generalLog().debug("Logger::logRangeConfigCommand end");
    return logProtobuf(root);
}

// Like the enable and disable responses, carries only a status and a session id; an unknown status
// gives false and no record.
bool Logger::logRangeConfigResponse(const Lumo::RangeSessionResponse &response) {
    generalLog().debug("Logger::logRangeConfigResponse start");
    Root root;
    auto *record = makeLumoMessage(root, lce::RESPONSE, lce::RANGE_CONFIG_RESPONSE)->mutable_range_config_response();
    if (!fillSessionResponse(record, response)) {
        return false;
    }
    generalLog().debug("Logger::logRangeConfigResponse end");
    return logProtobuf(root);
}

// Copies the command as it is. With no enumeration field to fill, nothing can reject it before
// logProtobuf.
bool Logger::logRangeEnableCommand(const Lumo::RangingEnableCommand &command) {
    generalLog().debug("Logger::logRangeEnableCommand start");
    Root root;
    auto *enable = makeLumoMessage(root, lce::COMMAND, lce::RANGE_ENABLE_COMMAND)->mutable_range_enable_command();
    enable->mutable_session_id()->set_session_id(command.session_id);
    enable->set_ranging_start_time_lumo_timebase(command.ranging_start_time_lumo_timebase);
    enable->set_sync_timeout_us(command.sync_timeout_us);
    enable->set_security_config(command.security_config);
    generalLog().debug("Logger::logRangeEnableCommand end");
    return logProtobuf(root);
}

bool Logger::logRangeEnableResponse(const Lumo::RangeSessionResponse &response) {
    generalLog().debug("Logger::logRangeEnableResponse start");
    Root root;
    auto *record = makeLumoMessage(root, lce::RESPONSE, lce::RANGE_ENABLE_RESPONSE)->mutable_range_enable_response();
    if (!fillSessionResponse(record, response)) {
        return false;
    }
    generalLog().debug("Logger::logRangeEnableResponse end");
    return logProtobuf(root);
}

bool Logger::logRangeDisableCommand(const Lumo::RangingDisableCommand &command) {
    generalLog().debug("Logger::logRangeDisableCommand start");
    Root root;
    auto *disable = makeLumoMessage(root, lce::COMMAND, lce::RANGE_DISABLE_COMMAND)->mutable_range_disable_command();
    disable->mutable_session_id()->set_session_id(command.session_id);
    // Tested before the cast so that only reasons named in the schema reach the field. A refused
    // reason means that the whole command goes unlogged.
    if (!lce::LumoRangeDisableReason_IsValid(command.reason)) {
        generalLog().error("Range disable reason not supported by protobuf %d", command.reason);
        return false;
    }
    disable->set_reason(static_cast<lce::LumoRangeDisableReason>(command.reason));
    generalLog().debug("Logger::logRangeDisableCommand end");
    return logProtobuf(root);
}

bool Logger::logRangeDisableResponse(const Lumo::RangeSessionResponse &response) {
    generalLog().debug("Logger::logRangeDisableResponse start");
    Root root;
    auto *record = makeLumoMessage(root, lce::RESPONSE, lce::RANGE_DISABLE_RESPONSE)->mutable_range_disable_response();
    if (!fillSessionResponse(record, response)) {
        return false;
    }
    generalLog().debug("Logger::logRangeDisableResponse end");
    return logProtobuf(root);
}

bool Logger::logGetConfigCommand(const std::vector<Lumo::ConfigParamId> &ids) {
    generalLog().debug("Logger::logGetConfigCommand start");
    Root root;
    auto *command = makeLumoMessage(root, lce::COMMAND, lce::GET_CONFIG_COMMAND)->mutable_get_config_command();
    // Ids are recorded as numbers in request order, and duplicates are kept.
    for (Lumo::ConfigParamId id : ids) {
        command->add_config_ids(static_cast<uint32_t>(id));
    }
    generalLog().debug("Logger::logGetConfigCommand end");
    return logProtobuf(root);
}

bool Logger::logGetConfigResponse(const Lumo::GetConfigResponse &response) {
    generalLog().debug("Logger::logGetConfigResponse start");
    Root root;
    auto *record = makeLumoMessage(root, lce::RESPONSE, lce::GET_CONFIG_RESPONSE)->mutable_get_config_response();
    // An unknown status drops the response together with its items, although the items themselves
    // need no test.
    const auto code = toPbErrorCode(static_cast<int>(response.status));
    if (!code) {
        return false;
    }
    record->set_error_code(*code);
    addConfigItems(record->mutable_items(), response.configItems);
    generalLog().debug("Logger::logGetConfigResponse end");
    return logProtobuf(root);
}

bool Logger::logSetConfigCommand(const std::vector<Lumo::ConfigItem> &items) {
    generalLog().debug("Logger::logSetConfigCommand start");
    Root root;
    auto *command = makeLumoMessage(root, lce::COMMAND, lce::SET_CONFIG_COMMAND)->mutable_set_config_command();
    // An empty item list still produces a record, with no items in it.
    addConfigItems(command->mutable_items(), items);
    generalLog().debug("Logger::logSetConfigCommand end");
    return logProtobuf(root);
}

bool Logger::logSetConfigResponse(const Lumo::SetConfigResponse &response) {
    generalLog().debug("Logger::logSetConfigResponse start");
    Root root;
    auto *record = makeLumoMessage(root, lce::RESPONSE, lce::SET_CONFIG_RESPONSE)->mutable_set_config_response();
    const auto code = toPbErrorCode(static_cast<int>(response.status));
    if (!code) {
        return false;
    }
    record->set_error_code(*code);
    // Written for failed responses too, where it tells how many items were accepted.
    record->set_number_of_configs(response.numConfigsSetSuccessfully);
    // The response has an erroneous id only for a parameter error; asking otherwise throws.
    if (response.status == Lumo::LumoErrorCode::INVALID_CMD_PARAM) {
        record->set_first_config_id_with_error(response.firstErroneousConfigId());
    }
    generalLog().debug("Logger::logSetConfigResponse end");
    return logProtobuf(root);
}

bool Logger::logTimeSyncEvent(const Lumo::TimeSync &times, const std::optional<TimeSyncPolyFit> &fit) {
    generalLog().debug("Logger::logTimeSyncEvent start");
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::TIME_SYNC_EVENT)->mutable_time_sync_event();
    event->set_lumo_time_stamp_sec(times.lumoTimeSec);
    event->set_host_continuous_time_sec(times.hostContinuousTimeSec);
    // The time pair is always recorded; without a fit the sub-message is never created, as even
    // calling mutable_poly_fit would mark it present.
    if (fit) {
        auto *poly = event->mutable_poly_fit();
        poly->set_ref_point_lumo_time_sec(fit->refPointLumoTimeSec);
        poly->set_ref_point_host_continuous_time_sec(fit->refPointHostContinuousTimeSec);
        poly->set_fit_error(fit->fitError);
        // The order of the coefficients is kept, since their position is all that tells them apart
        // in the record.
        for (double c : fit->coefficients) {
            poly->add_poly_coeffs(c);
        }
    }
    generalLog().debug("Logger::logTimeSyncEvent end");
    return logProtobuf(root);
}

// Carries two codes, the session status and the reason for completion. Both pass the schema's
// error-code test, and failing either one discards the event.
bool Logger::logRangeCompleteEvent(const Lumo::RangeCompleteEvent &e) {
    generalLog().debug("Logger::logRangeCompleteEvent start");
    Root root;
    auto *event = makeLumoMessage(root, lce::EVENT, lce::RANGE_COMPLETE_EVENT)->mutable_range_complete_event();
    if (!fillSessionStatusEntry(event->mutable_session_status_entry(), static_cast<int>(e.status), e.sessionId)) {
        return false;
    }
    const auto reason = toPbErrorCode(static_cast<int>(e.reason));
    if (!reason) {
        return false;
    }
    event->set_reason(*reason);
    generalLog().debug("Logger::logRangeCompleteEvent end");
    return logProtobuf(root);
}

} // namespace lumo::protobuf

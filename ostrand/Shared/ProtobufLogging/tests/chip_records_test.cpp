/*
 * Runs the logger's chip-message builders against a real file and checks the records read back
 * through the generated classes. A test passes sample input to a builder, which appends one root
 * record; the record is then parsed from disk and compared, often as a set of field numbers so
 * that an unexpected extra field fails too. For refused input the tests expect false, a captured
 * error and no entry in the file. Every test gets its own logger, made once directory and clock
 * are ready, and records accumulate in its file while the test runs.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "LoggerFixture.h"
#include "SampleRecords.h"
#include "TQBLumoLogEntry.pb.h"
#include "TQBPrivateDataCapture.pb.h"
#include "platform/log.h"

namespace lumo::protobuf::testing {
namespace {

namespace lce = TQB::LogEntry::Lumo::LumoCommunicationEvent;
using platform::log::CaptureSink;
using platform::log::Level;

// Reflection lists singular fields that are present and repeated fields that are not empty. A
// field explicitly set to false or 0 therefore counts, which a getter could not reveal because it
// returns the same default for an absent field.
std::set<int> setFields(const google::protobuf::Message &message) {
    std::vector<const google::protobuf::FieldDescriptor *> fields;
    message.GetReflection()->ListFields(message, &fields);
    std::set<int> numbers;
    for (const auto *field : fields) {
        // Numbers rather than names are compared, since they are what identifies a field in the
        // file.
        numbers.insert(field->number());
    }
    return numbers;
}

class ChipRecordsTest : public LoggerFixture {
protected:
    // The base constructor has already created the log directory and fixed the clock. The logger
    // has to come after both, because it creates no directory and names its file at construction.
    ChipRecordsTest() { logger = makeLogger(); }

    // Returns a reference into the entry, so the entry must be a named variable that outlives it.
    // The helper below returns a copy instead, because its entry is a temporary.
    const lce::LumoMessage &message(const TQB::LogEntry::LogEntry &entry) {
        return entry.private_data_capture().lumo_log_entry().lumo_message_event();
    }
    // The one record the builder wrote, as its chip message.
    lce::LumoMessage onlyMessage() { return message(onlyEntry()); }
};

// Covers both sides of the status rule: with status 0 the record has 30 fields, with status 9 the
// 15 that describe the cycle rather than its measurement. Both cases use input with the
// measurements filled in.
TEST_F(ChipRecordsTest, RangeResultCarriesMeasurementFieldsOnlyForASuccessfulCycle) {
    // Identity, times, channel, source and the host's decisions about the result. These are
    // recorded for a failed cycle too, so the log still shows that it happened.
    const std::set<int> always = {1, 2, 4, 5, 6, 25, 26, 27, 34, 40, 41, 42, 43, 44, 45};
    // The 14 scalar measurements and the list of angle hypotheses, each checked by value further
    // down.
    const std::set<int> measurement = {10, 11, 17, 20, 21, 23, 24, 28, 29, 30, 32, 33, 35, 37, 38};
    struct Case {
        uint16_t status;
        bool measured;
    };
    for (const Case &c : {Case{0, true}, Case{9, false}}) {
        SCOPED_TRACE(c.status);
        // The old logger must go before its directory does: it holds the file open, and its
        // destructor prunes the log directory. Starting over gives the second case an empty file,
        // which onlyEntry depends on.
        logger = nullptr;
        std::filesystem::remove_all(platform::resolvePath(kLogDirectory));
        // Needed before the next logger is made, as it would not create the directory itself.
        std::filesystem::create_directories(platform::resolvePath(kLogDirectory));
        logger = makeLogger();
        // The two flags differ so that exchanging them would be caught below.
        ASSERT_TRUE(logger->logRangeResult(sampleRangeResult(c.status), true, false));

        const auto entry = onlyEntry();
        // Wall time is recorded in seconds since the start of 2001 UTC, which is 978307200 s after
        // the Unix epoch: 1614834367.25 becomes 636527167.25. The quarter second is exact in
        // binary, so plain equality is sufficient.
        EXPECT_EQ(entry.event_record_time().vx_absolute_time_s(), kFixedWallSeconds + 0.25 - 978307200.0);
        // The fake clock's 5000000000 and 7000000000 ticks are nanoseconds, hence 5 s and 7 s.
        // They are the time of logging and unrelated to the 100.5 and 150.75 carried by the
        // result.
        EXPECT_EQ(entry.event_record_time().host_absolute_time_s(), 5.0);
        EXPECT_EQ(entry.event_record_time().host_continuous_time_s(), 7.0);
        const auto &m = message(entry);
        // Category, type and exactly one payload. A second payload would add a number to the set.
        EXPECT_EQ(setFields(m), (std::set<int>{1, 2, 16}));
        EXPECT_EQ(m.message_category(), lce::EVENT);
        EXPECT_EQ(m.message_type(), lce::RANGE_RESULT_EVENT);

        const auto &r = m.range_result_event();
        // Comparing with the exact set means that a measurement field leaking into the failed
        // cycle's record fails the test, just as a missing one does in the successful cycle.
        std::set<int> expected = always;
        if (c.measured) {
            expected.insert(measurement.begin(), measurement.end());
        }
        EXPECT_EQ(setFields(r), expected);
        EXPECT_EQ(r.session_status_entry().error_code(), c.status);
        EXPECT_EQ(r.session_status_entry().session_id().session_id(), 0x1234u);
        EXPECT_FALSE(r.session_status_entry().session_id().has_config_uuid());
        EXPECT_EQ(r.session_type(), lce::PROTO_RANGING_POINT_TO_POINT);
        EXPECT_EQ(r.lumo_time_stamp_sec(), 12.5);
        EXPECT_EQ(r.cycle_index(), 77u);
        EXPECT_EQ(r.device_index(), 3u);
        // The sample's address is an integer, 0x0807060504030201; the record holds its eight bytes
        // with the lowest first.
        EXPECT_EQ(r.device_mac_address(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        EXPECT_EQ(r.host_continuous_time_sec(), 150.75);
        EXPECT_EQ(r.pan_id(), 0xCAFEu);
        // The chip's channel index 1 stands for channel 9, so the number recorded is not the
        // channel's name.
        EXPECT_EQ(r.rf_channel(), lce::LUMO_RF_CHANNEL_9);
        EXPECT_EQ(r.source(), lce::LUMO_RANGE_RESULT_EVENT_SOURCE_FW);
        EXPECT_EQ(r.ticket_id(), 42u);
        EXPECT_TRUE(r.range_outlier_check_enabled());
        EXPECT_TRUE(r.ok_for_sensor_fusion());
        // False, yet field-number presence was established above: a refusal to publish is written
        // out and not left to the default.
        EXPECT_FALSE(r.ok_to_publish_to_client());
        EXPECT_EQ(r.host_absolute_time_sec(), 100.5);
        // For the failed cycle the set comparison has already shown that these fields are absent;
        // their getters would merely return defaults.
        if (!c.measured) {
            continue;
        }
        EXPECT_EQ(r.tof_picosec(), 10000);
        EXPECT_EQ(r.meas_eng_range_uncertainty_meters(), 0.05);
        EXPECT_EQ(r.rssi_dbm(), -70.25);
        EXPECT_EQ(r.soi_rssi_dbm(), -71.5);
        EXPECT_EQ(r.aoa_first_path_snr_center_db(), 11);
        EXPECT_EQ(r.aoa_first_path_snr_horizontal_db(), 13);
        EXPECT_EQ(r.carrier_frequency_offset_ppt(), -2.5);
        EXPECT_EQ(r.tof_uncertainty_picosec(), 150);
        EXPECT_EQ(r.azimuth_pdoa_deg(), 45);
        EXPECT_EQ(r.elevation_pdoa_deg(), -15);
        EXPECT_EQ(r.anchor_time_offset_sec(), 0.001);
        EXPECT_EQ(r.winning_tx_antenna_mask(), 2u);
        EXPECT_EQ(r.aoa_first_path_index_center(), 1.25);
        EXPECT_EQ(r.aoa_first_path_index_vertical(), 2.25);
        ASSERT_EQ(r.aoa_hypotheses_size(), 2);
        // Fields 5 and 6 are the azimuth and elevation uncertainties. Each sample hypothesis has
        // one of them, so an absent optional must stay absent rather than turn into 0.
        EXPECT_EQ(setFields(r.aoa_hypotheses(0)), (std::set<int>{1, 2, 3, 5}));
        EXPECT_EQ(setFields(r.aoa_hypotheses(1)), (std::set<int>{1, 2, 3, 6}));
        EXPECT_EQ(r.aoa_hypotheses(1).azimuth_degrees(), -30);
        EXPECT_EQ(r.aoa_hypotheses(1).elevation_degrees(), 40);
        EXPECT_EQ(r.aoa_hypotheses(1).raw_uncertainty_metric(), 0.5);
        EXPECT_EQ(r.aoa_hypotheses(0).meas_eng_azimuth_uncertainty_degrees(), 1.5);
        EXPECT_EQ(r.aoa_hypotheses(1).meas_eng_elevation_uncertainty_degrees(), 2.5);
    }
}

// Shows what is optional in a range result: a missing channel or host time leaves its field out,
// and so does an unknown source. In none of these cases is the record dropped.
TEST_F(ChipRecordsTest, RangeResultSourceAndChannel) {
    struct Case {
        const char *what;
        RangeResultSource source;
        std::optional<uint8_t> channel;
        std::optional<lce::LumoRangeResultEventSource> recordedSource;
    };
    // Source 7 is outside the values the schema can express. Unlike a bad channel, which drops the
    // record, it costs the source field alone.
    const Case cases[] = {
        {"firmware, channel 5", RangeResultSource::Firmware, 0, lce::LUMO_RANGE_RESULT_EVENT_SOURCE_FW},
        {"engine, no channel", RangeResultSource::MeasurementEngine, std::nullopt,
         lce::LUMO_RANGE_RESULT_EVENT_SOURCE_ME},
        {"unknown source", static_cast<RangeResultSource>(7), 1, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RangeResult result = sampleRangeResult(0, c.source);
        result.rfChannel = c.channel;
        // Cleared in every case, so that the absence of the continuous time can be checked
        // independently of source and channel.
        result.hostContinuousTime.reset();
        ASSERT_TRUE(logger->logRangeResult(result, false, true));
        // The cases share one file, so the record of interest is the last one.
        const auto entry = lastEntry();
        const auto &r = message(entry).range_result_event();
        EXPECT_EQ(r.has_source(), c.recordedSource.has_value());
        if (c.recordedSource) {
            EXPECT_EQ(r.source(), *c.recordedSource);
        }
        EXPECT_EQ(r.has_rf_channel(), c.channel.has_value());
        if (c.channel) {
            // The enumeration has the chip's own numbers, 0 for channel 5 and 1 for channel 9, so
            // the values can be compared directly.
            EXPECT_EQ(r.rf_channel(), *c.channel);
        }
        EXPECT_FALSE(r.has_host_continuous_time_sec());
    }
}

// Takes one valid input at a time and puts a single undeclared value in it, so the refusal can
// have no other cause. The builder must return false, name the value in an error and leave the
// file untouched.
TEST_F(ChipRecordsTest, ValuesWithoutAPlaceInTheSchemaDropTheRecord) {
    struct Case {
        // Searched for within the captured messages. The number at the end is the offending value,
        // which ties the error to this case.
        const char *error;
        std::function<bool(Logger &)> call;
    };
    // Turns a change to the sample range result into a case. The returned lambda captures the
    // change by value, because the parameter is gone by the time the case runs.
    auto withEvent = [](std::function<void(RangeResult &)> change) {
        return [change](Logger &l) {
            RangeResult r = sampleRangeResult();
            change(r);
            return l.logRangeResult(r, true, true);
        };
    };
    // The report is all zeros but has its full length, so it passes the builder's length check and
    // the error code remains the only reason for refusal.
    auto timestamps = [](uint16_t status) {
        RangeTimestampEvent e = sampleLocalEvent([](size_t) { return 0; });
        e.errorCode = static_cast<Lumo::LumoErrorCode>(status);
        return e;
    };
    const Case cases[] = {
        {"Error code not supported by protobuf 37",
         withEvent([](RangeResult &r) { r.rangeResultEvent.sessionStatus = 37; })},
        {"Session type not supported by protobuf 4",
         withEvent([](RangeResult &r) { r.rangeResultEvent.sessionType = 4; })},
        {"RF channel not supported by protobuf 2", withEvent([](RangeResult &r) { r.rfChannel = 2; })},
        {"logRangeCIREvent failure 1",
         [](Logger &l) {
             // The trailing 1 in the expected message marks the session type as the failing step;
             // a bad packet type ends in 2 instead.
             CIRData d = sampleCirData();
             d.sessionType = 8;
             return l.logRangeCIRData(d);
         }},
        {"Failed to populate range debug event session type.",
         [](Logger &l) {
             RangeResultDebugEvent e = sampleDebugEvent();
             e.rangeDebugEvent.sessionType = 255;
             return l.logRangeResultDebugEvent(e);
         }},
        {"Error code not supported by protobuf 37",
         [&](Logger &l) { return l.logLocalP2PTimestampEvent(timestamps(37)); }},
        {"Error code not supported by protobuf 40000",
         [](Logger &l) {
             RangeTimestampEvent e = sampleRemoteEvent();
             // Above the signed 16-bit range. The message must show 40000, so the code has to be
             // widened as an unsigned value before it is printed.
             e.errorCode = static_cast<Lumo::LumoErrorCode>(40000);
             return l.logRemoteP2PTimestampEvent(e);
         }},
        {"Session role not supported by protobuf 2",
         [](Logger &l) {
             Lumo::RangingConfigCommand c;
             c.session_role = 2;
             return l.logRangeConfigCommand(c);
         }},
        {"Session type not supported by protobuf 200",
         [](Logger &l) {
             Lumo::RangingConfigCommand c;
             // The same number 200 is accepted in the raw local report, where the session type is
             // a plain integer and not an enumeration.
             c.session_type = 200;
             return l.logRangeConfigCommand(c);
         }},
        {"Range disable reason not supported by protobuf 2",
         [](Logger &l) {
             // Session 1 with reason 2. Reason 1 is valid and is used in the command test, so 2 is
             // just past the declared range.
             return l.logRangeDisableCommand({1, 2});
         }},
        {"Error code not supported by protobuf 99",
         [](Logger &l) {
             return l.logRangeEnableResponse({static_cast<Lumo::LumoErrorCode>(99), 1});
         }},
        {"Error code not supported by protobuf 38",
         [](Logger &l) {
             return l.logSetConfigResponse(Lumo::SetConfigResponse(static_cast<Lumo::LumoErrorCode>(38), 0, 0));
         }},
        {"Error code not supported by protobuf 41",
         [](Logger &l) {
             // The status is valid and the reason is not: both go through the error-code check,
             // and a good status does not excuse a bad reason.
             return l.logRangeCompleteEvent({Lumo::LumoErrorCode::SUCCESS, 1, static_cast<Lumo::LumoErrorCode>(41)});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // A new sink for each case keeps an earlier message from satisfying a later one; code 37
        // is expected twice, from different builders.
        CaptureSink sink;
        EXPECT_FALSE(c.call(*logger));
        EXPECT_TRUE(sink.contains(Level::Error, c.error));
    }
    // Checked once after the last case, since one stray record from any of them would remain in
    // the file. An empty file parses as a log without entries.
    EXPECT_TRUE(entries().empty());
}

// Verifies that blocks are assigned by counting set mask bits and not by chain number. With mask
// 6, chain 0 stays empty, chain 1 takes block 0 and chain 2 takes block 1.
TEST_F(ChipRecordsTest, CirPacketsFillTheChainsTheirMaskNames) {
    struct Case {
        uint8_t mask;
        // Indexed by chain; the value is the position in the packet's block list, which multiplied
        // by 1000 is also that block's base.
        int blockOfChain[3]; // -1: no samples
    };
    for (const Case &c : {Case{5, {0, -1, 1}}, Case{6, {-1, 0, 1}}, Case{7, {0, 1, 2}}, Case{2, {-1, 0, -1}}}) {
        SCOPED_TRACE(static_cast<int>(c.mask));
        CIRData data = sampleCirData();
        data.packets[0].rxChainBitMask = c.mask;
        // Three blocks are supplied whatever the mask. Masks 5 and 6 use two of them and mask 2
        // one; the surplus blocks must not appear under a chain the mask does not name.
        data.packets[0].cir = {cirBlock(0), cirBlock(1000), cirBlock(2000)};
        ASSERT_TRUE(logger->logRangeCIRData(data));
        const auto entry = lastEntry();
        const auto &packet = message(entry).range_cir_event().cir_packets(0);
        const auto &cir = packet.channel_impulse_response();
        // The pointers refer into the entry above, which therefore has to stay alive until the
        // loop below has finished.
        const google::protobuf::RepeatedPtrField<lce::ComplexSample> *chains[] = {
            &cir.rx_chain0_samples(), &cir.rx_chain1_samples(), &cir.rx_chain2_samples()};
        for (int chain = 0; chain < 3; ++chain) {
            const int block = c.blockOfChain[chain];
            // Either a complete block of 256 samples or nothing. The assertion stops the test
            // before the element accesses that follow could run past the end.
            ASSERT_EQ(chains[chain]->size(), block < 0 ? 0 : 256) << chain;
            if (block >= 0) {
                EXPECT_EQ(chains[chain]->Get(0).real(), 1000 * block);
                // The last sample is checked besides the first to catch a block cut short or
                // shifted: for block 2 it is (2255, -2255).
                EXPECT_EQ(chains[chain]->Get(255).real(), 1000 * block + 255);
                EXPECT_EQ(chains[chain]->Get(255).imag(), -1000 * block - 255);
            }
        }
        EXPECT_EQ(packet.rx_chain_bit_mask(), c.mask);
    }
}

TEST_F(ChipRecordsTest, CirDataRecordsEventAndPacketFields) {
    ASSERT_TRUE(logger->logRangeCIRData(sampleCirData()));
    const auto m = onlyMessage();
    // Payload field 18 belongs to the range CIR event; the category and type accompany it as in
    // the other chip messages.
    EXPECT_EQ(setFields(m), (std::set<int>{1, 2, 18}));
    EXPECT_EQ(m.message_type(), lce::RANGE_CIR_EVENT);
    const auto &e = m.range_cir_event();
    EXPECT_EQ(e.session_id().session_id(), 0x55u);
    // Session type 1 is declared in the schema and keeps its meaning under this name.
    EXPECT_EQ(e.session_type(), lce::PROTO_RANGING_AOA_2_PKT_FIXED_PAIR);
    EXPECT_EQ(e.cycle_index(), 9u);
    EXPECT_EQ(e.device_index(), 2u);
    EXPECT_EQ(e.device_mac_address(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    ASSERT_EQ(e.cir_packets_size(), 1);
    const auto &p = e.cir_packets(0);
    EXPECT_EQ(p.packet_type(), lce::CFG2);
    // Descriptor and time status are opaque bytes, recorded unchanged even though values above
    // 0x7F are not valid text.
    EXPECT_EQ(p.connection_descriptor(), "\xC0\xC1");
    EXPECT_EQ(p.time_status(), "\x70");
    EXPECT_EQ(p.first_path_index(), 3.5);
    // The record claims no start time for this packet; a 0 here would read as a real one.
    EXPECT_FALSE(p.has_rx_start_time_sec());
    ASSERT_EQ(p.other_tlv_data_size(), 1);
    EXPECT_EQ(p.other_tlv_data(0).tag(), 7u);
    EXPECT_EQ(p.other_tlv_data(0).len(), 2u);
    EXPECT_EQ(p.other_tlv_data(0).data(), "\xAA\xBB");
    // The event's own tag data, tag 9, must not be merged with the packet's tag 7 checked above.
    ASSERT_EQ(e.other_tlv_data_size(), 1);
    EXPECT_EQ(e.other_tlv_data(0).tag(), 9u);
    EXPECT_EQ(e.other_tlv_data(0).data(), "\xCC");
}

// A packet type the schema lacks invalidates the whole event. With the bad packet in second place,
// the first has already been converted, and still no partial record may be written.
TEST_F(ChipRecordsTest, CirPacketOfType5AnywhereDropsTheWholeRecord) {
    for (size_t at : {0u, 1u}) {
        SCOPED_TRACE(at);
        CIRData data = sampleCirData();
        // Copies the valid packet so that there are two and either can be spoiled. Appending a
        // vector's own element is allowed even if the vector has to grow.
        data.packets.push_back(data.packets[0]);
        data.packets[at].packetType = 5;
        CaptureSink sink;
        EXPECT_FALSE(logger->logRangeCIRData(data));
        EXPECT_TRUE(sink.contains(Level::Error, "getPbCIRPacketType: unrecognized CIR packet type"));
        // Two errors are expected for one failure: the conversion reports the unknown type, then
        // the builder reports the step at which it gave up.
        EXPECT_TRUE(sink.contains(Level::Error, "logRangeCIREvent failure 2"));
    }
    EXPECT_TRUE(entries().empty());
}

// Logs three events into one file and relies on the records keeping the order of the calls: index
// 0 is the AoA event, 1 the ToA event and 2 the debug event.
TEST_F(ChipRecordsTest, CirEventsAndDebugEventCopyTheirFields) {
    ASSERT_TRUE(logger->logAOACIRDataEvent(sampleAoaCirEvent()));
    ASSERT_TRUE(logger->logTOACIRDataEvent(sampleToaCirEvent()));
    ASSERT_TRUE(logger->logRangeResultDebugEvent(sampleDebugEvent()));
    const auto all = entries();
    ASSERT_EQ(all.size(), 3u);

    const auto &aoa = message(all[0]).aoa_cir_data_event();
    EXPECT_EQ(message(all[0]).message_type(), lce::AOA_CIR_DATA_EVENT);
    EXPECT_EQ(aoa.host_absolute_time_sec(), 20.5);
    EXPECT_EQ(aoa.ticket_id(), 4u);
    EXPECT_EQ(aoa.version(), 2u);
    EXPECT_EQ(aoa.session_id().session_id(), 0x66u);
    EXPECT_EQ(aoa.cycle_index(), 11u);
    EXPECT_EQ(aoa.anchor_time_offset_sec(), 0.25);
    ASSERT_EQ(aoa.aoa_center_antenna_samples_size(), 8);
    ASSERT_EQ(aoa.aoa_vertical_antenna_samples_size(), 8);
    ASSERT_EQ(aoa.aoa_horizontal_antenna_samples_size(), 8);
    // One sample per antenna is enough, as the ranges do not overlap: centre sample 7 is (7, -7),
    // vertical sample 7 starts with 107 and horizontal sample 3 with 203.
    EXPECT_EQ(aoa.aoa_center_antenna_samples(7).imag(), -7);
    EXPECT_EQ(aoa.aoa_vertical_antenna_samples(7).real(), 107);
    EXPECT_EQ(aoa.aoa_horizontal_antenna_samples(3).real(), 203);

    const auto &toa = message(all[1]).toa_cir_data_event();
    EXPECT_EQ(message(all[1]).message_type(), lce::TOA_CIR_DATA_EVENT);
    // All nine fields are present, the sample list included.
    EXPECT_EQ(setFields(toa), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(toa.antenna_mask(), 6u);
    EXPECT_EQ(toa.first_path_index(), 4.75);
    EXPECT_EQ(toa.anchor_time_offset_sec(), 0.5);
    ASSERT_EQ(toa.cir_samples_size(), 8);
    EXPECT_EQ(toa.cir_samples(7).real(), -107);

    const auto &debug = message(all[2]).range_debug_event();
    EXPECT_EQ(message(all[2]).message_type(), lce::RANGE_DEBUG_EVENT);
    std::set<int> expected;
    // Leaves 27 field numbers. Field 14 must be absent rather than 0, since a zero uncertainty
    // would claim a perfect measurement.
    for (int n = 1; n <= 28; ++n) {
        if (n != 14) { // the third packet's uncertainty has no source
            expected.insert(n);
        }
    }
    EXPECT_EQ(setFields(debug), expected);
    EXPECT_EQ(debug.session_type(), lce::PROTO_RANGING_POINT_TO_SHARE);
    EXPECT_EQ(debug.device_mac_address(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(debug.tx_lumo_time_stamp_sec_ranging_packet1(), 1);
    EXPECT_EQ(debug.rx_lumo_time_stamp_sec_ranging_packet3(), 6);
    EXPECT_EQ(debug.rx_lumo_time_stamp_sec_ranging_packet1_uncertainty(), 7);
    EXPECT_EQ(debug.rx_lumo_time_stamp_sec_ranging_packet2_uncertainty(), 8);
    // The level array is interleaved by receiver, then chain, then plain before SOI: the index is
    // 6 (receiver - 1) + 2 (chain - 1), plus 1 for SOI. Receiver 1, chain 3, SOI is index 5, so
    // -55; receiver 2, chain 1, plain is index 6, so -56.
    EXPECT_EQ(debug.rx1_rssi_dbm_chain1(), -50);
    EXPECT_EQ(debug.rx1_soi_rssi_dbm_chain1(), -51);
    EXPECT_EQ(debug.rx1_soi_rssi_dbm_chain3(), -55);
    EXPECT_EQ(debug.rx2_rssi_dbm_chain1(), -56);
    EXPECT_EQ(debug.rx2_soi_rssi_dbm_chain3(), -61);
    EXPECT_EQ(debug.host_absolute_time_sec(), 22.5);
    EXPECT_EQ(debug.ticket_id(), 6u);
}

// Each report member holds a value of its own; the signed ones a negative one.
uint64_t reportValue(size_t member) {
    // The index refers to the layout table, so the writer of the message and the check of the
    // record obtain the same value for a member by calling this function with the same index.
    const auto &m = localReportLayout()[member];
    const std::string name = m.name;
    // A fixed value that the test also checks through the generated getter, independently of the
    // reflection loop. The general rule would give -13 for this member.
    if (name == "azimuth") {
        return 0xFFFE; // -2
    }
    if (name == "session_type") {
        // Not a session type the schema declares, which proves that the report's member is stored
        // as it came.
        return 200;
    }
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. For width 2 the
    // mask is 0xFFFF.
    const uint64_t mask = m.width == 8 ? ~0ull : (1ull << (8 * m.width)) - 1;
    if (m.isSigned) {
        // Negative and different for each member: elevation, at index 13, becomes -14, which is
        // 0xFFF2 in its two bytes.
        return static_cast<uint64_t>(-static_cast<int64_t>(member + 1)) & mask;
    }
    // The product may overflow, which is well defined for unsigned values. Some results have their
    // top bit set, such as 0xC0 for rx1_status at index 23, so an unsigned member wrongly treated
    // as signed would show up as negative.
    return (0x0102030405060708ull * (member + 1)) & mask;
}

TEST_F(ChipRecordsTest, LocalTimestampRecordsEveryReportMemberWidenedByItsSign) {
    // The event's decoded times and its raw report hold unrelated values, so the record shows
    // which source each field came from.
    ASSERT_TRUE(logger->logLocalP2PTimestampEvent(sampleLocalEvent(reportValue)));
    const auto m = onlyMessage();
    EXPECT_EQ(m.message_type(), lce::LOCAL_P2P_TIMESTAMP_EVENT);
    const auto &e = m.local_p2p_timestamp_event();
    EXPECT_EQ(e.host_absolute_time_sec(), 30.5);
    EXPECT_EQ(e.ticket_id(), 7u);
    // Taken from the event. The raw report's own status is 0x0708 here and goes unchecked into a
    // separate field.
    EXPECT_EQ(e.error_code(), lce::SUCCESS);
    EXPECT_EQ(e.cycle_index(), 31u);
    EXPECT_EQ(e.round_trip_time_lumo_fast_ticks(), 123456789u);
    EXPECT_EQ(e.turn_around_time_lumo_fast_ticks(), 987654321u);
    EXPECT_EQ(e.azimuth(), -2);
    EXPECT_EQ(e.session_type(), 200u);

    const auto *descriptor = e.GetDescriptor();
    const auto *reflection = e.GetReflection();
    // Going through the layout by reflection covers every member with the same three checks: field
    // number, presence and widened value. A member added to the table is then tested without
    // further code.
    for (size_t i = 0; i < localReportLayout().size(); ++i) {
        const auto &member = localReportLayout()[i];
        SCOPED_TRACE(member.name);
        const auto *field = descriptor->FindFieldByName(member.name);
        ASSERT_NE(field, nullptr);
        // Ties the table's order to the schema: status is field 1000 and the last member,
        // aoa_fp_idx_h, is field 1033.
        EXPECT_EQ(field->number(), static_cast<int>(1000 + i));
        ASSERT_TRUE(reflection->HasField(e, field));
        const uint64_t raw = reportValue(i);
        int64_t expected = static_cast<int64_t>(raw);
        if (member.isSigned) {
            // Moves the member's sign bit to the top of 64 bits and shifts back, which copies the
            // sign downwards. For two bytes the shift is 48 and 0xFFFE becomes -2.
            const unsigned shift = static_cast<unsigned>(64 - 8 * member.width);
            expected = static_cast<int64_t>(raw << shift) >> shift;
        }
        switch (field->cpp_type()) {
        case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
            EXPECT_EQ(reflection->GetInt32(e, field), expected);
            break;
        case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
            // A signed member stored in an unsigned field fails here: its expected value has the
            // upper 32 bits set, and a 32-bit getter cannot return that.
            EXPECT_EQ(reflection->GetUInt32(e, field), static_cast<uint64_t>(expected));
            break;
        // Reached by the eight-byte members, which are unsigned in the layout and need no
        // widening.
        default:
            EXPECT_EQ(reflection->GetUInt64(e, field), static_cast<uint64_t>(expected));
        }
    }
}

// The builders check that the event fits them before they read it. The local one needs a local
// event with a complete raw report, the remote one a remote event.
TEST_F(ChipRecordsTest, TimestampEventsOfTheWrongKindAreRefused) {
    auto shortReport = sampleLocalEvent(reportValue);
    // One byte short is the closest miss: the last member, two bytes wide, would be read past the
    // end of the message.
    shortReport.rawLocalEvent->pop_back();
    auto noReport = sampleLocalEvent(reportValue);
    noReport.rawLocalEvent.reset();
    struct Case {
        const char *what;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"remote event as local", [&] { return logger->logLocalP2PTimestampEvent(sampleRemoteEvent()); }},
        {"local without report", [&] { return logger->logLocalP2PTimestampEvent(noReport); }},
        {"local with a short report", [&] { return logger->logLocalP2PTimestampEvent(shortReport); }},
        {"local event as remote", [&] { return logger->logRemoteP2PTimestampEvent(sampleLocalEvent(reportValue)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CaptureSink sink;
        EXPECT_FALSE(c.call());
        // The common part of the messages; which check refused the event is left open.
        EXPECT_TRUE(sink.contains(Level::Error, "TimestampEvent: "));
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(ChipRecordsTest, RemoteTimestampRecordsTheCommonFields) {
    ASSERT_TRUE(logger->logRemoteP2PTimestampEvent(sampleRemoteEvent()));
    const auto m = onlyMessage();
    EXPECT_EQ(m.message_type(), lce::REMOTE_P2P_TIMESTAMP_EVENT);
    const auto &e = m.remote_p2p_timestamp_event();
    // Exactly the six common fields. There are no members from 1000 upwards, as a remote event
    // brings no report.
    EXPECT_EQ(setFields(e), (std::set<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(e.host_absolute_time_sec(), 31.5);
    EXPECT_EQ(e.ticket_id(), 8u);
    EXPECT_EQ(e.cycle_index(), 31u);
    EXPECT_EQ(e.round_trip_time_lumo_fast_ticks(), 123456789u);
}

// Sends each command, response and event through its builder once, checks the envelope in a loop,
// then checks the payloads by position in the file. Neighbouring inputs have different values so
// that a swapped field is noticed.
TEST_F(ChipRecordsTest, CommandsAndResponsesGoInTheirTypesPayloadField) {
    Lumo::HelloResponse hello;
    hello.firmwareVersion = "fw 1.2";
    hello.hsiMajor = 3;
    hello.hsiMinor = 4;
    hello.hardwareVersion = Lumo::HardwareVersion::B0;
    // Fills the optional version details. Without this block the response has three fields, as the
    // test of optional parts shows.
    hello.additionalInfo = Lumo::HelloResponse::AdditionalInfo{16, 0x0102, 0x0304, "target", 7, 8, 9};
    Lumo::RangingConfigCommand config;
    config.session_id = 0x4455;
    config.session_type = 5;
    config.session_role = 1;
    config.number_of_ranging_cycles = 100;
    config.ranging_interval = 200;
    config.tx_antenna_mask = 1;
    config.rx_antenna_mask = 2;
    config.rx_sync_search_antenna_mask = 3;
    config.local_device_index = 4;
    config.device_address_list = {0x1111, 0x2222};
    // The second item has an empty value, which is to be recorded as present and empty rather than
    // left out.
    const std::vector<Lumo::ConfigItem> items = {{Lumo::ConfigParamId::RangeDebugLevel, {1, 2}},
                                                 {Lumo::ConfigParamId::RFChannel, {}}};
    struct Case {
        lce::LumoMessageType type;
        lce::LumoMessageCategory category;
        std::function<bool()> call;
    };
    // The order matters: the checks after the loop address the records by their index in this
    // list, so a new case belongs at the end.
    const Case cases[] = {
        {lce::HELLO_COMMAND, lce::COMMAND, [&] { return logger->logHelloCommand("host 2.0"); }},
        {lce::HELLO_RESPONSE, lce::RESPONSE, [&] { return logger->logHelloResponse(hello); }},
        {lce::RANGE_CONFIG_COMMAND, lce::COMMAND, [&] { return logger->logRangeConfigCommand(config); }},
        {lce::RANGE_CONFIG_RESPONSE, lce::RESPONSE,
         [&] {
             return logger->logRangeConfigResponse({Lumo::LumoErrorCode::BUSY, 0x10});
         }},
        {lce::RANGE_ENABLE_COMMAND, lce::COMMAND,
         [&] {
             // A start time of 2 to the 40th does not fit in 32 bits, so a narrowing anywhere on
             // the way would turn it into 0.
             return logger->logRangeEnableCommand({0x20, 1ull << 40, 5000, 6});
         }},
        {lce::RANGE_ENABLE_RESPONSE, lce::RESPONSE,
         [&] {
             return logger->logRangeEnableResponse({Lumo::LumoErrorCode::SUCCESS, 0x21});
         }},
        {lce::RANGE_DISABLE_COMMAND, lce::COMMAND,
         [&] {
             return logger->logRangeDisableCommand({0x30, 1});
         }},
        {lce::RANGE_DISABLE_RESPONSE, lce::RESPONSE,
         [&] {
             return logger->logRangeDisableResponse({Lumo::LumoErrorCode::SES_NOT_FOUND, 0x31});
         }},
        {lce::GET_CONFIG_COMMAND, lce::COMMAND,
         [&] {
             return logger->logGetConfigCommand({Lumo::ConfigParamId::RangeDebugLevel, Lumo::ConfigParamId::Preamble});
         }},
        {lce::GET_CONFIG_RESPONSE, lce::RESPONSE,
         [&] {
             return logger->logGetConfigResponse({Lumo::LumoErrorCode::SUCCESS, items});
         }},
        {lce::SET_CONFIG_COMMAND, lce::COMMAND, [&] { return logger->logSetConfigCommand(items); }},
        {lce::SET_CONFIG_RESPONSE, lce::RESPONSE,
         [&] {
             return logger->logSetConfigResponse(Lumo::SetConfigResponse(Lumo::LumoErrorCode::INVALID_CMD_PARAM, 2, 9));
         }},
        {lce::TIME_SYNC_EVENT, lce::EVENT,
         [&] {
             return logger->logTimeSyncEvent({1.5, 2.5}, TimeSyncPolyFit{3.5, 4.5, {1, 2, 3}, 0.01});
         }},
        {lce::RANGE_COMPLETE_EVENT, lce::EVENT,
         [&] {
             // Status and reason have the same type and are easily exchanged; two different codes
             // make the order visible.
             return logger->logRangeCompleteEvent(
                 {Lumo::LumoErrorCode::SES_COMPLETED, 0x40, Lumo::LumoErrorCode::SES_TIMEOUT});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(lce::LumoMessageType_Name(c.type));
        ASSERT_TRUE(c.call());
        const auto entry = lastEntry();
        const auto &m = message(entry);
        EXPECT_EQ(m.message_type(), c.type);
        EXPECT_EQ(m.message_category(), c.category);
        // In this group the payload's field number is the message type's number plus 3. The exact
        // set also shows that no other payload was filled.
        EXPECT_EQ(setFields(m), (std::set<int>{1, 2, c.type + 3}));
    }

    const auto all = entries();
    // Guards the index-based checks that follow: there must be one record for each case and no
    // more.
    ASSERT_EQ(all.size(), std::size(cases));
    EXPECT_EQ(message(all[0]).hello_command().host_software_version(), "host 2.0");
    const auto &h = message(all[1]).hello_response();
    EXPECT_EQ(h.lumo_software_version(), "fw 1.2");
    // Major and minor version share one number, the major in the upper byte: 3 * 256 + 4 = 772.
    EXPECT_EQ(h.host_interface_version(), 3u * 256 + 4);
    EXPECT_EQ(h.hw_version(), 3u);
    EXPECT_EQ(h.lumo_ap_software_version(), 0x0102u);
    EXPECT_EQ(h.lumo_dsp_software_version(), 0x0304u);
    EXPECT_EQ(h.target_string(), "target");
    EXPECT_EQ(h.calibration_data_version(), 7u);
    EXPECT_EQ(h.module_id(), 8u);
    EXPECT_EQ(h.modem_init_version(), 9u);
    const auto &rc = message(all[2]).range_config_command();
    EXPECT_EQ(rc.session_id().session_id(), 0x4455u);
    EXPECT_EQ(rc.session_type(), lce::PROTO_RANGING_AOA_2_PKT_DISCOVERY_RANDOM_SLOTS);
    EXPECT_EQ(rc.session_role(), lce::SLAVE);
    EXPECT_EQ(rc.number_of_ranging_cycles(), 100u);
    EXPECT_EQ(rc.ranging_interval(), 200u);
    EXPECT_EQ(rc.rx_sync_search_antenna_mask(), 3u);
    EXPECT_EQ(rc.local_device_index(), 4u);
    ASSERT_EQ(rc.device_address_list_size(), 2);
    EXPECT_EQ(rc.device_address_list(1).device_address(), 0x2222u);
    EXPECT_EQ(message(all[3]).range_config_response().session_status_entry().error_code(), lce::BUSY);
    EXPECT_EQ(message(all[3]).range_config_response().session_status_entry().session_id().session_id(), 0x10u);
    const auto &en = message(all[4]).range_enable_command();
    EXPECT_EQ(en.ranging_start_time_lumo_timebase(), 1ull << 40);
    EXPECT_EQ(en.sync_timeout_us(), 5000u);
    EXPECT_EQ(en.security_config(), 6u);
    // Reason 1 both deactivates and deletes the session.
    EXPECT_EQ(message(all[6]).range_disable_command().reason(), lce::DEACTIVATE_AND_DELETE_RANGING_SESSION);
    EXPECT_EQ(message(all[7]).range_disable_response().session_status_entry().error_code(), lce::SESSION_NOT_FOUND);
    const auto &gc = message(all[8]).get_config_command();
    ASSERT_EQ(gc.config_ids_size(), 2);
    // Parameter ids are recorded as plain numbers; Preamble is 8, and RangeDebugLevel further down
    // is 4.
    EXPECT_EQ(gc.config_ids(1), 8u);
    const auto &gr = message(all[9]).get_config_response();
    ASSERT_EQ(gr.items_size(), 2);
    EXPECT_EQ(gr.items(0).config_id(), 4u);
    EXPECT_EQ(gr.items(0).config_value(), std::string("\x01\x02"));
    // Presence is tested because the getter returns an empty string for an absent value too.
    EXPECT_TRUE(gr.items(1).has_config_value());
    EXPECT_EQ(message(all[10]).set_config_command().items_size(), 2);
    const auto &sr = message(all[11]).set_config_response();
    EXPECT_EQ(sr.error_code(), lce::INVALID_COMMAND_PARAMS);
    EXPECT_EQ(sr.number_of_configs(), 2u);
    // Recorded because the status is an error. With a success status the same argument is left
    // out.
    EXPECT_EQ(sr.first_config_id_with_error(), 9u);
    const auto &ts = message(all[12]).time_sync_event();
    EXPECT_EQ(ts.lumo_time_stamp_sec(), 1.5);
    EXPECT_EQ(ts.host_continuous_time_sec(), 2.5);
    EXPECT_EQ(ts.poly_fit().ref_point_lumo_time_sec(), 3.5);
    EXPECT_EQ(ts.poly_fit().ref_point_host_continuous_time_sec(), 4.5);
    EXPECT_EQ(ts.poly_fit().fit_error(), 0.01);
    // Compared as a whole vector, so count and order of the coefficients are checked along with
    // their values.
    EXPECT_EQ(std::vector<double>(ts.poly_fit().poly_coeffs().begin(), ts.poly_fit().poly_coeffs().end()),
              (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(message(all[13]).range_complete_event().reason(), lce::SESSION_TIMEOUT);
    EXPECT_EQ(message(all[13]).range_complete_event().session_status_entry().error_code(), lce::SESSION_COMPLETED);
}

// Checks that details without meaning are left out instead of being written as zeros, which a
// reader could not tell from real values.
TEST_F(ChipRecordsTest, OptionalPartsOfResponsesStayAbsent) {
    Lumo::HelloResponse hello; // no version details
    ASSERT_TRUE(logger->logHelloResponse(hello));
    // The failing id 9 is passed although the status is success; the record must keep the count of
    // 3 and drop the id.
    ASSERT_TRUE(logger->logSetConfigResponse(Lumo::SetConfigResponse(Lumo::LumoErrorCode::SUCCESS, 3, 9)));
    ASSERT_TRUE(logger->logTimeSyncEvent({1, 2}, std::nullopt));
    const auto all = entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(setFields(message(all[0]).hello_response()), (std::set<int>{1, 2, 3}));
    // Error code and count, without the id of a failing parameter.
    EXPECT_EQ(setFields(message(all[1]).set_config_response()), (std::set<int>{1, 2}));
    EXPECT_FALSE(message(all[2]).time_sync_event().has_poly_fit());
}

TEST_F(ChipRecordsTest, FailedClockSampleStillWritesChipMessagesWithoutTheirTime) {
    // Set after the logger has been constructed, so the failure affects the time stamp of the
    // record and not the naming of the file.
    clock->setSampleFails(true);
    CaptureSink sink;
    // The builder still succeeds: a chip message is worth keeping without its logging time, as the
    // result brings host times of its own.
    ASSERT_TRUE(logger->logRangeResult(sampleRangeResult(), true, true));
    EXPECT_TRUE(sink.contains(Level::Error, "GVProtobufLogger failed to populate logEntry timestamps"));
    const auto entry = onlyEntry();
    // The time is absent as a whole, so a reader does not mistake zeros for a moment in time.
    EXPECT_FALSE(entry.has_event_record_time());
    EXPECT_TRUE(message(entry).has_range_result_event());
}

} // namespace
} // namespace lumo::protobuf::testing

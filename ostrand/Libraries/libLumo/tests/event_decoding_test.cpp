/*
 * Checks that hand-built event messages decode into the right fields and that malformed ones are
 * refused with the expected text. The first tests call the decoders directly, the next ones the
 * log-buffer collector, and the last ones go through handleEvent to a listener on a worker queue.
 * Range results need a hello cached for the whole process, so those tests cache one first, and the
 * test of its absence runs in a fresh process. Log lines are read from a CaptureSink, which has to
 * exist before the call it watches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "MessageHandlers/LumoEventHandler.h"
#include "MessageHandlers/LumoEvents.h"
#include "message_builder.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"
#include "recorded_calls.h"

using namespace Lumo;
using lumotest::Message;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Returns the text of the exception thrown by the call, or "accepted" when nothing is thrown, so
// one comparison checks both the refusal and its reason. An exception of an unrelated type escapes
// and fails the test. With std::runtime_error a std::range_error is caught too, as it derives from
// it.
template <class Exception = std::range_error> std::string refusal(const std::function<void()> &decode) {
    try {
        decode();
    } catch (const Exception &e) {
        return e.what();
    }
    return "accepted";
}

// Group 0, id 513. Offsets in the messages below count from the start of this 4-byte word, so the
// first field is at 4.
const uint32_t kRangeResultWord = lumotest::headerWord(lumotest::kEvent, 0, 513);

// A valid range result with a distinct value in most fields, so that a field read from the wrong
// offset shows up. Tests change single fields of it to get an invalid message. The argument is the
// word at offset 40, which decides which of the two angle hypotheses are kept.
Message rangeResult(uint16_t uncertainties) {
    Message m(kRangeResultWord, 112);
    // The timestamp counts 38400000 ticks to the second, so this one is 3 seconds.
    m.u16(4, 0).u16(6, 0x1234).u8(8, 1).u64(9, 38400000ull * 3).u16(17, 77).u8(19, 2);
    // The signal strengths are signed quarter decibels: -300 is -75 dBm and -4 is -1 dBm. The 0
    // and 30 at offsets 26 and 28 are the angles of the primary hypothesis.
    m.u32(22, 1000).u16(26, 0).u16(28, 30).u16(30, static_cast<uint16_t>(-300)).u16(32, static_cast<uint16_t>(-4));
    m.u32(34, static_cast<uint32_t>(-12)).u16(38, 250).u16(40, uncertainties);
    m.u16(42, static_cast<uint16_t>(-45)).u16(44, 60).u16(46, 0xCAFE).u32(48, 38400);
    // The 90 and 30 at offsets 55 and 57 are the angles of the alternative hypothesis.
    m.u8(52, static_cast<uint8_t>(-3)).u8(53, 4).u8(54, 5).u16(55, 90).u16(57, 30);
    m.u64(59, 0x0102030405060708ull).u8(67, 6).u16(68, 1234).u16(70, 1).u16(72, 65535);
    return m;
}

TEST(RangeResultEvent, NeedsASupportedCachedHello) {
    // Other tests in this process may already have cached a hello, and the first check needs none.
    platform::testing::expectInFreshProcess([] {
        // Ten bytes would also be the wrong size, so this shows that the hello is checked before
        // the length.
        EXPECT_EQ(refusal<std::runtime_error>([] { LumoEventHandler::decodeRangeResultEvent(Message(0, 10)); }),
                  "Got event, but no cached hello response. Cannot guarantee correct parsing.");
        // 0x001D is refused and 0x001E, cached further down, is accepted, which pins the lowest
        // supported version between them.
        lumotest::cacheHello(0x001D);
        {
            CaptureSink sink;
            EXPECT_EQ(refusal<std::runtime_error>([] { LumoEventHandler::decodeRangeResultEvent(rangeResult(0)); }),
                      "Unsupported HSI version.");
            EXPECT_TRUE(sink.contains(Level::Error, "Unsupported HSI version."));
        }
        lumotest::cacheHello(0x001E);
        EXPECT_NO_THROW(LumoEventHandler::decodeRangeResultEvent(rangeResult(0)));
        CaptureSink sink;
        // One byte less and one byte more than the expected 112, so the length must match exactly.
        for (size_t size : {111u, 113u}) {
            Message m = rangeResult(0);
            m.bytes.resize(size);
            EXPECT_EQ(refusal([&] { LumoEventHandler::decodeRangeResultEvent(m); }),
                      "Range result event not of expected size");
            EXPECT_TRUE(sink.contains(Level::Error,
                                      "Range result event (" + std::to_string(size) + ") not of expected size (112)"));
        }
        // The size and the hello are good from here on, so only the changed field can cause the
        // refusal.
        EXPECT_EQ(refusal([] { LumoEventHandler::decodeRangeResultEvent(rangeResult(0).u16(4, 37)); }),
                  "Invalid error code");
        EXPECT_EQ(refusal([] { LumoEventHandler::decodeRangeResultEvent(rangeResult(0).u8(8, 5)); }),
                  "Invalid session type");
    });
}

// The low four bits of the word belong to the primary hypothesis and the next four to the
// alternative. The value 15 drops a hypothesis with a log line; a smaller one keeps it and is
// scaled so that 3 becomes 0.2, as 3/15 does. For 0x00F3 the primary has 3 and stays, while the
// alternative has 15 and is ignored.
TEST(RangeResultEvent, UncertaintyWordSelectsHypotheses) {
    lumotest::cacheHello(0x001E);
    const struct {
        uint16_t word;
        std::vector<double> uncertainties; // kept hypotheses, primary first
        std::vector<double> azimuths;
        std::vector<std::string> ignored;
    } cases[] = {
        {0x00FF, {}, {}, {"primary with az 0 el 30 intunc 15", "alt1 with az 90 el 30 intunc 15"}},
        {0x00F3, {0.2}, {30}, {"alt1 with az 90 el 30 intunc 15"}},
        {0x003F, {0.2}, {0}, {"primary with az 0 el 30 intunc 15"}},
        {0x0000, {0, 0}, {30, 0}, {}},
    };
    for (const auto &c : cases) {
        CaptureSink sink;
        const RangeResultEvent event = LumoEventHandler::decodeRangeResultEvent(rangeResult(c.word));
        // An ASSERT, because the loop below indexes the hypotheses by the expected count.
        ASSERT_EQ(event.aoaHypotheses.size(), c.uncertainties.size()) << c.word;
        for (size_t i = 0; i < c.uncertainties.size(); ++i) {
            EXPECT_DOUBLE_EQ(event.aoaHypotheses[i].rawUncertaintyMetric, c.uncertainties[i]) << c.word;
            EXPECT_NEAR(event.aoaHypotheses[i].azimuthDeg, c.azimuths[i], 1e-9) << c.word;
            EXPECT_FALSE(event.aoaHypotheses[i].measEngAzimuthUncertaintyDegrees);
        }
        for (const auto &line : c.ignored) {
            EXPECT_TRUE(sink.contains(Level::Default, "Ignoring AOA hypothesis " + line)) << c.word << line;
        }
        // Counting the lines as well catches a kept hypothesis that is reported as ignored.
        EXPECT_EQ(sink.count("Ignoring AOA hypothesis"), c.ignored.size()) << c.word;
    }
    // The one-to-many prototype session logs no hypotheses.
    CaptureSink sink;
    // With session type 1 this word logs two ignored hypotheses, as in the first case above, so
    // the silence comes from session type 6.
    LumoEventHandler::decodeRangeResultEvent(rangeResult(0x00FF).u8(8, 6));
    EXPECT_FALSE(sink.contains("AOA hypothesis"));
}

TEST(RangeResultEvent, FieldScalings) {
    // A much later version than 0x001E is accepted too.
    lumotest::cacheHello(0x0100);
    const RangeResultEvent e = LumoEventHandler::decodeRangeResultEvent(rangeResult(0x0000));
    EXPECT_EQ(e.sessionId, 0x1234);
    EXPECT_EQ(e.sessionType, 1);
    EXPECT_DOUBLE_EQ(e.timestampSec, 3.0);
    EXPECT_EQ(e.cycleIndex, 77);
    EXPECT_EQ(e.deviceIndex, 2);
    EXPECT_EQ(e.deviceMacAddress, 0x0102030405060708ull);
    EXPECT_DOUBLE_EQ(e.tofPicosec, 1000);
    // 1000 ps at the speed of light is 0.2998 m.
    EXPECT_NEAR(e.rangeMeters, 0.2998, 1e-4);
    EXPECT_DOUBLE_EQ(e.rssiDbm, -75.0);
    EXPECT_DOUBLE_EQ(e.soiRssiDbm, -1.0);
    EXPECT_DOUBLE_EQ(e.carrierFrequencyOffsetPpt, -12);
    EXPECT_DOUBLE_EQ(e.tofUncertaintyPicosec, 250);
    EXPECT_EQ(e.azimuthPdoaDeg, -45.0);
    EXPECT_EQ(e.elevationPdoaDeg, 60.0);
    EXPECT_EQ(e.panId, 0xCAFE);
    // 38400 ticks of the same 38.4 MHz clock as the timestamp.
    EXPECT_DOUBLE_EQ(*e.anchorTimeOffsetSec, 0.001);
    EXPECT_EQ(e.aoaFirstPathSnrCenterDb, -3.0);
    // Taken from offset 54; the 4 at offset 53 is not this field.
    EXPECT_EQ(e.aoaFirstPathSnrHorizontalDb, 5.0);
    EXPECT_EQ(e.winningTxAntennaMask, 6);
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexCenter, 12.34);
    // Hundredths, read as unsigned: 65535 becomes 655.35 and not -0.01.
    EXPECT_DOUBLE_EQ(*e.aoaFirstPathIndexHorizontal, 655.35);
    // These optional fields stay empty for this message.
    EXPECT_FALSE(e.rangeUncMeters);
    EXPECT_FALSE(e.fieldOfViewConfidence);
    // phi 0, theta 30 is straight to the side; phi 90, theta 30 is below.
    ASSERT_EQ(e.aoaHypotheses.size(), 2u);
    EXPECT_NEAR(e.aoaHypotheses[0].azimuthDeg, 30, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[0].elevationDeg, 0, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[1].azimuthDeg, 0, 1e-9);
    EXPECT_NEAR(e.aoaHypotheses[1].elevationDeg, -30, 1e-9);
}

TEST(RangeDebugEvent, ExactlyNinetySixBytes) {
    CaptureSink sink;
    // The length is checked without a cached hello being set up here, as this decoder is called
    // directly.
    EXPECT_EQ(refusal([] { decodeRangeDebugEvent(Message(0, 95)); }), "Range debug event not of expected size");
    EXPECT_TRUE(sink.contains(Level::Error, "Range debug event (95) not of expected size (96)"));

    Message m(0, 96);
    m.u16(4, 7).u8(6, 20).u16(7, 300).u8(9, 1);
    for (size_t i = 0; i < 6; ++i) {
        // Six times at offsets 12 to 52, in units of which 998400000000 make a second, so they
        // decode to 1.0 up to 6.0 seconds.
        m.u64(12 + 8 * i, 998400000000ull * (i + 1));
    }
    // The uncertainties use the same unit: 19968 / 998400000000 is 2e-8 seconds.
    m.u16(60, 9984).u16(62, 19968);
    for (size_t i = 0; i < 12; ++i) {
        // Twelve signed quarter decibels at offsets 64 to 86, so entry 11 holds -44 and decodes to
        // -11.
        m.u16(64 + 2 * i, static_cast<uint16_t>(-4 * static_cast<int>(i)));
    }
    m.u64(88, 0x1122334455667788ull);
    const RangeDebugEvent e = decodeRangeDebugEvent(m);
    EXPECT_EQ(e.sessionId, 7);
    EXPECT_EQ(e.sessionType, 20);
    EXPECT_EQ(e.cycleIndex, 300);
    EXPECT_DOUBLE_EQ(e.txTime1Sec, 1.0);
    EXPECT_DOUBLE_EQ(e.rxTime3Sec, 6.0);
    EXPECT_DOUBLE_EQ(e.rxTimeUncertainty2Sec, 2e-8);
    EXPECT_DOUBLE_EQ(e.rssiDbm[0], 0.0);
    EXPECT_DOUBLE_EQ(e.rssiDbm[11], -11.0);
    EXPECT_EQ(e.macAddress, 0x1122334455667788ull);
    // The byte array keeps the order of the message, low byte first.
    EXPECT_EQ(e.deviceMacAddress[0], 0x88);
    // Works on a copy, because the setters change the message they are called on.
    EXPECT_EQ(refusal([&] { decodeRangeDebugEvent(Message(m).u8(6, 4)); }), "Invalid session type");
}

TEST(CoexCriticalEvent, DecodeAndText) {
    // The time is at offset 6, followed by one byte each for requester, operation and state from
    // offset 14.
    const CoexCriticalEvent e = decodeCoexCriticalEvent(Message(0, 17).u64(6, 12345).u8(14, 1).u8(15, 0).u8(16, 1));
    EXPECT_EQ(coexCriticalEventToString(e), "12345:LAA_Critical requests to pause, lumo active");
    const struct {
        uint8_t requester, operation, state;
        const char *text;
    } texts[] = {
        {0, 1, 0, "0:WiFi_Critical requests to resume, lumo paused"},
        {2, 2, 2, "0:RFU_Critical requests unknown operation, lumo status unknown"},
    };
    for (const auto &t : texts) {
        // The events are built directly, so the text function is tested apart from the decoder.
        EXPECT_EQ(coexCriticalEventToString({LumoErrorCode::SUCCESS, 0, t.requester, t.operation, t.state}), t.text);
    }
    CaptureSink sink;
    // The bare header word, then one byte on either side of the expected 17.
    for (size_t size : {4u, 16u, 18u}) {
        EXPECT_EQ(refusal([&] { decodeCoexCriticalEvent(Message(0, size)); }),
                  "Coex critical event not of expected size");
    }
}

TEST(SuperframeCompleteEvent, FieldsAndRefusals) {
    Message m(0, 50);
    m.u16(4, 17).u16(6, 3).u8(8, 20).u64(9, 38400000).u16(17, 9).u64(19, 0xAABBCCDDEEFF0011ull);
    m.u16(27, 96).u16(29, 40).u8(31, 2).u8(32, 3).u8(33, 1).u8(34, 2).u8(35, 8).u8(36, 240);
    // Quarter decibels again: -320 is -80 dBm.
    m.u16(37, static_cast<uint16_t>(-320)).u8(39, 5);
    const SlaveSFCompleteEvent e = decodeSuperframeCompleteEvent(m);
    EXPECT_EQ(e.status, 17);
    EXPECT_EQ(e.sessionType, 20);
    EXPECT_DOUBLE_EQ(e.timestampSec, 1.0);
    EXPECT_EQ(e.macAddress, 0xAABBCCDDEEFF0011ull);
    EXPECT_EQ(e.intervalMs, 96);
    EXPECT_EQ(e.superframeSize250us, 40);
    EXPECT_EQ(e.rxPreamble, 2);
    EXPECT_EQ(e.pollRxStatus, 240);
    EXPECT_DOUBLE_EQ(e.pollRssiDbm, -80.0);
    EXPECT_EQ(e.accessSlotIndex, 5);
    // The message ends after its 50 fixed bytes, so there is no packet to report.
    EXPECT_TRUE(e.rxPackets.empty());

    CaptureSink sink;
    EXPECT_EQ(refusal([] { decodeSuperframeCompleteEvent(Message(0, 49)); }),
              "Superframe complete event not of expected size");
    // Each refusal starts from a copy of the accepted message with one byte changed: the code at
    // offset 34 from 2 to 4, then the status at offset 36 from 240 to 6.
    EXPECT_EQ(refusal([&] { decodeSuperframeCompleteEvent(Message(m).u8(34, 4)); }), "Invalid preamble code");
    EXPECT_EQ(refusal([&] { decodeSuperframeCompleteEvent(Message(m).u8(36, 6)); }), "Invalid rx status.");
}

// These events are the 4-byte header word and three 16-bit words, 10 bytes in all; 9 bytes cut the
// last word short.
TEST(ThreeWordEvents, DecodeAndRefuseShortMessages) {
    const RangeCompleteEvent complete = decodeRangeCompleteEvent(Message(0, 10).u16(4, 17).u16(6, 4).u16(8, 12));
    EXPECT_EQ(complete.reason, LumoErrorCode::SES_TIMEOUT);
    const auto factory = decodeFactoryTestCommandCompleteEvent(Message(0, 10).u16(6, 16).u16(8, 0xFFFF));
    EXPECT_EQ(factory.completedCommandOid, 16);
    // The value is unsigned, so 0xFFFF stays 65535.
    EXPECT_EQ(factory.value, 0xFFFF);
    EXPECT_EQ(refusal([] { decodeRangeCompleteEvent(Message(0, 9)); }), "Range complete event not of expected size");
    EXPECT_EQ(refusal([] { decodeFactoryTestCommandCompleteEvent(Message(0, 9)); }),
              "Factory test command complete event not of expected size");
}

const uint32_t kLogWord = lumotest::headerWord(lumotest::kEvent, 1, 83);

Message logSegment(uint32_t word, std::vector<uint8_t> payload) { return Message(word, 4).append(payload); }

// The collector returns true only when the buffer is complete: at once for an unsegmented message,
// otherwise at the last segment. Segment positions are 0 for the first, 1 for a middle one and 2
// for the last. The collected bytes stay in the handler until a new start replaces them.
TEST(LogBufferCollection, SingleAndMultipart) {
    LumoEventHandler handler({}, nullptr, 0);
    EXPECT_TRUE(collectLogBufferDataEvent(handler, logSegment(kLogWord, {1, 2})));
    EXPECT_EQ(handler.debugLogBufferData(), (std::vector<uint8_t>{1, 2}));

    CaptureSink sink;
    // The two bytes of the previous message are still there, so the new start logs their size and
    // discards them. It returns false because more segments are due.
    EXPECT_FALSE(collectLogBufferDataEvent(handler, logSegment(lumotest::segmentWord(kLogWord, 0), {3})));
    EXPECT_TRUE(sink.contains(Level::Error, "collectLogBufferDataEvent: fDebugLogBufferData not emptied: size = 2"));
    EXPECT_FALSE(collectLogBufferDataEvent(handler, logSegment(lumotest::segmentWord(kLogWord, 1), {4, 5})));
    EXPECT_TRUE(collectLogBufferDataEvent(handler, logSegment(lumotest::segmentWord(kLogWord, 2), {6})));
    EXPECT_EQ(handler.debugLogBufferData(), (std::vector<uint8_t>{3, 4, 5, 6}));
    sink.clear();
    // Even a start without payload reports the four bytes left over from the message before.
    EXPECT_FALSE(collectLogBufferDataEvent(handler, logSegment(lumotest::segmentWord(kLogWord, 0), {})));
    EXPECT_TRUE(sink.contains(Level::Error, "fDebugLogBufferData not emptied: size = 4"));

    // A new handler has no start on record, which the next check depends on.
    LumoEventHandler fresh({}, nullptr, 0);
    sink.clear();
    // The reported size covers the whole segment: 4 bytes of header word and 3 of payload.
    EXPECT_FALSE(collectLogBufferDataEvent(fresh, logSegment(lumotest::segmentWord(kLogWord, 1), {1, 2, 3})));
    EXPECT_TRUE(sink.contains(Level::Error, "collectLogBufferDataEvent: start of this multipart packet missing, so "
                                            "this packet is discarded: size = 7"));
    EXPECT_TRUE(fresh.debugLogBufferData().empty());
}

// The cap is 1048576 bytes, so four quarters of 262144 reach it exactly. That much is allowed; one
// byte more drops everything collected, and the rest of that message is then refused for lack of a
// start.
TEST(LogBufferCollection, PartialBufferPastTheCapIsDropped) {
    LumoEventHandler handler({}, nullptr, 0);
    const auto segment = [&](uint32_t position, const std::vector<uint8_t> &payload) {
        return collectLogBufferDataEvent(handler, logSegment(lumotest::segmentWord(kLogWord, position), payload));
    };
    const size_t cap = LumoEventHandler::kMaxLogBufferDataSize;
    const std::vector<uint8_t> quarter(cap / 4, 0xAB);
    // A buffer of exactly the cap is complete.
    EXPECT_FALSE(segment(0, quarter));
    EXPECT_FALSE(segment(1, quarter));
    EXPECT_FALSE(segment(1, quarter));
    EXPECT_TRUE(segment(2, quarter));
    EXPECT_EQ(handler.debugLogBufferData().size(), cap);

    CaptureSink sink;
    // Replaces the complete buffer from above. With the three middle segments it is at the cap
    // again, still without a last segment.
    EXPECT_FALSE(segment(0, quarter));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(segment(1, quarter));
    }
    EXPECT_FALSE(sink.contains("would exceed"));
    // The single byte that goes past the cap.
    EXPECT_FALSE(segment(1, {1}));
    EXPECT_TRUE(sink.contains(Level::Error, "collectLogBufferDataEvent: log buffer would exceed 1048576 bytes, "
                                            "dropping the 1048576 bytes collected so far"));
    EXPECT_TRUE(handler.debugLogBufferData().empty());
    // The rest of that message has lost its start.
    EXPECT_FALSE(segment(2, {2}));
    EXPECT_TRUE(sink.contains(Level::Error, "start of this multipart packet missing"));
}

// Notes one short line per callback, naming the event and one field of it. The callbacks run on
// the worker queue, so tests read the lines through waitFor.
class RecordingEventListener : public LumoEventInterface {
public:
    void onTimeSync(const TimeSyncEvent &e) override {
        calls.note("time sync " + std::to_string(static_cast<int>(e.lumoTimeSec)));
    }
    void onRangeResultEvent(const RangeResultEvent &e) override {
        calls.note("range result " + std::to_string(e.sessionId));
    }
    void onRangeCompleteEvent(const RangeCompleteEvent &e) override {
        calls.note("range complete " + std::to_string(e.sessionId));
    }
    void onRangeDebugEvent(const RangeDebugEvent &e) override {
        calls.note("range debug " + std::to_string(e.sessionId));
    }
    void onRangeCIREvent(const RangeCIREvent &e) override { calls.note("CIR " + std::to_string(e.sessionId)); }
    void onLogBufferDataEvent(const std::vector<uint8_t> &data) override {
        calls.note("log buffer " + std::to_string(data.size()));
    }
    void onFactoryTestCommandComplete(const FactoryTestCommandCompleteEvent &e) override {
        calls.note("factory complete " + std::to_string(e.completedCommandOid));
    }
    lumotest::RecordedCalls calls;
};

// Routes by the header word inside the message itself, so the header and the bytes passed on
// cannot disagree.
void handle(LumoEventHandler &handler, const std::vector<uint8_t> &m) {
    handler.handleEvent(decodeHeaderWord(readHeaderWord(m)), m);
}

// Every decoded event reaches the listener on the worker queue, in arrival order.
TEST(EventHandler, PostsEachEventToTheListener) {
    // Without a supported hello the range result below would be refused.
    lumotest::cacheHello(0x0020);
    auto listener = std::make_shared<RecordingEventListener>();
    // Declared before the handler that is given its address, so it is destroyed after the handler.
    DispatchQueue queue;
    LumoEventHandler handler(listener, &queue, 0);
    const auto word = [](uint32_t group, uint32_t id) { return lumotest::headerWord(lumotest::kEvent, group, id); };

    handle(handler, rangeResult(0x0000));
    handle(handler, Message(word(0, 515), 10).u16(6, 77));
    Message debug(word(0, 516), 96);
    handle(handler, debug.u16(4, 78).u8(6, 20));
    lumotest::Tlv tlv;
    tlv.header().packet(lumotest::block());
    const uint32_t cir = word(0, 517);
    // One event in two segments, split after 64 bytes of the block. The first segment also carries
    // the total length at offset 5; the last has only its header word before the data. The
    // listener is called once for both.
    handle(handler, Message(lumotest::segmentWord(cir, lumotest::kFirst), 4)
                        .u8(4, 2)
                        .u16(5, static_cast<uint16_t>(tlv.bytes.size()))
                        .append({tlv.bytes.begin(), tlv.bytes.begin() + 64}));
    handle(handler,
           Message(lumotest::segmentWord(cir, lumotest::kLast), 4).append({tlv.bytes.begin() + 64, tlv.bytes.end()}));
    handle(handler, logSegment(kLogWord, {1, 2, 3}));
    handle(handler, Message(word(2, 128), 10).u16(6, 16));
    // Time syncs have their own entry point; a time sync packet given to handleEvent is only
    // logged as an error, as the next test shows.
    handler.handleTimeSync(TimeSyncEvent{42, 0});

    // 4660 is the session id 0x1234 of rangeResult in decimal.
    const std::vector<std::string> expected = {"range result 4660", "range complete 77",   "range debug 78", "CIR 4660",
                                               "log buffer 3",      "factory complete 16", "time sync 42"};
    EXPECT_EQ(listener->calls.waitFor(expected.size()), expected);
}

// Separates four outcomes: an id ignored without a log line, ids that are logged as errors, a
// known id whose message is refused with an exception, and any event when there is no listener.
TEST(EventHandler, UnknownAndIgnoredIds) {
    auto listener = std::make_shared<RecordingEventListener>();
    DispatchQueue queue;
    LumoEventHandler handler(listener, &queue, 0);
    CaptureSink sink;
    handle(handler, Message(lumotest::headerWord(lumotest::kEvent, 0, 522), 8));
    EXPECT_TRUE(sink.records().empty());
    const struct {
        uint32_t group, id;
        const char *line;
    } logged[] = {
        {0, 525, "got ranging event with unknown message ID 0x20d"},
        {0, 512, "handleEvent: got time sync event packet - expected AOP to handle this for us!"},
        {1, 82, "got debug event with unknown message ID 0x52"},
        {2, 26, "got factory test event with unknown message ID 0x1a"},
    };
    for (const auto &c : logged) {
        // Cleared for each case, so that a line left by an earlier one cannot satisfy the check.
        sink.clear();
        handle(handler, Message(lumotest::headerWord(lumotest::kEvent, c.group, c.id), 8));
        EXPECT_TRUE(sink.contains(Level::Error, c.line)) << c.line;
    }
    // With a listener the message is decoded, and the refusal of its 8 bytes passes out of
    // handleEvent to the caller.
    EXPECT_THROW(handle(handler, Message(lumotest::headerWord(lumotest::kEvent, 0, 514), 8)), std::range_error);
    // Nothing of the above reached the listener: a later event is its first call.
    handle(handler, logSegment(kLogWord, {9}));
    EXPECT_EQ(listener->calls.waitFor(1), std::vector<std::string>{"log buffer 1"});

    LumoEventHandler silent({}, &queue, 0);
    // The same message that threw above is now dropped with a log line, so the listener is checked
    // before anything is decoded.
    handle(silent, Message(lumotest::headerWord(lumotest::kEvent, 0, 514), 8));
    EXPECT_TRUE(sink.contains(Level::Default, "No event listener, ignoring event packet"));
}

} // namespace

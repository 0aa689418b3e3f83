/*
 * Tests how response packets are decoded and how the handler passes them on. Decoders take the
 * whole packet, header included. Some throw std::range_error on a bad size, while the fixed-size
 * ones tested together log an error and return a status instead. The handler picks a decoder by
 * group and message id, stores a hello in the process-wide cache, and posts the result to its
 * listener on a dispatch queue; responses without a listener method are just logged. The listener
 * therefore records its calls for the test thread to wait on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "LumoParameterCache.h"
#include "MessageHandlers/LumoResponseHandler.h"
#include "MessageHandlers/LumoResponses.h"
#include "message_builder.h"
#include "platform/log.h"
#include "recorded_calls.h"

using namespace Lumo;
using lumotest::Message;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// Returns the text of a range_error, or "accepted" when decoding succeeds. Exceptions of other
// types pass through and fail the test.
std::string refusal(const std::function<void()> &decode) {
    try {
        decode();
    } catch (const std::range_error &e) {
        return e.what();
    }
    return "accepted";
}

// A hello must be exactly 40 bytes for interface version 0x0013 and 68 bytes for 0x0014. The
// combined cases fix the order of checks: at 39 bytes the minimum length fails first, and with
// hardware 4 at 40 bytes the size error wins over the hardware error.
TEST(HelloResponse, SizeAndVersionRules) {
    const struct {
        const char *name;
        Message message;
        std::string error; // empty: decodes
        std::string log;   // the error line before the throw, if any
    } cases[] = {
        {"40 bytes, HSI 0x0013", lumotest::hello(0x0013, 3, 40), "", ""},
        {"68 bytes, HSI 0x0013", lumotest::hello(0x0013, 3, 68), "Hello Response not of expected size",
         "Hello Response (68) not of expected size (40)"},
        {"40 bytes, HSI 0x0014", lumotest::hello(0x0014, 3, 40), "Hello Response not of expected size",
         "Hello Response (40) not of expected size (68)"},
        {"39 bytes, HSI 0x0013", lumotest::hello(0x0013, 3, 39), "Not enough bytes in Hello Response", ""},
        {"39 bytes, HSI 0x0014", lumotest::hello(0x0014, 3, 39), "Not enough bytes in Hello Response", ""},
        {"additional info length 28", lumotest::hello(0x0014, 3).u8(40, 28),
         "Additional Info Len as reported by the packet does not match expectation. HSI Major: 0, HSI Minor: 20, "
         "expected len: 27, reported len: 28",
         ""},
        {"hardware 4", lumotest::hello(0x0014, 4), "Invalid Lumo hardware version",
         "Exception: Invalid Lumo hardware version - 0x4"},
        {"hardware 4, wrong size", lumotest::hello(0x0014, 4, 40), "Hello Response not of expected size",
         "Hello Response (40) not of expected size (68)"},
        {"hardware 4, 39 bytes", lumotest::hello(0x0014, 4, 39), "Not enough bytes in Hello Response", ""},
    };
    for (const auto &c : cases) {
        // A new sink for each case keeps its log lines apart from those of the others.
        CaptureSink sink;
        HelloResponse decoded;
        const std::string error = refusal([&] { decoded = decodeHelloResponse(c.message); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "accepted") << c.name;
            // The accepted case is the 40-byte form, which ends before the length byte at offset
            // 40 and so has no additional info.
            EXPECT_FALSE(decoded.additionalInfo) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        const auto records = sink.records();
        // Not every refusal is logged: cases with an empty log text must leave the sink empty even
        // though they throw.
        if (c.log.empty()) {
            EXPECT_TRUE(records.empty()) << c.name;
        } else {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].level, Level::Error) << c.name;
            EXPECT_EQ(records[0].text, c.log) << c.name;
        }
    }
}

TEST(HelloResponse, FieldsAndTextForm) {
    // 0x0114 splits into major 1 and minor 0x14 = 20, and is printed as 1.20. Two different bytes
    // show that they are not swapped.
    Message m = lumotest::hello(0x0114, 3);
    m.u8(4, 'a').u8(5, 'b').u8(6, 'c');
    // The additional info starts with its length at offset 40. Two 16-bit versions follow, then 16
    // bytes of target text at 45 to 60, a 16-bit field at 61, one byte at 63 and a 32-bit field at
    // 64, ending at 68.
    m.u16(41, 513).u16(43, 1027).u8(45, 'T').u8(46, '1').u16(61, 7).u8(63, 9).u32(64, 0xFFFFFFFFu);
    const HelloResponse hello = decodeHelloResponse(m);
    // The decoded string keeps its 32 bytes including the zero padding, while the text form below
    // shows just "abc"; the target is treated likewise.
    EXPECT_EQ(hello.firmwareVersion, std::string("abc") + std::string(29, '\0'));
    EXPECT_EQ(hello.hsiMajor, 1);
    EXPECT_EQ(hello.hsiMinor, 20);
    EXPECT_EQ(hello.hsiVersion(), 0x0114);
    EXPECT_EQ(hello.hardwareVersion, HardwareVersion::B0);
    ASSERT_TRUE(hello.additionalInfo);
    EXPECT_EQ(hello.additionalInfo->length, 27);
    EXPECT_EQ(hello.additionalInfo->target.size(), 16u);
    // The largest 32-bit value shows that this field is unsigned; the text form must print
    // 4294967295, not -1.
    EXPECT_EQ(hello.additionalInfo->modemInitVersion, 0xFFFFFFFFu);
    EXPECT_EQ(helloResponseToString(hello), "Hello response:\n"
                                            "    Lumo firmware version: abc\n"
                                            "    Lumo interface version: 1.20\n"
                                            "    Lumo hardware version: " +
                                                hardwareVersionToString(HardwareVersion::B0) +
                                                "\n"
                                                "    Lumo AP firmware version: 513\n"
                                                "    Lumo DSP firmware version: 1027\n"
                                                "    Target: T1\n"
                                                "    Lumo calibration data version: 7\n"
                                                "    Lumo module ID: 9\n"
                                                "    Lumo modem init version: 4294967295\n");

    HelloResponse shortForm = decodeHelloResponse(lumotest::hello(0x0013, 2, 40));
    // Without additional info the lines that depend on it are left out rather than printed with
    // zeros.
    EXPECT_EQ(helloResponseToString(shortForm).find("AP firmware"), std::string::npos);
}

// The three decoders share one signature and one layout, status at offset 4 and session id at
// offset 6, both 16 bits, and differ in the error text. Extra bytes are refused just like missing
// ones.
TEST(SessionResponses, ExactlyEightBytes) {
    using Decoder = RangeSessionResponse (*)(const std::vector<uint8_t> &);
    const struct {
        Decoder decode;
        const char *error;
    } decoders[] = {
        {decodeRangeConfigResponse, "Range config response not of expected size"},
        {decodeRangeEnableResponse, "Range enable response not of expected size"},
        {decodeRangeDisableResponse, "Range disable response not of expected size"},
    };
    for (const auto &d : decoders) {
        const auto ok = d.decode(Message(0, 8).u16(4, 9).u16(6, 0xBEEF));
        EXPECT_EQ(ok.status, LumoErrorCode::SES_NOT_FOUND);
        EXPECT_EQ(ok.sessionId, 0xBEEF);
        EXPECT_EQ(refusal([&] { d.decode(Message(0, 7)); }), d.error);
        EXPECT_EQ(refusal([&] { d.decode(Message(0, 9)); }), d.error);
        CaptureSink sink;
        // The size is right but 37 is not a known error code, so the status value is validated as
        // well.
        EXPECT_EQ(refusal([&] { d.decode(Message(0, 8).u16(4, 37)); }), "Invalid error code");
    }
}

TEST(GetConfigResponse, ItemsAndShortMessages) {
    Message two(0, 7);
    // Status is at offset 4 and the item count at 6; each item is an id byte, a length byte and
    // that many value bytes. The count ends the reading, so the trailing 0xEE is ignored.
    two.u16(4, 0).u8(6, 2).append({6, 2, 0x11, 0x22, 23, 4, 1, 2, 3, 4, 0xEE});
    const GetConfigResponse response = decodeGetConfigResponse(two);
    ASSERT_EQ(response.configItems.size(), 2u);
    EXPECT_EQ(response.configItems[0].id, ConfigParamId::RFChannel);
    EXPECT_EQ(response.configItems[0].value, (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(response.configItems[1].id, ConfigParamId::GlobalEventMask);
    EXPECT_EQ(response.configItems[1].value, (std::vector<uint8_t>{1, 2, 3, 4}));

    // A failure status with a count of zero is a normal result with no items, not a decoding
    // error.
    EXPECT_TRUE(decodeGetConfigResponse(Message(0, 7).u16(4, 5)).configItems.empty());

    const char *kSize = "Get config response not of expected size";
    Message pastEnd(0, 7);
    // The item announces three value bytes but two remain.
    pastEnd.u8(6, 1).append({6, 3, 1, 2});
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(pastEnd); }), kSize);
    Message missingItem(0, 7);
    // The count promises two items and the packet ends after the first.
    missingItem.u8(6, 2).append({6, 1, 1});
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(missingItem); }), kSize);
    // The packet ends after the item's id byte, so even its length cannot be read.
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(Message(0, 8).u8(6, 1)); }), kSize);
    // Status and count themselves must be present.
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(Message(0, 6)); }), kSize);
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(Message(0, 4)); }), kSize);
    CaptureSink sink;
    // Nine bytes hold one complete item with id 5 and length zero. The sizes are consistent, so
    // the unknown id is what gets it refused.
    EXPECT_EQ(refusal([&] { decodeGetConfigResponse(Message(0, 9).u8(6, 1).u8(7, 5)); }),
              "Invalid config parameter ID");
}

TEST(SetConfigResponse, FormsAndInvariants) {
    // Status 1 is INVALID_CMD_PARAM. The seven-byte form has no room for the offending id, so 0 is
    // reported; the eight-byte form below carries it at offset 7.
    const SetConfigResponse seven = decodeSetConfigResponse(Message(0, 7).u16(4, 1).u8(6, 0));
    EXPECT_EQ(seven.firstErroneousConfigId(), 0);
    const SetConfigResponse eight = decodeSetConfigResponse(Message(0, 8).u16(4, 1).u8(7, 21));
    EXPECT_EQ(eight.firstErroneousConfigId(), 21);
    const SetConfigResponse ok = decodeSetConfigResponse(Message(0, 8).u16(4, 0).u8(6, 3).u8(7, 21));
    EXPECT_EQ(ok.numConfigsSetSuccessfully, 3);
    // The id byte was 21 here too, but with status 0 it has no meaning, so asking for it throws
    // instead of returning the number.
    EXPECT_EQ(refusal([&] { (void)ok.firstErroneousConfigId(); }),
              "firstErroneousConfigId not meaningful if status != INVALID_CMD_PARAM");

    EXPECT_EQ(refusal([&] { decodeSetConfigResponse(Message(0, 9)); }), "Set config response not of expected size");
    EXPECT_EQ(refusal([&] { decodeSetConfigResponse(Message(0, 6)); }), "Set config response not of expected size");
    // A parameter error with a nonzero success count contradicts itself and is refused although
    // the size is valid.
    EXPECT_EQ(refusal([&] { decodeSetConfigResponse(Message(0, 7).u16(4, 1).u8(6, 1)); }),
              "expect numConfigsSetSuccessfully == 0 when status == INVALID_CMD_PARAM");
}

// These decoders do not throw on a wrong size. They log one error line and return status 5 with
// zero or empty data, so callers must look at the status. Each lambda checks the data and reduces
// its own result type to the status, which lets one loop cover them.
TEST(FixedSizeResponses, WrongSizeIsAnInternalErrorAfterTheLog) {
    const struct {
        const char *name;
        size_t expected;
        std::function<uint16_t(const std::vector<uint8_t> &)> status;
        std::string log;
    } cases[] = {
        {"tx power backoff", 6, [](const auto &p) { return static_cast<uint16_t>(decodeTxPowerBackoffResponse(p)); },
         "got tx power backoff response packet with wrong size: expect 6, actual "},
        {"measure temperature", 10,
         [](const auto &p) {
             const auto r = decodeMeasureTemperatureResponse(p);
             EXPECT_EQ(r.temperature, 0);
             return static_cast<uint16_t>(r.status);
         },
         "got measure temperature response packet with wrong size: expect 10, actual "},
        {"log request", 10,
         [](const auto &p) {
             const auto r = decodeLogRequestResponse(p);
             EXPECT_EQ(r.data.size(), p.size() == 10 ? 4u : 0u);
             return static_cast<uint16_t>(r.status);
         },
         "got log request response packet with wrong size: expect 10, actual "},
        {"log config", 7,
         [](const auto &p) {
             const auto r = decodeLogConfigResponse(p);
             EXPECT_EQ(r.value, 0);
             return r.status;
         },
         "got log config response packet with wrong size: expect 7, actual "},
    };
    for (const auto &c : cases) {
        // One byte too few and one too many: the size has to match exactly.
        for (size_t size : {c.expected - 1, c.expected + 1}) {
            CaptureSink sink;
            // The packet is filled with zeros, so the 5 cannot have been read from its status
            // field; the decoder supplies it.
            EXPECT_EQ(c.status(Message(0, size)), 5) << c.name << " " << size;
            ASSERT_EQ(sink.records().size(), 1u) << c.name;
            EXPECT_EQ(sink.records()[0].level, Level::Error);
            EXPECT_EQ(sink.records()[0].text, c.log + std::to_string(size)) << c.name;
        }
        // At the right size the status is taken from offset 4.
        EXPECT_EQ(c.status(Message(0, c.expected).u16(4, 6)), 6) << c.name;
    }
    // The temperature is a signed 32-bit field: the cast stores -2500 as its two's complement
    // pattern, and decoding must restore the sign.
    const auto temperature = decodeMeasureTemperatureResponse(Message(0, 10).u32(6, static_cast<uint32_t>(-2500)));
    EXPECT_EQ(temperature.temperature, -2500);
    const auto logRequest = decodeLogRequestResponse(Message(0, 10).u8(6, 'w').u8(7, 0).u8(8, 'x').u8(9, 'y'));
    // The explicit length is needed because the data contains a zero byte, which would otherwise
    // end the string after "w".
    EXPECT_EQ(logRequest.data, std::string("w\0xy", 4));
    EXPECT_EQ(decodeLogConfigResponse(Message(0, 7).u8(6, 4)).value, 4);
}

TEST(PowerStatsResponse, FieldsOfTheReportBody) {
    Message m(0, 76);
    // Nine 32-bit fields from offset 4 get the values 1000 to 1008, so a value reveals its
    // position: 1005 comes from index 5 at offset 24.
    for (size_t i = 0; i < 9; ++i) {
        m.u32(4 + 4 * i, 1000 + i);
    }
    m.u16(40, 0xABCD).u16(42, 0x1234).u32(44, 0xFFFFFFFF);
    const GetPowerStatsResponse stats = decodeGetPowerStatsResponse(m);
    EXPECT_EQ(stats.sleepDuration, 1000u);
    EXPECT_EQ(stats.doubleChainRxPacketDuration, 1005u);
    EXPECT_EQ(stats.txDuration, 1008u);
    EXPECT_EQ(stats.receivedPacketsCount, 0xABCD);
    EXPECT_EQ(stats.transmittedPacketsCount, 0x1234);
    // The last field checked ends at 42 + 2 = 44, so 44 bytes suffice, and the longer 76-byte
    // message above is accepted too. One byte less is refused.
    EXPECT_NO_THROW(decodeGetPowerStatsResponse(Message(0, 44)));
    CaptureSink sink;
    EXPECT_EQ(refusal([] { decodeGetPowerStatsResponse(Message(0, 43)); }),
              "Power stats response not of expected size");
}

// Notes each callback as one line with a single decoded field, which identifies both the kind of
// response and its contents. The methods run on the worker queue, so they write through
// RecordedCalls, whose lock lets the test thread read the same list.
class RecordingListener : public LumoResponseInterface {
public:
    void onHelloResponse(const HelloResponse &r) override { calls.note("hello " + std::to_string(r.hsiMinor)); }
    void onRangeConfigResponse(const RangeSessionResponse &r) override {
        calls.note("range config " + std::to_string(r.sessionId));
    }
    void onRangeEnableResponse(const RangeSessionResponse &r) override {
        calls.note("range enable " + std::to_string(r.sessionId));
    }
    void onRangeDisableResponse(const RangeSessionResponse &r) override {
        calls.note("range disable " + std::to_string(r.sessionId));
    }
    void onGetConfigResponse(const GetConfigResponse &r) override {
        calls.note("get config " + std::to_string(r.configItems.size()));
    }
    void onSetConfigResponse(const SetConfigResponse &r) override {
        calls.note("set config " + std::to_string(r.numConfigsSetSuccessfully));
    }
    void onLogRequestResponse(const LogRequestResponse &r) override { calls.note("log request " + r.data); }
    void onLogConfigResponse(const LogConfigResponse &r) override {
        calls.note("log config " + std::to_string(r.value));
    }
    lumotest::RecordedCalls calls;
};

// The handler takes the decoded header and the packet separately; deriving one from the other here
// keeps them consistent.
ApplicationHeaderIntParams headerOf(const std::vector<uint8_t> &m) { return decodeHeaderWord(readHeaderWord(m)); }

TEST(ResponseHandler, WithoutListenerNothingIsDecodedOrCached) {
    // Caches a version that the packet does not carry. The packet itself is a valid hello, so
    // finding 0x0099 afterwards shows that the handler stopped before updating the cache.
    lumotest::cacheHello(0x0099);
    DispatchQueue queue;
    LumoResponseHandler handler({}, &queue, 0);
    CaptureSink sink;
    const Message m = lumotest::hello(0x0014, 3);
    handler.handleResponse(headerOf(m), m);
    EXPECT_TRUE(sink.contains(Level::Default, "No response listener, ignoring response packet"));
    EXPECT_EQ(LumoParameterCache::instance().helloResponse()->hsiVersion(), 0x0099);
}

// Every decoded response reaches the listener on the worker queue, in arrival order; a hello is
// cached first.
TEST(ResponseHandler, PostsEachResponseToTheListener) {
    // Declared before the handler, which holds a pointer to it: locals are destroyed in reverse
    // order, so the queue outlives the handler.
    DispatchQueue queue;
    auto listener = std::make_shared<RecordingListener>();
    LumoResponseHandler handler({}, &queue, 0);
    ASSERT_TRUE(handler.setResponseListener(listener));
    {
        CaptureSink sink;
        // A listener can be set once. The second is refused with false and an error line, and the
        // calls recorded below show that the first stays in use.
        EXPECT_FALSE(handler.setResponseListener(std::make_shared<RecordingListener>()));
        EXPECT_TRUE(
            sink.contains(Level::Error, "setResponseListener - Listener already set, ignoring coming listener"));
    }
    // Builds the header word for a response, so the table below has to give just group and id; the
    // handler's dispatch depends on these two.
    const auto word = [](uint32_t group, uint32_t id) { return lumotest::headerWord(lumotest::kResponse, group, id); };
    const Message responses[] = {
        lumotest::hello(0x0015, 2),
        Message(word(0, 1), 8).u16(6, 11),
        Message(word(0, 2), 8).u16(6, 12),
        Message(word(0, 3), 8).u16(6, 13),
        Message(word(0, 4), 7).u8(6, 1).append({6, 1, 9}),
        Message(word(0, 5), 8).u8(6, 3),
        Message(word(1, 82), 10).u8(6, 'l').u8(7, 'o').u8(8, 'g').u8(9, 's'),
        Message(word(1, 84), 7).u8(6, 4),
    };
    for (const Message &m : responses) {
        handler.handleResponse(headerOf(m), m);
    }
    const std::vector<std::string> expected = {"hello 21",         "range config 11", "range enable 12",
                                               "range disable 13", "get config 1",    "set config 3",
                                               "log request logs", "log config 4"};
    // The wait is needed because the calls arrive on another thread. Comparing the whole list also
    // checks their order and that none is duplicated.
    EXPECT_EQ(listener->calls.waitFor(expected.size()), expected);
    ASSERT_TRUE(LumoParameterCache::instance().helloResponse());
    // 0x15 is the 21 noted by the listener: the same hello went both to the cache and to the
    // listener. The raw hardware value 2 stands for A0R.
    EXPECT_EQ(LumoParameterCache::instance().helloResponse()->hsiMinor, 0x15);
    EXPECT_EQ(LumoParameterCache::instance().helloResponse()->hardwareVersion, HardwareVersion::A0R);
}

TEST(ResponseHandler, LogsWhatItDoesNotPost) {
    DispatchQueue queue;
    auto listener = std::make_shared<RecordingListener>();
    // Here the listener is passed to the constructor, which is the alternative to setting it
    // later.
    LumoResponseHandler handler(listener, &queue, 0);
    CaptureSink sink;
    const Message temperature =
        Message(lumotest::headerWord(lumotest::kResponse, 0, 22), 10).u32(6, static_cast<uint32_t>(-2500));
    handler.handleResponse(headerOf(temperature), temperature);
    EXPECT_TRUE(sink.contains(Level::Default, "got measure temperature response packet with status: SUCCESS, "
                                              "temperature (-2.500000 degree Celsius)"));
    // Status 40 is not a known code, but this path logs it as UNKNOWN instead of throwing.
    const Message tx2 = Message(lumotest::headerWord(lumotest::kResponse, 2, 26), 6).u16(4, 40);
    handler.handleResponse(headerOf(tx2), tx2);
    EXPECT_TRUE(sink.contains("got factory TEST-TX2 response packet with  0x02, status UNKNOWN"));
    const Message shortTx2(lumotest::headerWord(lumotest::kResponse, 2, 26), 5);
    handler.handleResponse(headerOf(shortTx2), shortTx2);
    EXPECT_TRUE(sink.contains(Level::Error, "got factory TEST-TX2 response packet with wrong size"));
    const struct {
        uint32_t group, id;
        const char *line;
    } unknown[] = {
        {0, 513, "got ranging response with unknown message ID 0x201"},
        {0, 525, "got ranging response with unknown message ID 0x20d"},
        {1, 83, "got debug command response with unknown message ID 0x53"},
    };
    for (const auto &c : unknown) {
        const Message m(lumotest::headerWord(lumotest::kResponse, c.group, c.id), 8);
        handler.handleResponse(headerOf(m), m);
        EXPECT_TRUE(sink.contains(Level::Error, c.line)) << c.line;
    }
    const Message badGroup(lumotest::headerWord(lumotest::kResponse, 3, 0), 8);
    // An unknown group is not logged and dropped like an unknown id: the range_error leaves
    // handleResponse and reaches the caller.
    EXPECT_EQ(refusal([&] { handler.handleResponse(headerOf(badGroup), badGroup); }), "Unknown group ID");
    // None of these reached the listener: a later response is its first call.
    const Message logConfig = Message(lumotest::headerWord(lumotest::kResponse, 1, 84), 7).u8(6, 1);
    handler.handleResponse(headerOf(logConfig), logConfig);
    // Calls arrive in posting order, so had an earlier packet been posted, its line would come
    // first and the comparison would fail.
    EXPECT_EQ(listener->calls.waitFor(1), std::vector<std::string>{"log config 1"});
}

} // namespace

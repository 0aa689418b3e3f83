/*
 * Pins down the conversions in LumoTypes: which raw numbers the validators accept, how they refuse
 * the rest, and the names, texts and byte layouts produced from the types. A refusal is both an
 * error line in the log and a std::range_error, and the two texts can differ. The naming
 * functions, in contrast, take out-of-range values and answer with a fallback.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "LumoTypes.h"
#include "platform/log.h"

using namespace Lumo;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

// One refused conversion with both texts it must produce; name only labels the failure messages.
struct Refusal {
    const char *name;
    std::function<void()> convert;
    std::string text; // the exception's text
    std::string log;  // the error line written before the throw
};

TEST(LumoTypes, ValidatorsRefuseWithTheirTexts) {
    // The values sit just outside or in the gaps of the accepted sets. 256 + 4 has the valid ID 4
    // in its low byte, and 256 has the valid error code 0, so narrowing to a byte before the check
    // would let them through. Most log lines add the value in hexadecimal, such as 37 as 0x25, but
    // the frame and channel lines use decimal and the config ID line has no value.
    const Refusal cases[] = {
        {"config id 5", [] { toConfigParamId(5); }, "Invalid config parameter ID",
         "Exception: Invalid config parameter ID"},
        {"config id 256", [] { toConfigParamId(256 + 4); }, "Invalid config parameter ID",
         "Exception: Invalid config parameter ID"},
        {"error 37", [] { toErrorCode(37); }, "Invalid error code", "Exception: Invalid error code - 0x25"},
        {"error 256", [] { toErrorCode(256); }, "Invalid error code", "Exception: Invalid error code - 0x100"},
        {"session type 5", [] { toSessionType(5); }, "Invalid session type", "Exception: Invalid session type - 0x5"},
        {"session type 8", [] { toSessionType(8); }, "Invalid session type", "Exception: Invalid session type - 0x8"},
        {"session type 21", [] { toSessionType(21); }, "Invalid session type",
         "Exception: Invalid session type - 0x15"},
        {"role 2", [] { toSessionRole(2); }, "Invalid session role", "Exception: Invalid session role - 0x2"},
        {"frame 7", [] { toFrameConfig(7); }, "Invalid frame config: 7", "Exception: Invalid frame config: 7"},
        {"preamble 4", [] { toPreambleCode(4); }, "Invalid preamble code", "Exception: Invalid preamble code - 0x4"},
        {"debug level 0", [] { toRangeDebugLevel(0); }, "Invalid range debug level",
         "Exception: Invalid range debug level - 0x0"},
        {"debug level 4", [] { toRangeDebugLevel(4); }, "Invalid range debug level",
         "Exception: Invalid range debug level - 0x4"},
        {"hardware 4", [] { toHardwareVersion(4); }, "Invalid Lumo hardware version",
         "Exception: Invalid Lumo hardware version - 0x4"},
        {"rx 6", [] { toRxStatus(6); }, "Invalid rx status.", "Exception: Invalid rx status. - 0x6"},
        {"rx 230", [] { toRxStatus(230); }, "Invalid rx status.", "Exception: Invalid rx status. - 0xe6"},
        {"rx 239", [] { toRxStatus(239); }, "Invalid rx status.", "Exception: Invalid rx status. - 0xef"},
        {"rx 255", [] { toRxStatus(255); }, "Invalid rx status.", "Exception: Invalid rx status. - 0xff"},
        {"channel 2", [] { toChannelConfig(2); }, "Invalid Lumo channel config",
         "Exception: Invalid Lumo channel config - 2"},
        {"channel -1", [] { toChannelConfig(-1); }, "Invalid Lumo channel config",
         "Exception: Invalid Lumo channel config - -1"},
    };
    for (const auto &c : cases) {
        // A fresh sink for each case, so the count below covers one conversion only.
        CaptureSink sink;
        try {
            c.convert();
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::range_error &e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
        // Exactly one line is expected, and the test stops otherwise because record 0 is read
        // next.
        ASSERT_EQ(sink.records().size(), 1u) << c.name;
        EXPECT_EQ(sink.records()[0].level, Level::Error) << c.name;
        EXPECT_EQ(sink.records()[0].text, c.log) << c.name;
    }
}

TEST(LumoTypes, ValidatorsAcceptTheirSets) {
    CaptureSink sink;
    // The accepted IDs have gaps, so a plain range check would not do; 5, for one, is refused
    // above.
    for (uint32_t v : {4u, 6u, 8u, 15u, 19u, 20u, 21u, 22u, 23u, 31u}) {
        EXPECT_EQ(static_cast<uint32_t>(toConfigParamId(v)), v);
    }
    // Error codes have no gaps from 0 to 36, and 37 is the first one refused.
    for (uint32_t v = 0; v <= 36; ++v) {
        EXPECT_EQ(static_cast<uint32_t>(toErrorCode(v)), v);
    }
    for (uint32_t v : {0u, 1u, 2u, 3u, 6u, 7u, 10u, 17u, 19u, 20u}) {
        EXPECT_EQ(static_cast<uint32_t>(toSessionType(v)), v);
    }
    EXPECT_EQ(toSessionRole(1), LumoSessionRole::Slave);
    EXPECT_EQ(toFrameConfig(4), FrameConfig::FrameConfig1Type1NoData);
    EXPECT_EQ(toPreambleCode(3), 3);
    EXPECT_EQ(toRangeDebugLevel(3), RangeDebugLevel::DebugAndCIR);
    EXPECT_EQ(toHardwareVersion(3), HardwareVersion::B0);
    // These values border on refused ones: 229 and 238 are accepted but 230 and 239 are not, and
    // 254 is accepted but 255 is not.
    for (uint32_t v : {0u, 5u, 17u, 18u, 20u, 24u, 224u, 229u, 238u, 240u, 254u}) {
        EXPECT_EQ(toRxStatus(v), v);
    }
    EXPECT_EQ(toChannelConfig(1), LumoChannelConfig::CH9);
    // Accepting a value must not log anything.
    EXPECT_TRUE(sink.records().empty());
}

// The casts build enum values that the validators would refuse, to show that naming them does not
// throw.
TEST(LumoTypes, NamesAndTheirFallbacks) {
    EXPECT_EQ(configParamIdToString(ConfigParamId::GlobalEventMask), "GlobalEventMask");
    EXPECT_EQ(configParamIdToString(static_cast<ConfigParamId>(5)), "UNKNOWN");
    EXPECT_EQ(errorCodeToString(LumoErrorCode::SUCCESS), "SUCCESS");
    EXPECT_EQ(errorCodeToString(LumoErrorCode::INVALID_MAC_ADDR), "INVALID_MAC_ADDR");
    EXPECT_EQ(errorCodeToString(LumoErrorCode::SES_UAP_ALREADY_PENDING), "SES_UAP_ALREADY_PENDING");
    EXPECT_EQ(errorCodeToString(static_cast<LumoErrorCode>(37)), "UNKNOWN");
    EXPECT_EQ(sessionTypeToString(static_cast<LumoSessionType>(0)), "PreciseToF");
    // The fallback here is a real name, not UNKNOWN: 5 is no valid session type but reads the same
    // as 0.
    EXPECT_EQ(sessionTypeToString(static_cast<LumoSessionType>(5)), "PreciseToF");
    EXPECT_EQ(sessionTypeToString(LumoSessionType::Unused), "<Unused>");
    EXPECT_EQ(sessionTypeToString(LumoSessionType::PointToShare), "PointToShare");
    EXPECT_EQ(sessionRoleToString(static_cast<LumoSessionRole>(2)), "UNKNOWN");
    EXPECT_EQ(frameConfigToString(FrameConfig::FrameConfig3), "FrameConfig3");
    EXPECT_EQ(frameConfigToString(static_cast<FrameConfig>(5)), "UNKNOWN");
    EXPECT_EQ(rangeDebugLevelToString(static_cast<RangeDebugLevel>(0)), "UNKNOWN");
    EXPECT_EQ(hardwareVersionToString(HardwareVersion::A0R), "A0R");
    EXPECT_EQ(channelConfigToString(LumoChannelConfig::CH9), "CHANNEL9");
    EXPECT_EQ(channelConfigToString(static_cast<LumoChannelConfig>(2)), "UNKNOWN");
    EXPECT_EQ(deviceTypeToString(0), "W301");
    // 9 and -1 give the same name as 0, while 4 gives UNKNOWN, so the fallback depends on the
    // value.
    EXPECT_EQ(deviceTypeToString(9), "W301");
    EXPECT_EQ(deviceTypeToString(-1), "W301");
    EXPECT_EQ(deviceTypeToString(4), "UNKNOWN");
    EXPECT_EQ(deviceTypeToString(2), "M531");
}

TEST(LumoTypes, NonPointSessionTypes) {
    for (uint32_t v : {17u, 19u, 20u}) {
        EXPECT_FALSE(isNonPointSessionType(v)) << v;
    }
    // Takes the raw number without validating it: 5 and 21 are refused by toSessionType but still
    // get an answer here, and it is true.
    for (uint32_t v : {0u, 5u, 18u, 21u, 255u}) {
        EXPECT_TRUE(isNonPointSessionType(v)) << v;
    }
}

TEST(LumoTypes, ConfigItemText) {
    // A space follows the name and each byte, so the text ends in a space even when the value is
    // empty.
    EXPECT_EQ(configItemToString({ConfigParamId::GlobalEventMask, {0x01, 0x00}}), "GlobalEventMask 01 00 ");
    EXPECT_EQ(configItemToString({static_cast<ConfigParamId>(99), {0xab}}), "UNKNOWN ab ");
    EXPECT_EQ(configItemToString({ConfigParamId::CoexMode, {}}), "CoexMode ");
}

TEST(LumoTypes, ConfigValueBytesStayInsideTheValue) {
    ConfigItem item{ConfigParamId::GlobalEventMask, {0x01, 0x02}};
    EXPECT_EQ(getConfigValueByte(item, 1), 0x02);
    EXPECT_FALSE(getConfigValueByte(item, -1).has_value());
    EXPECT_FALSE(getConfigValueByte(item, 2).has_value());
    EXPECT_FALSE(setConfigValueByte(item, -1, 9));
    EXPECT_FALSE(setConfigValueByte(item, 2, 9));
    // The refused writes must leave the bytes and the length as they were.
    EXPECT_EQ(item.value, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_TRUE(setConfigValueByte(item, 0, 0x80));
    EXPECT_EQ(item.value, (std::vector<uint8_t>{0x80, 0x02}));
}

TEST(LumoTypes, ConfigValuesFromLists) {
    ConfigItem item{ConfigParamId::AntennaTunerConfig, {0xee}};
    // Replaces the old 0xee instead of appending. Entries are stored low byte first: 0x1234
    // becomes 34 12, and -2, which is 0xfffe, becomes fe ff.
    setConfigValueFromInt16List(item, {0x1234, -2});
    EXPECT_EQ(item.value, (std::vector<uint8_t>{0x34, 0x12, 0xfe, 0xff}));
    // The lists are flattened without separators or counts, so the empty one leaves no trace. A
    // pair takes three bytes, the first number and then the second as 16 bits low byte first: {7,
    // 0x0102} becomes 07 02 01, and three pairs make nine bytes.
    setConfigValueFromPairLists(item, {{{7, 0x0102}}, {}, {{8, -1}, {9, 0}}});
    EXPECT_EQ(item.value, (std::vector<uint8_t>{7, 0x02, 0x01, 8, 0xff, 0xff, 9, 0, 0}));
}

} // namespace

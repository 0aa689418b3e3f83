/*
 * Checks the helpers that turn hex text into bytes, bytes into hex dumps and a table of 256 number
 * pairs into text. The parser and the dump logger are also checked through their log output, which
 * a CaptureSink collects while it is in scope. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "InterfaceToLumo/LumoByteUtils.h"
#include "platform/log.h"

using namespace Lumo;
using platform::log::CaptureSink;
using platform::log::Level;

namespace {

TEST(LumoByteUtils, HexTextToBytes) {
    // Starts filled so that the checks show the parser replacing old content, not appending to it;
    // empty text likewise leaves an empty vector and counts as success.
    std::vector<uint8_t> bytes{9, 9, 9};
    EXPECT_EQ(hexstr2bytes("0aFF", bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0a, 0xff}));
    EXPECT_EQ(hexstr2bytes("", bytes), 0);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(hexstr2bytes("00a1B2c3D4e5F6789f", bytes), 0);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x78, 0x9f}));
}

TEST(LumoByteUtils, HexTextRefusals) {
    CaptureSink sink;
    std::vector<uint8_t> bytes{7};
    EXPECT_EQ(hexstr2bytes("abc", bytes), 1);
    EXPECT_EQ(bytes, std::vector<uint8_t>{7}) << "an odd text leaves the output untouched";
    EXPECT_TRUE(sink.contains(Level::Error, "hexstr2bytes: odd number of hex characters passed in."));
    EXPECT_EQ(hexstr2bytes("0g", bytes), 1);
    EXPECT_TRUE(sink.contains(Level::Error, "invalid hex byte: 0g"));
    // The explicit length keeps the NUL inside the string. The text is thus 2 characters long,
    // passes the even-length check and has to fail on the NUL as a digit.
    EXPECT_EQ(hexstr2bytes(std::string("a\0", 2), bytes), 1);
}

TEST(LumoByteUtils, HexDigitValue) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // Mostly the direct neighbours of the valid ranges, where an off-by-one shows: '/' and ':'
    // enclose the digits, '@' and '`' come just before 'A' and 'a', 'G' and 'g' just after 'F' and
    // 'f'.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) {
        try {
            hexDigitValue(c);
            ADD_FAILURE() << c;
        } catch (const std::range_error &e) {
            EXPECT_STREQ(e.what(), "input is out of range");
        }
    }
}

TEST(LumoByteUtils, HexDumpLines) {
    const uint8_t bytes[] = {0x01, 0x02, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40};
    // Three bytes at two per line: the short last line also ends in a newline, and each byte keeps
    // its trailing space.
    EXPECT_EQ(bytesToHexString("H\n", bytes, 3, 2, "T"), "H\n01 02 \n0a \nT");
    EXPECT_EQ(bytesToHexString("H\n", bytes, 8, 4, "T"), "H\n01 02 0a ff \n10 20 30 40 \nT");
    // A line width of 0 means no wrapping, so all bytes share one line.
    EXPECT_EQ(bytesToHexString("", bytes, 3, 0, "T"), "01 02 0a \nT");
    // With no bytes there is no line at all, hence no newline between head and tail, whatever the
    // width.
    EXPECT_EQ(bytesToHexString("H", bytes, 0, 0, "T"), "HT");
    EXPECT_EQ(bytesToHexString("H", bytes, 0, 4, "T"), "HT");
}

TEST(LumoByteUtils, HexDumpGoesToTheDebugLog) {
    CaptureSink sink;
    const uint8_t bytes[] = {0xab, 0xcd};
    // Takes whatever the call prints to stdout out of the test output; the captured text is
    // dropped, since the check reads the log sink.
    testing::internal::CaptureStdout();
    logBytesAsHex("RX:\n", bytes, 2, 4, "==");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sink.contains(Level::Debug, "RX:\nab cd \n=="));
}

TEST(LumoByteUtils, PairTable) {
    std::array<std::pair<int16_t, int16_t>, 256> table{};
    table[0] = {-1, 2};
    table[255] = {300, -32768};
    const std::string text = pairTableToString("head\n", table, "tail");
    EXPECT_EQ(text.rfind("head\n0 -1 2\n1 0 0\n", 0), 0u);
    EXPECT_NE(text.find("\n254 0 0\n255 300 -32768\ntail"), std::string::npos);
    // One newline from the head and one for each of the 256 rows; the tail adds none.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 257);
}

} // namespace

/*
 * Checks the text line, the JSON and the argument parsing of the range tool by calling its
 * functions directly, without a process or a daemon. One sample solution serves both output
 * formats, and its peer address returns in the parsing test as a number and as bytes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "range_output.h"

namespace {

// The azimuth is valid and the elevation is not, so one line shows both a number and a dash.
const GVLumoSolution kFused(1, 0x020000000001ull, 12.5, true, 13.0, 3.0125, 0.031, true, false, -12.54, 0, 1.5, 2.5,
                            0.75, true, -68.04, 2);

TEST(OstrandRange, ALinePerSolutionWithADashForWhatIsNotValid) {
    // The line rounds for reading: -12.54 becomes -12.5 and -68.04 becomes -68.0.
    EXPECT_EQ(
        solutionLine(kFused),
        "      12.500  02:00:00:00:00:01    3.013 m ± 0.031  az   -12.5  el       -  fov 0.75  rssi  -68.0 dBm  fused");
    // Only the variant and the flags change. The azimuth and signal values are still stored, so
    // the dashes must come from the flags.
    GVLumoSolution raw = kFused;
    raw.variant = 0;
    raw.azValid = false;
    raw.soiRssiValid = false;
    EXPECT_EQ(solutionLine(raw),
              "      12.500  02:00:00:00:00:01    3.013 m ± 0.031  az       -  el       -  fov 0.75  rssi      -  raw");
}

// Every field under its own name, with its value, read back as JSON.
TEST(OstrandRange, JsonNamesEveryFieldAsTheSolutionDoes) {
    const auto object = nlohmann::json::parse(solutionJson(kFused));
    // The count makes a field that is added or dropped show up here.
    EXPECT_EQ(object.size(), 17u);
    EXPECT_EQ(object.at("variant"), 1);
    EXPECT_EQ(object.at("macAddr"), 0x020000000001ull);
    EXPECT_EQ(object.at("hostAbsTime_sec"), 12.5);
    EXPECT_EQ(object.at("range_m"), 3.0125);
    EXPECT_EQ(object.at("azValid"), true);
    EXPECT_EQ(object.at("elValid"), false);
    // Unlike the text line, JSON keeps the value unrounded.
    EXPECT_EQ(object.at("soiRssi_dBm"), -68.04);
    EXPECT_EQ(object.at("antennaType"), 2);
}

TEST(OstrandRange, ArgumentsAndThePeersAddressBytes) {
    std::string error;
    const auto parsed = parseRangeArguments(
        {"--peer", "02:00:00:00:00:01", "--role", "responder", "--raw", "--seconds", "5", "--json", "--bus", "session"},
        &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->peer, 0x020000000001ull);
    EXPECT_EQ(parsed->role, 1);
    EXPECT_TRUE(parsed->raw);
    EXPECT_TRUE(parsed->json);
    EXPECT_EQ(parsed->seconds, 5.0);
    EXPECT_EQ(parsed->bus.kind, platform::ipc::BusAddress::Kind::Session);
    // A role is given as a word, so the digit 2 is refused, and a duration of zero is refused like
    // one that is no number.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"--peer", "02:00"}, {"--role", "2"}, {"--seconds", "0"}, {"--seconds", "x"}, {"--seconds"}, {"-v"}}) {
        EXPECT_FALSE(parseRangeArguments(bad, &error)) << bad[0];
    }
    // The address as the daemon reads it: least significant byte first.
    EXPECT_EQ(lumoAddressBytes(0x020000000001ull), (platform::Data{1, 0, 0, 0, 0, 2, 0, 0}));
}

} // namespace

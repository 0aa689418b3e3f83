/*
 * Checks that the two conversions from chip responses to client records carry the values over,
 * using distinct numbers so that swapped fields show.
 */
#include <gtest/gtest.h>

#include "GVClientRecords.h"

namespace {

TEST(GVClientRecords, HelloAndPowerStatsKeepEveryField) {
    Lumo::HelloResponse hello;
    // The explicit length of 8 keeps the two trailing zero bytes; building from the bare literal
    // would stop at 6 and hide a conversion that cuts at the first zero.
    hello.firmwareVersion = std::string("tolvik\0\0", 8);
    hello.hsiMajor = 2;
    hello.hsiMinor = 7;
    hello.hardwareVersion = Lumo::HardwareVersion::B0;
    GVHelloResponse made = GVMakeHelloResponse(hello);
    EXPECT_EQ(made.firmwareVersion, hello.firmwareVersion);
    EXPECT_EQ(made.hsiMajor, 2);
    EXPECT_EQ(made.hsiMinor, 7);
    EXPECT_EQ(made.hardwareVersion, 3);
    EXPECT_FALSE(made.additionalInfo);
    hello.additionalInfo = Lumo::HelloResponse::AdditionalInfo{9, 10, 11, "target", 12, 13, 14};
    made = GVMakeHelloResponse(hello);
    EXPECT_EQ(made.additionalInfo, (GVHelloResponse::AdditionalInfo{9, 10, 11, "target", 12, 13, 14}));

    const Lumo::GetPowerStatsResponse stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(GVMakeGetPowerStatsResponse(stats), (GVGetPowerStatsResponse{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

} // namespace

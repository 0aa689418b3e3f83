#include "sim/antenna/model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "LumoConversions.h"

namespace sim::antenna {
namespace {

using platform::DeviceType;

constexpr DeviceType kTypes[] = {DeviceType::W301, DeviceType::M521, DeviceType::M531};
constexpr Channel kChannels[] = {Channel::Ch5, Channel::Ch9};

// The direction of an azimuth and elevation as the shared conversions read it: through the
// spherical angles that sphericalToAzEl turns back into the same pair.
Direction viaSharedConventions(double azimuthDeg, double elevationDeg) {
    double phi = 0;
    double theta = 0;
    azElToSpherical(phi, theta, azimuthDeg, elevationDeg);
    double az = 0;
    double el = 0;
    sphericalToAzEl(az, el, phi, theta);
    EXPECT_NEAR(az, azimuthDeg, 1e-9);
    EXPECT_NEAR(el, elevationDeg, 1e-9);
    return directionFromSpherical(theta, phi);
}

double offset(const Model &model, Pair pair, Channel channel) {
    return model.pair(pair).offsetDeg[static_cast<size_t>(channel)];
}

TEST(AntennaModel, AzElDirectionIsTheSharedConventionsOne) {
    for (double az : {-80.0, -30.0, 0.0, 15.0, 60.0}) {
        for (double el : {-70.0, -20.0, 0.0, 25.0}) {
            const Direction a = directionFromAzEl(az, el);
            const Direction b = viaSharedConventions(az, el);
            EXPECT_NEAR(a.x, b.x, 1e-12) << az << " " << el;
            EXPECT_NEAR(a.y, b.y, 1e-12) << az << " " << el;
            EXPECT_NEAR(a.z, b.z, 1e-12) << az << " " << el;
        }
    }
}

// Boresight gives the offsets only; a source to the right moves only the azimuth PDOA (up);
// one above moves only the elevation PDOA (up), one below moves it down.
TEST(AntennaModel, BoresightRightAndAboveMoveTheirOwnPairOnly) {
    for (DeviceType type : kTypes) {
        const Model &model = Model::forDeviceType(type);
        for (Channel channel : kChannels) {
            const double ch = offset(model, Pair::CH, channel);
            const double cv = offset(model, Pair::CV, channel);
            const Direction boresight = viaSharedConventions(0, 0);
            EXPECT_NEAR(model.pdoaDeg(Pair::CH, channel, boresight), ch, 1e-9);
            EXPECT_NEAR(model.pdoaDeg(Pair::CV, channel, boresight), cv, 1e-9);

            for (double angle : {10.0, 30.0, 45.0}) {
                const Direction right = viaSharedConventions(angle, 0);
                EXPECT_GT(model.pdoaDeg(Pair::CH, channel, right), ch + 10);
                EXPECT_NEAR(model.pdoaDeg(Pair::CV, channel, right), cv, 1e-9);

                const Direction above = viaSharedConventions(0, angle);
                EXPECT_NEAR(model.pdoaDeg(Pair::CH, channel, above), ch, 1e-9);
                EXPECT_GT(model.pdoaDeg(Pair::CV, channel, above), cv + 10);

                const Direction below = viaSharedConventions(0, -angle);
                EXPECT_NEAR(model.pdoaDeg(Pair::CH, channel, below), ch, 1e-9);
                EXPECT_LT(model.pdoaDeg(Pair::CV, channel, below), cv - 10);
            }
        }
    }
}

TEST(AntennaModel, SpacingsAndOffsetsStayInTheirRanges) {
    for (DeviceType type : kTypes) {
        const Model &model = Model::forDeviceType(type);
        for (Pair pair : {Pair::CH, Pair::CV}) {
            for (Channel channel : kChannels) {
                const double fraction = model.pair(pair).spacingMm / wavelengthMm(channel);
                EXPECT_GE(fraction, 0.40);
                EXPECT_LE(fraction, 0.52);
                EXPECT_LE(std::abs(offset(model, pair, channel)), 30.0);
            }
        }
    }
    EXPECT_NEAR(wavelengthMm(Channel::Ch5), 46.19583, 1e-5);
    EXPECT_NEAR(wavelengthMm(Channel::Ch9), 37.53411, 1e-5);
    // A device without antennas of its own is built as a W301.
    EXPECT_EQ(&Model::forDeviceType(DeviceType::Other), &Model::forDeviceType(DeviceType::W301));
}

// W301 as written down: 19.0 mm, +10/-5 degrees on channel 5 and +6/-3 on channel 9. A source
// 30 degrees to the right on channel 5: 360 * 19.0 / 46.1956 * 0.5 + 10.
TEST(AntennaModel, W301NumbersAsWrittenDown) {
    const Model &w301 = Model::forDeviceType(DeviceType::W301);
    EXPECT_DOUBLE_EQ(w301.pair(Pair::CH).spacingMm, 19.0);
    EXPECT_DOUBLE_EQ(w301.pair(Pair::CV).spacingMm, 19.0);
    EXPECT_DOUBLE_EQ(offset(w301, Pair::CH, Channel::Ch5), 10.0);
    EXPECT_DOUBLE_EQ(offset(w301, Pair::CV, Channel::Ch5), -5.0);
    EXPECT_DOUBLE_EQ(offset(w301, Pair::CH, Channel::Ch9), 6.0);
    EXPECT_DOUBLE_EQ(offset(w301, Pair::CV, Channel::Ch9), -3.0);
    EXPECT_NEAR(w301.pdoaDeg(Pair::CH, Channel::Ch5, directionFromAzEl(30, 0)), 84.03266, 1e-4);
    // 90 degrees to the right on channel 9: 360 * 0.50621 + 6 = 188.234, wrapped.
    EXPECT_NEAR(w301.pdoaDeg(Pair::CH, Channel::Ch9, directionFromAzEl(90, 0)), 188.23423 - 360, 1e-4);
}

TEST(AntennaModel, WrapAndQuantize) {
    struct Case {
        double in;
        double wrapped;
        int16_t quantized;
    };
    const Case cases[] = {{0, 0, 0},        {180, -180, -180},    {-180, -180, -180},     {540, -180, -180},
                          {-190, 170, 170}, {179.6, 179.6, -180}, {-179.5, -179.5, -180}, {359.6, -0.4, 0},
                          {725, 5, 5}};
    for (const Case &c : cases) {
        EXPECT_NEAR(wrapDegrees(c.in), c.wrapped, 1e-9) << c.in;
        EXPECT_EQ(quantizeDegrees(c.in), c.quantized) << c.in;
    }
}

// The forward tables index phi by row and theta by column over 0-180, and hold the model's
// PDOAs in whole degrees: theta 0 is the boresight, phi 90 below it.
TEST(AntennaModel, ForwardTablesHoldTheModelOnTheGrid) {
    for (DeviceType type : kTypes) {
        const Model &model = Model::forDeviceType(type);
        for (Pair pair : {Pair::CH, Pair::CV}) {
            for (Channel channel : kChannels) {
                const AOAtoPDOAMapping table = model.forwardTable(pair, channel);
                EXPECT_EQ(table.minAzDeg(), 0);
                EXPECT_EQ(table.maxAzDeg(), 180);
                EXPECT_EQ(table.minElDeg(), 0);
                EXPECT_EQ(table.maxElDeg(), 180);
                EXPECT_EQ(table(0, 0), std::lround(offset(model, pair, channel)));
                for (int phi = 0; phi <= 180; phi += 15) {
                    for (int theta = 0; theta <= 180; theta += 20) {
                        const double expected = model.pdoaDeg(pair, channel, directionFromSpherical(theta, phi));
                        EXPECT_EQ(table(phi, theta), quantizeDegrees(expected)) << phi << " " << theta;
                    }
                }
                // 20 degrees below the boresight is phi 90, theta 20: only the elevation pair moves.
                const int16_t below = table(90, 20);
                if (pair == Pair::CH) {
                    EXPECT_EQ(below, std::lround(offset(model, pair, channel)));
                } else {
                    EXPECT_LT(below, offset(model, pair, channel) - 10);
                }
            }
        }
    }
}

} // namespace
} // namespace sim::antenna

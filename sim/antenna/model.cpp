/*
 * Turns an arrival direction into the phase difference an antenna pair would report, in degrees.
 * The direction, built from azimuth and elevation or from the tables' spherical angles, is
 * projected on the pair's baseline, scaled by spacing over wavelength, shifted by the channel's
 * offset and wrapped. forwardTable() runs that path over the whole grid, so tables and single
 * values agree up to rounding to whole degrees.
 */
#include "sim/antenna/model.h"

#include <cmath>

#include "LumoConversions.h"

namespace sim::antenna {

namespace {

constexpr Direction kRight{1, 0, 0};
// y points down in the device frame, so up is negative.
constexpr Direction kUp{0, -1, 0};

PairModel pairModel(double spacingMm, double offsetCh5, double offsetCh9, Direction baseline) {
    return PairModel{spacingMm, {offsetCh5, offsetCh9}, baseline};
}

double dot(const Direction &a, const Direction &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

} // namespace

double carrierHz(Channel channel) { return channel == Channel::Ch5 ? 6489.6e6 : 7987.2e6; }

double wavelengthMm(Channel channel) { return kSpeedOfLightMetersPerSecond / carrierHz(channel) * 1000.0; }

Direction directionFromAzEl(double azimuthDeg, double elevationDeg) {
    const double az = degreesToRadians(azimuthDeg);
    const double el = degreesToRadians(elevationDeg);
    return {std::sin(az), -std::cos(az) * std::sin(el), std::cos(az) * std::cos(el)};
}

Direction directionFromSpherical(double thetaDeg, double phiDeg) {
    const double theta = degreesToRadians(thetaDeg);
    const double phi = degreesToRadians(phiDeg);
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

double wrapDegrees(double degrees) {
    // fmod keeps the sign of its input: 190 gives 10 and so -170, while -190 gives -10, is lifted
    // to 350 and becomes 170.
    const double wrapped = std::fmod(degrees + 180.0, 360.0);
    const double result = (wrapped < 0 ? wrapped + 360.0 : wrapped) - 180.0;
    return result >= 180.0 ? result - 360.0 : result; // fmod can land on 360 after rounding
}

int16_t quantizeDegrees(double degrees) {
    long whole = std::lround(wrapDegrees(degrees));
    // Rounding can leave the range again: 179.6 becomes 180, which is carried as -180.
    if (whole >= 180) {
        whole -= 360;
    }
    return static_cast<int16_t>(whole);
}

const Model &Model::forDeviceType(platform::DeviceType type) {
    // Spacings of 0.40-0.52 wavelengths on both channels; offsets within +-30 degrees.
    static const Model w301(pairModel(19.0, 10.0, 6.0, kRight), pairModel(19.0, -5.0, -3.0, kUp));
    static const Model m521(pairModel(18.6, 14.0, 4.0, kRight), pairModel(19.2, -8.0, -11.0, kUp));
    static const Model m531(pairModel(19.4, -12.0, 9.0, kRight), pairModel(18.8, 7.0, 2.0, kUp));
    switch (type) {
    case platform::DeviceType::M521:
        return m521;
    case platform::DeviceType::M531:
        return m531;
    default:
        return w301;
    }
}

double Model::pdoaDeg(Pair which, Channel channel, const Direction &arrival) const {
    const PairModel &p = pair(which);
    // For a W301's CH pair on Ch5 at 30 degrees of azimuth: 19 mm / 46.2 mm * 0.5 = 0.206 cycles,
    // or 74 degrees, and the offset of 10 makes 84.
    const double cycles = p.spacingMm / wavelengthMm(channel) * dot(arrival, p.baseline);
    return wrapDegrees(360.0 * cycles + p.offsetDeg[static_cast<size_t>(channel)]);
}

AOAtoPDOAMapping Model::forwardTable(Pair which, Channel channel) const {
    constexpr int n = kTableMaxDeg - kTableMinDeg + 1;
    std::vector<int16_t> table;
    // Both ends are included, so there are 181 * 181 = 32761 entries; theta runs fastest, which
    // puts an entry at phi * 181 + theta.
    table.reserve(static_cast<size_t>(n) * n);
    for (int phi = kTableMinDeg; phi <= kTableMaxDeg; ++phi) {
        for (int theta = kTableMinDeg; theta <= kTableMaxDeg; ++theta) {
            table.push_back(quantizeDegrees(pdoaDeg(which, channel, directionFromSpherical(theta, phi))));
        }
    }
    return AOAtoPDOAMapping(kTableMinDeg, kTableMaxDeg, kTableMinDeg, kTableMaxDeg, std::move(table));
}

} // namespace sim::antenna

// The simulated device's antenna model: per device type, the azimuth pair (CH) and the
// elevation pair (CV), each with a physical spacing and a phase offset per RF channel. A pair's
// phase difference of arrival (PDOA) follows from the arrival direction in the device frame.
// MODEL.md beside this folder states the model and its numbers; the world and the generators
// of the calibration tables use this one copy.
#pragma once

#include <array>
#include <cstdint>

#include "AOAtoPDOAMapping.h"
#include "platform/device_type.h"

namespace sim::antenna {

// Raised whenever a rule or number of MODEL.md changes, so that the data generated from the model
// says which model made it.
inline constexpr int kModelVersion = 1;

// The request's rf_channel values.
enum class Channel : uint8_t { Ch5 = 0, Ch9 = 1 };
enum class Pair : uint8_t { CH = 0, CV = 1 };

double carrierHz(Channel channel);
double wavelengthMm(Channel channel);

// A unit vector in the device frame: x right, y down, z out of the boresight.
struct Direction {
    double x = 0;
    double y = 0;
    double z = 1;
};

// Azimuth positive to the right, elevation positive up, both degrees (the inverse of
// sphericalToAzEl's reading).
Direction directionFromAzEl(double azimuthDeg, double elevationDeg);
// Theta polar from the boresight, phi around it from the x axis towards y: the unit vector
// (sin theta cos phi, sin theta sin phi, cos theta), as the calibration tables index it.
Direction directionFromSpherical(double thetaDeg, double phiDeg);

// Into [-180, 180).
double wrapDegrees(double degrees);
// A PDOA as the chip and the tables carry it: whole degrees in [-180, 180).
int16_t quantizeDegrees(double degrees);

struct PairModel {
    double spacingMm = 0;
    std::array<double, 2> offsetDeg{}; // by Channel
    Direction baseline;                // from the centre antenna to the pair's other antenna
};

// The tables' grid: azimuth coordinate phi and elevation coordinate theta, 0 to 180 degrees.
inline constexpr int kTableMinDeg = 0;
inline constexpr int kTableMaxDeg = 180;

class Model {
public:
    // W301, M521 and M531 have their own antennas; any other device type is built as a W301.
    static const Model &forDeviceType(platform::DeviceType type);

    Model(PairModel ch, PairModel cv) : fPairs{ch, cv} {}

    const PairModel &pair(Pair pair) const { return fPairs[static_cast<size_t>(pair)]; }
    // 360 * (spacing / wavelength) * (u . baseline) + offset, wrapped to [-180, 180).
    double pdoaDeg(Pair pair, Channel channel, const Direction &arrival) const;
    // The forward table of one pair on one channel: rows phi, columns theta, 0 to 180 each.
    AOAtoPDOAMapping forwardTable(Pair pair, Channel channel) const;

private:
    std::array<PairModel, 2> fPairs;
};

} // namespace sim::antenna

// Unit and angle conversions. Ranges are in metres, angles in degrees at interfaces. Each
// computation keeps the order of its multiplication and division.
#pragma once

#include <cmath>
#include <numbers>

inline constexpr double kSpeedOfLightMetersPerSecond = 299792458.0;

inline double degreesToRadians(double x) { return x / 180.0 * std::numbers::pi; }
inline double radiansToDegrees(double x) { return x * 180.0 / std::numbers::pi; }
inline double picosecondsToMeters(double x) { return x / 1e12 * kSpeedOfLightMetersPerSecond; }
inline double metersToPicoseconds(double x) { return x / kSpeedOfLightMetersPerSecond * 1e12; }
inline double secondsToMeters(double x) { return x * kSpeedOfLightMetersPerSecond; }
inline double metersToSeconds(double x) { return x / kSpeedOfLightMetersPerSecond; }
inline double secondsToPicoseconds(double x) { return x * 1e12; }
inline double picosecondsToSeconds(double x) { return x / 1e12; }
inline double milliToUnit(double x) { return x / 1000.0; }
inline double unitToMilli(double x) { return x * 1000.0; }

// Spherical angles (phi azimuthal, theta polar from the boresight) to azimuth and elevation,
// all in degrees.
inline void sphericalToAzEl(double &azimuth, double &elevation, double phi, double theta) {
    const double p = degreesToRadians(phi);
    const double t = degreesToRadians(theta);
    azimuth = radiansToDegrees(std::asin(std::cos(p) * std::sin(t)));
    elevation = radiansToDegrees(std::atan2(-std::sin(p) * std::sin(t), std::cos(t)));
}

// The inverse: theta in [0, 180], phi moved into [0, 360).
inline void azElToSpherical(double &phi, double &theta, double azimuth, double elevation) {
    const double az = degreesToRadians(azimuth);
    const double el = degreesToRadians(elevation);
    theta = radiansToDegrees(std::acos(std::cos(az) * std::cos(el)));
    phi = radiansToDegrees(std::atan2(-std::cos(az) * std::sin(el), std::sin(az)));
    if (phi < 0) {
        phi += 360.0;
    }
}

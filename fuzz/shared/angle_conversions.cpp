// Angle conversions on arbitrary finite doubles: the results stay in range and describe the
// same direction both ways.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LumoConversions.h"

namespace {

struct Vec {
    double x, y, z;
};

Vec fromAzEl(double az, double el) {
    const double a = degreesToRadians(az);
    const double e = degreesToRadians(el);
    return {std::sin(a), std::cos(a) * std::sin(e), std::cos(a) * std::cos(e)};
}

Vec fromSpherical(double phi, double theta) {
    const double p = degreesToRadians(phi);
    const double t = degreesToRadians(theta);
    return {std::sin(t) * std::cos(p), -std::sin(t) * std::sin(p), std::cos(t)};
}

void check(bool ok, const char *what, double a, double b) {
    if (!ok) {
        std::fprintf(stderr, "%s fails for %.17g, %.17g\n", what, a, b);
        std::abort();
    }
}

bool close(const Vec &u, const Vec &v) {
    // asin near +-1 loses up to the square root of the rounding error (about 1.5e-8).
    constexpr double kTolerance = 1e-7;
    return std::fabs(u.x - v.x) <= kTolerance && std::fabs(u.y - v.y) <= kTolerance &&
           std::fabs(u.z - v.z) <= kTolerance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 * sizeof(double)) {
        return 0;
    }
    double a = 0, b = 0;
    std::memcpy(&a, data, sizeof a);
    std::memcpy(&b, data + sizeof a, sizeof b);
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return 0;
    }

    // a, b as azimuth and elevation.
    double phi = 0, theta = 0;
    azElToSpherical(phi, theta, a, b);
    // A tiny negative phi plus 360 rounds to 360 itself.
    check(phi >= 0 && phi <= 360, "phi in [0, 360]", a, b);
    check(theta >= 0 && theta <= 180, "theta in [0, 180]", a, b);
    check(close(fromSpherical(phi, theta), fromAzEl(a, b)), "azElToSpherical keeps the direction", a, b);
    double az = 0, el = 0;
    sphericalToAzEl(az, el, phi, theta);
    check(close(fromAzEl(az, el), fromAzEl(a, b)), "az/el round trip", a, b);

    // a, b as phi and theta.
    sphericalToAzEl(az, el, a, b);
    check(az >= -90 && az <= 90, "azimuth in [-90, 90]", a, b);
    check(el >= -180 && el <= 180, "elevation in [-180, 180]", a, b);
    check(close(fromAzEl(az, el), fromSpherical(a, b)), "sphericalToAzEl keeps the direction", a, b);
    return 0;
}

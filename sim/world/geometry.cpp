#include "sim/geometry.h"

#include <algorithm>
#include <cmath>

#include "LumoConversions.h"

namespace sim {

Vec3 operator+(const Vec3 &a, const Vec3 &b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(const Vec3 &a, const Vec3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(double s, const Vec3 &a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(const Vec3 &a) { return std::sqrt(dot(a, a)); }

Quaternion operator*(const Quaternion &a, const Quaternion &b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

Quaternion conjugate(const Quaternion &q) { return {q.w, -q.x, -q.y, -q.z}; }

Vec3 rotate(const Quaternion &q, const Vec3 &v) {
    const Quaternion r = q * Quaternion{0, v.x, v.y, v.z} * conjugate(q);
    return {r.x, r.y, r.z};
}

Quaternion axisAngle(const Vec3 &unitAxis, double angleDeg) {
    const double half = degreesToRadians(angleDeg) / 2;
    const double s = std::sin(half);
    return {std::cos(half), s * unitAxis.x, s * unitAxis.y, s * unitAxis.z};
}

Quaternion attitudeFromYawPitchRoll(double yawDeg, double pitchDeg, double rollDeg) {
    // At rest device x is east, device y (down) is -z, the boresight z is north: a turn of -90
    // degrees about east takes z to north and y to down.
    static const Quaternion rest = axisAngle({1, 0, 0}, -90);
    // Intrinsic turns, written in the rest pose's world axes: up, then right (east), then the
    // boresight (north).
    return axisAngle({0, 0, 1}, yawDeg) * axisAngle({1, 0, 0}, pitchDeg) * axisAngle({0, 1, 0}, rollDeg) * rest;
}

Bearing bearing(const Vec3 &devicePosition, const Quaternion &attitude, const Vec3 &target) {
    Bearing b;
    const Vec3 offset = target - devicePosition;
    b.rangeM = norm(offset);
    if (b.rangeM == 0) {
        b.direction = {0, 0, 1};
        return b;
    }
    b.direction = rotate(conjugate(attitude), (1 / b.rangeM) * offset);
    b.azimuthDeg = radiansToDegrees(std::asin(std::clamp(b.direction.x, -1.0, 1.0)));
    b.elevationDeg = radiansToDegrees(std::atan2(-b.direction.y, b.direction.z));
    return b;
}

} // namespace sim

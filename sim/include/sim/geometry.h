// The simulated world's geometry. World frame: x east, y north, z up, metres. Device frame: x to
// the device's right, y down, z out of its boresight; at rest the device looks north with its
// right side east.
#pragma once

namespace sim {

struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;
};

Vec3 operator+(const Vec3 &a, const Vec3 &b);
Vec3 operator-(const Vec3 &a, const Vec3 &b);
Vec3 operator*(double s, const Vec3 &a);
double dot(const Vec3 &a, const Vec3 &b);
double norm(const Vec3 &a);

// A unit quaternion; as an attitude it turns device-frame vectors into world-frame ones.
struct Quaternion {
    double w = 1;
    double x = 0;
    double y = 0;
    double z = 0;
};

Quaternion operator*(const Quaternion &a, const Quaternion &b);
Quaternion conjugate(const Quaternion &q);
Vec3 rotate(const Quaternion &q, const Vec3 &v);
Quaternion axisAngle(const Vec3 &unitAxis, double angleDeg);

// The device's attitude from its yaw, pitch and roll (degrees), applied to the rest attitude in
// this order: yaw about the world's up axis (positive turns the boresight from north towards
// west), pitch about the device's right axis (positive raises the boresight), roll about the
// boresight (positive lowers the right side).
Quaternion attitudeFromYawPitchRoll(double yawDeg, double pitchDeg, double rollDeg);

// Where a world point lies as seen from the device: azimuth positive to the right, elevation
// positive up (degrees), and the unit direction in the device frame.
struct Bearing {
    double rangeM = 0;
    double azimuthDeg = 0;
    double elevationDeg = 0;
    Vec3 direction; // device frame
};
Bearing bearing(const Vec3 &devicePosition, const Quaternion &attitude, const Vec3 &target);

} // namespace sim

// The compass readings: heading, incline against gravity, a bearing the wearer chose, position and
// altitude. Each is made once, from a device-motion sample, a location fix or a stored number, then
// shared as an immutable object; the manager replaces a reading, never changes it. The tests
// (accurate, acceptable, significant change, equality, better than) decide whether a new reading
// replaces the one held.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OrlentExport.h"
#include "platform/motion.h"
#include "platform/object.h"
#include "platform/value.h"
#include "platform/yarrow.h"

// A newer location or altitude that wins on no other rule replaces the held one when it is more
// than this many seconds newer; the manager also counts a held reading this old as stale.
ORLENT_EXPORT extern const double VYManagerLocationStaleTime;

using VYDeviceMotion = platform::motion::DeviceMotion;
using VYLocationFix = platform::yarrow::Fix;

class ORLENT_EXPORT VYHeading : public platform::Object {
public:
    // Empty without a sample; a sample heading in [-360, 720) is stored in [0, 360).
    static std::shared_ptr<const VYHeading> newHeading(const std::optional<VYDeviceMotion> &sample);
    // 315 degrees, accuracy 10.
    static std::shared_ptr<const VYHeading> idealizedHeading();

    VYHeading() = default;
    std::string className() const override { return "VYHeading"; }
    std::string description() const override;

    bool hasReading() const { return fHasReading; }
    void setHasReading(bool value) { fHasReading = value; }
    double heading() const { return fHeading; }
    void setHeading(double value) { fHeading = value; }
    double accuracy() const { return fAccuracy; }
    void setAccuracy(double value) { fAccuracy = value; }
    double timestamp() const { return fTimestamp; }
    void setTimestamp(double value) { fTimestamp = value; }

    // A reading with 0 <= accuracy < 180.
    bool isAccurate() const;
    bool updateHasSignificantChange(const std::optional<VYDeviceMotion> &sample) const;
    // Headings within 0.1 degrees and accuracies less than 0.1 apart.
    bool isEqual(const platform::Object &other) const override;
    using platform::Object::isEqual;

private:
    bool fHasReading = false;
    double fHeading = 0;
    double fAccuracy = 0;
    double fTimestamp = 0;
};

struct VYGravity {
    double x = 0;
    double y = 0;
    double z = 0;
    bool operator==(const VYGravity &) const = default;
};

struct VYPoint {
    double x = 0;
    double y = 0;
    bool operator==(const VYPoint &) const = default;
};

class ORLENT_EXPORT VYIncline : public platform::Object {
public:
    static constexpr long long kOrientationVertical = 0;
    static constexpr long long kOrientationHorizontal = 1;

    static std::shared_ptr<const VYIncline> newIncline(const std::optional<VYDeviceMotion> &sample);
    // Gravity (0, 0, 1): horizontal, no tilt.
    static std::shared_ptr<const VYIncline> idealizedIncline();

    VYIncline() = default;
    std::string className() const override { return "VYIncline"; }
    std::string description() const override;

    bool hasReading() const { return fHasReading; }
    void setHasReading(bool value) { fHasReading = value; }
    long long orientation() const { return fOrientation; }
    void setOrientation(long long value) { fOrientation = value; }
    double verticalTilt() const { return fVerticalTilt; }
    void setVerticalTilt(double value) { fVerticalTilt = value; }
    double horizontalTilt() const { return fHorizontalTilt; }
    void setHorizontalTilt(double value) { fHorizontalTilt = value; }
    double timestamp() const { return fTimestamp; }
    void setTimestamp(double value) { fTimestamp = value; }
    VYPoint horizontalOffset() const { return fHorizontalOffset; }
    void setHorizontalOffset(VYPoint value) { fHorizontalOffset = value; }
    VYGravity gravity() const { return fGravity; }
    // Stores the vector and derives the orientation, tilts and offset from it.
    void setGravity(VYGravity gravity);

    bool updateHasSignificantChange(const std::optional<VYDeviceMotion> &sample) const;
    // Gravity vectors that differ in no component by more than 0.0001.
    bool isEqual(const platform::Object &other) const override;
    using platform::Object::isEqual;

private:
    bool fHasReading = false;
    long long fOrientation = 0;
    double fVerticalTilt = 0;
    double fHorizontalTilt = 0;
    double fTimestamp = 0;
    VYPoint fHorizontalOffset;
    VYGravity fGravity;
};

class ORLENT_EXPORT VYBearing : public platform::Object {
public:
    // A whole number of degrees in [0, 360): the value reduced by whole turns, rounded down. A
    // value that is not finite gives 0.
    static std::shared_ptr<const VYBearing> initWithBearing(double bearing);
    static std::shared_ptr<const VYBearing> initWithHeading(const VYHeading &heading);
    static std::shared_ptr<const VYBearing> idealizedBearing();

    VYBearing() = default;
    std::string className() const override { return "VYBearing"; }
    std::string description() const override;

    double bearing() const { return fBearing; }
    void setBearing(double value) { fBearing = value; }

private:
    double fBearing = 0;
};

struct VYLocationCoordinate {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const VYLocationCoordinate &) const = default;
};
// (-180, -180).
ORLENT_EXPORT extern const VYLocationCoordinate VYLocationCoordinateInvalid;
// Finite, with |latitude| <= 90 and |longitude| <= 180.
ORLENT_EXPORT bool VYLocationCoordinateIsValid(VYLocationCoordinate coordinate);

// What a location and an altitude reading share: an accuracy, the time of the fix (or of the
// reading without one), the time the reading was made and the error that came with the update.
class ORLENT_EXPORT VYFixReading : public platform::Object {
public:
    double accuracy() const { return fAccuracy; }
    void setAccuracy(double value) { fAccuracy = value; }
    platform::Date timestamp() const { return fTimestamp; }
    void setTimestamp(platform::Date value) { fTimestamp = value; }
    platform::Date reportedTimestamp() const { return fReportedTimestamp; }
    void setReportedTimestamp(platform::Date value) { fReportedTimestamp = value; }
    const std::optional<platform::ErrorValue> &error() const { return fError; }
    void setError(std::optional<platform::ErrorValue> value) { fError = std::move(value); }

    // No error and an accuracy of at least 0.
    bool hasReading() const { return !fError && fAccuracy >= 0; }

protected:
    // Seconds from the held reading's fix to this one's.
    double secondsSince(const VYFixReading &held) const;
    // Both without an error, or with equal ones.
    bool sameErrorAs(const VYFixReading &held) const;
    // With a fix its time, without one `now`; reported at `now`.
    void stamp(const std::optional<platform::Date> &fixTime, platform::Date now,
               const std::optional<platform::ErrorValue> &error);

private:
    double fAccuracy = -1;
    platform::Date fTimestamp;
    platform::Date fReportedTimestamp;
    std::optional<platform::ErrorValue> fError;
};

class ORLENT_EXPORT VYLocation : public VYFixReading {
public:
    // With a fix: its coordinate in whole arc-seconds, its accuracy and time. Without: the invalid
    // coordinate, accuracy -1 and `now`. Reported at `now`.
    static std::shared_ptr<const VYLocation> locationWithLocation(const std::optional<VYLocationFix> &fix,
                                                                  const std::optional<platform::ErrorValue> &error,
                                                                  platform::Date now = platform::Date::now());
    // At 46.5197, 6.6323, accuracy 10, made at the first request.
    static std::shared_ptr<const VYLocation> idealizedLocation();

    VYLocation() = default;
    std::string className() const override { return "VYLocation"; }
    // "<%+.4f,%+.4f> ±%.2fm @generated %@ @reported %@"
    std::string description() const override;

    VYLocationCoordinate coordinate() const { return fCoordinate; }
    void setCoordinate(VYLocationCoordinate value) { fCoordinate = value; }
    // 0 <= accuracy < 300 metres.
    bool hasAcceptibleAccuracy() const;
    bool isBetterThan(const VYLocation *held) const;

private:
    VYLocationCoordinate fCoordinate = VYLocationCoordinateInvalid;
};

class ORLENT_EXPORT VYAltitude : public VYFixReading {
public:
    static constexpr long long kTypeNone = 0;
    static constexpr long long kTypeNonDEM = 1;
    static constexpr long long kTypeDEM = 2;
    static constexpr long long kTypeGPS = 3;

    static std::shared_ptr<const VYAltitude> altitudeWithLocation(const std::optional<VYLocationFix> &fix,
                                                                  const std::optional<platform::ErrorValue> &error,
                                                                  platform::Date now = platform::Date::now());
    // 495 m, accuracy 10, type 1, made at the first request.
    static std::shared_ptr<const VYAltitude> idealizedAltitude();

    VYAltitude() = default;
    std::string className() const override { return "VYAltitude"; }
    // "<%.2fm> ±%.2fm (%@) @generated %@ @reported %@"
    std::string description() const override;

    double altitude() const { return fAltitude; }
    void setAltitude(double value) { fAltitude = value; }
    long long type() const { return fType; }
    void setType(long long value) { fType = value; }
    // 0 <= accuracy <= 20 metres.
    bool hasAcceptibleAccuracy() const;
    bool isBetterThan(const VYAltitude *held) const;

private:
    double fAltitude = 0;
    long long fType = kTypeNone;
};

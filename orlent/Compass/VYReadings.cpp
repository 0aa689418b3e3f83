#include "VYReadings.h"

#include <cmath>

#include "CompassLog.h"
#include "platform/format.h"

const double VYManagerLocationStaleTime = 170.0;
const VYLocationCoordinate VYLocationCoordinateInvalid{-180, -180};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDoubleEpsilon = 2.220446049250313e-16;
constexpr double kFloatEpsilon = 1.1920928955078125e-7;
// 35 degrees in radians.
constexpr double kVerticalLimit = 0.6108652381980153;
constexpr double kGravityTolerance = 0.0001;
constexpr double kArcSecond = 1.0 / 3600; // 0.0002777777777777778

double degrees(double radians) { return radians * 180 / kPi; }

bool gravityDiffers(const VYGravity &a, const VYGravity &b) {
    return std::fabs(a.x - b.x) > kGravityTolerance || std::fabs(a.y - b.y) > kGravityTolerance ||
           std::fabs(a.z - b.z) > kGravityTolerance;
}

const char *altitudeTypeName(long long type) {
    switch (type) {
    case VYAltitude::kTypeGPS:
        return "GPS";
    case VYAltitude::kTypeDEM:
        return "DEM";
    case VYAltitude::kTypeNonDEM:
        return "NonDEM";
    default:
        return "NONE";
    }
}

// The demonstration fix: a coordinate and altitude of ours, as the location service would give it.
VYLocationFix demonstrationFix(double horizontalAccuracy, double verticalAccuracy, platform::Date time) {
    VYLocationFix fix;
    fix.latitude = 46.5197;
    fix.longitude = 6.6323;
    fix.altitude = 495;
    fix.horizontalAccuracy = horizontalAccuracy;
    fix.verticalAccuracy = verticalAccuracy;
    fix.timestamp = time;
    return fix;
}

} // namespace

// ---- VYHeading

std::shared_ptr<const VYHeading> VYHeading::newHeading(const std::optional<VYDeviceMotion> &sample) {
    auto heading = std::make_shared<VYHeading>();
    if (!sample) {
        return heading;
    }
    heading->fHasReading = true;
    double h = sample->heading;
    if (h >= 360) {
        h -= 360;
    }
    if (h < 0) {
        h += 360;
    }
    heading->fHeading = h;
    heading->fAccuracy = sample->headingAccuracy;
    heading->fTimestamp = sample->timestamp;
    return heading;
}

std::shared_ptr<const VYHeading> VYHeading::idealizedHeading() {
    static const auto *shared = new std::shared_ptr<const VYHeading>([] {
        auto heading = std::make_shared<VYHeading>();
        heading->fHasReading = true;
        heading->fHeading = 315;
        heading->fAccuracy = 10;
        return heading;
    }());
    return *shared;
}

std::string VYHeading::description() const {
    return platform::format("<VYHeading: %s %.2f° ±%.2f° @%.3f>", fHasReading ? "reading" : "none", fHeading, fAccuracy,
                            fTimestamp);
}

bool VYHeading::isAccurate() const { return fHasReading && fAccuracy >= 0 && fAccuracy < 180; }

bool VYHeading::updateHasSignificantChange(const std::optional<VYDeviceMotion> &sample) const {
    if (fHasReading != sample.has_value()) {
        return true;
    }
    const double sampleHeading = sample ? sample->heading : 0;
    const double sampleAccuracy = sample ? sample->headingAccuracy : 0;
    return std::fabs(sampleHeading - fHeading) > 0.1 || std::fabs(sampleAccuracy - fAccuracy) > 0.1;
}

bool VYHeading::isEqual(const platform::Object &other) const {
    const auto *heading = dynamic_cast<const VYHeading *>(&other);
    return heading && std::fabs(heading->fHeading - fHeading) <= 0.1 && std::fabs(heading->fAccuracy - fAccuracy) < 0.1;
}

// ---- VYIncline

std::shared_ptr<const VYIncline> VYIncline::newIncline(const std::optional<VYDeviceMotion> &sample) {
    auto incline = std::make_shared<VYIncline>();
    if (sample) {
        incline->fHasReading = true;
        incline->setGravity({sample->gravity.x, sample->gravity.y, sample->gravity.z});
        incline->fTimestamp = sample->timestamp;
    }
    return incline;
}

std::shared_ptr<const VYIncline> VYIncline::idealizedIncline() {
    static const auto *shared = new std::shared_ptr<const VYIncline>([] {
        auto incline = std::make_shared<VYIncline>();
        incline->fHasReading = true;
        incline->setGravity({0, 0, 1});
        return incline;
    }());
    return *shared;
}

void VYIncline::setGravity(VYGravity gravity) {
    fGravity = gravity;
    const double a = std::acos(gravity.z);
    const double d = a - kPi / 2;
    const double t = std::atan2(gravity.x, -gravity.y);
    if (std::fabs(d) > kVerticalLimit) {
        fOrientation = kOrientationHorizontal;
        fHorizontalOffset = {-gravity.x, gravity.y};
        fHorizontalTilt = a > kPi / 2 ? degrees(a - kPi) : degrees(a);
    } else {
        fOrientation = kOrientationVertical;
        // The upper limit first, then the lower.
        double limited = t > kPi / 2 ? kPi / 2 : t;
        limited = limited < -kPi / 2 ? -kPi / 2 : limited;
        fVerticalTilt = degrees(limited);
    }
}

std::string VYIncline::description() const {
    return platform::format("<VYIncline: %s %s vertical %.2f° horizontal %.2f° gravity (%.4f, %.4f, %.4f) @%.3f>",
                            fHasReading ? "reading" : "none", fOrientation == kOrientationVertical ? "upright" : "flat",
                            fVerticalTilt, fHorizontalTilt, fGravity.x, fGravity.y, fGravity.z, fTimestamp);
}

bool VYIncline::updateHasSignificantChange(const std::optional<VYDeviceMotion> &sample) const {
    if (fHasReading != sample.has_value()) {
        return true;
    }
    const VYGravity sampled = sample ? VYGravity{sample->gravity.x, sample->gravity.y, sample->gravity.z} : VYGravity{};
    return gravityDiffers(sampled, fGravity);
}

bool VYIncline::isEqual(const platform::Object &other) const {
    const auto *incline = dynamic_cast<const VYIncline *>(&other);
    return incline && !gravityDiffers(incline->fGravity, fGravity);
}

// ---- VYBearing

std::shared_ptr<const VYBearing> VYBearing::initWithBearing(double bearing) {
    auto made = std::make_shared<VYBearing>();
    if (std::isfinite(bearing)) {
        double b = std::fmod(bearing, 360.0);
        if (b < 0) {
            b += 360;
        }
        if (b >= 360) { // a tiny negative remainder rounds up to a whole turn
            b -= 360;
        }
        made->fBearing = std::floor(b);
    }
    return made;
}

std::shared_ptr<const VYBearing> VYBearing::initWithHeading(const VYHeading &heading) {
    return initWithBearing(heading.heading());
}

std::shared_ptr<const VYBearing> VYBearing::idealizedBearing() {
    static const auto *shared = new std::shared_ptr<const VYBearing>(initWithBearing(0));
    return *shared;
}

std::string VYBearing::description() const { return platform::format("<VYBearing: %.0f°>", fBearing); }

// ---- VYFixReading

double VYFixReading::secondsSince(const VYFixReading &held) const {
    return fTimestamp.secondsSinceReferenceDate - held.fTimestamp.secondsSinceReferenceDate;
}

bool VYFixReading::sameErrorAs(const VYFixReading &held) const {
    return fError.has_value() == held.fError.has_value() && (!fError || *fError == *held.fError);
}

void VYFixReading::stamp(const std::optional<platform::Date> &fixTime, platform::Date now,
                         const std::optional<platform::ErrorValue> &error) {
    fTimestamp = fixTime.value_or(now);
    fReportedTimestamp = now;
    fError = error;
}

// ---- VYLocation

bool VYLocationCoordinateIsValid(VYLocationCoordinate coordinate) {
    return std::isfinite(coordinate.latitude) && std::isfinite(coordinate.longitude) &&
           std::fabs(coordinate.latitude) <= 90 && std::fabs(coordinate.longitude) <= 180;
}

std::shared_ptr<const VYLocation> VYLocation::locationWithLocation(const std::optional<VYLocationFix> &fix,
                                                                   const std::optional<platform::ErrorValue> &error,
                                                                   platform::Date now) {
    auto location = std::make_shared<VYLocation>();
    if (fix) {
        // Whole arc-seconds, halves away from zero.
        location->fCoordinate = {std::round(fix->latitude / kArcSecond) * kArcSecond,
                                 std::round(fix->longitude / kArcSecond) * kArcSecond};
        location->setAccuracy(fix->horizontalAccuracy);
    } else {
        location->fCoordinate = VYLocationCoordinateInvalid;
        location->setAccuracy(-1.0);
    }
    location->stamp(fix ? std::optional(fix->timestamp) : std::nullopt, now, error);
    return location;
}

std::shared_ptr<const VYLocation> VYLocation::idealizedLocation() {
    static const auto *shared = new std::shared_ptr<const VYLocation>([] {
        const platform::Date now = platform::Date::now();
        return locationWithLocation(demonstrationFix(platform::yarrow::kAccuracyNearestTenMeters,
                                                     platform::yarrow::kAccuracyNearestTenMeters, now),
                                    std::nullopt, now);
    }());
    return *shared;
}

std::string VYLocation::description() const {
    return platform::format("<%+.4f,%+.4f> ±%.2fm @generated %@ @reported %@", fCoordinate.latitude,
                            fCoordinate.longitude, accuracy(), timestamp().description(),
                            reportedTimestamp().description());
}

bool VYLocation::hasAcceptibleAccuracy() const { return accuracy() >= 0 && accuracy() < 300; }

bool VYLocation::isBetterThan(const VYLocation *held) const {
    if (!held) {
        return true;
    }
    const double dt = secondsSince(*held);
    if (dt < 0) {
        return false;
    }
    const double accuracy = this->accuracy(), heldAccuracy = held->accuracy();
    if (sameErrorAs(*held) && std::fabs(accuracy - heldAccuracy) < kDoubleEpsilon &&
        std::fabs(fCoordinate.latitude - held->fCoordinate.latitude) < kDoubleEpsilon &&
        std::fabs(fCoordinate.longitude - held->fCoordinate.longitude) < kDoubleEpsilon) {
        return true;
    }
    if (!error() && held->error()) {
        return true;
    }
    if (VYLocationCoordinateIsValid(fCoordinate) && !VYLocationCoordinateIsValid(held->fCoordinate)) {
        return true;
    }
    if (accuracy >= 0 && heldAccuracy < 0) {
        return true;
    }
    if (accuracy >= 0 && accuracy < heldAccuracy) {
        return true;
    }
    if (hasAcceptibleAccuracy()) {
        return true;
    }
    return accuracy >= 0 && dt > VYManagerLocationStaleTime;
}

// ---- VYAltitude

std::shared_ptr<const VYAltitude> VYAltitude::altitudeWithLocation(const std::optional<VYLocationFix> &fix,
                                                                   const std::optional<platform::ErrorValue> &error,
                                                                   platform::Date now) {
    auto altitude = std::make_shared<VYAltitude>();
    if (fix) {
        if (fix->fixType >= 1 && fix->fixType <= 3) {
            altitude->fAltitude = fix->altitude;
            altitude->setAccuracy(fix->verticalAccuracy);
            altitude->fType = kTypeGPS;
        } else if (fix->groundAltitude) {
            altitude->fAltitude = fix->groundAltitude->estimate;
            altitude->setAccuracy(fix->groundAltitude->uncertainty);
            altitude->fType = kTypeDEM;
        } else {
            altitude->fAltitude = fix->altitude;
            altitude->setAccuracy(fix->verticalAccuracy);
            altitude->fType = kTypeNonDEM;
        }
    } else {
        altitude->fAltitude = 0;
        altitude->setAccuracy(-1.0);
        altitude->fType = kTypeNone;
    }
    altitude->stamp(fix ? std::optional(fix->timestamp) : std::nullopt, now, error);
    return altitude;
}

std::shared_ptr<const VYAltitude> VYAltitude::idealizedAltitude() {
    static const auto *shared = new std::shared_ptr<const VYAltitude>([] {
        const platform::Date now = platform::Date::now();
        return altitudeWithLocation(
            demonstrationFix(platform::yarrow::kAccuracyBest, platform::yarrow::kAccuracyNearestTenMeters, now),
            std::nullopt, now);
    }());
    return *shared;
}

std::string VYAltitude::description() const {
    return platform::format("<%.2fm> ±%.2fm (%@) @generated %@ @reported %@", fAltitude, accuracy(),
                            altitudeTypeName(fType), timestamp().description(), reportedTimestamp().description());
}

bool VYAltitude::hasAcceptibleAccuracy() const { return accuracy() >= 0 && accuracy() <= 20; }

bool VYAltitude::isBetterThan(const VYAltitude *held) const {
    if (!held) {
        return true;
    }
    const double dt = secondsSince(*held);
    if (dt < 0) {
        orlent::readingsLog().notice("new timestamp is older than shown");
        return false;
    }
    const double accuracy = this->accuracy(), heldAccuracy = held->accuracy();
    if (sameErrorAs(*held) && std::fabs(accuracy - heldAccuracy) < kFloatEpsilon && fType == held->fType &&
        std::fabs(fAltitude - held->fAltitude) < kFloatEpsilon) {
        return true;
    }
    if (!error() && held->error()) {
        return true;
    }
    if (accuracy >= 0 && heldAccuracy < 0) {
        return true;
    }
    if (accuracy >= 0 && accuracy < heldAccuracy) {
        return true;
    }
    if (hasAcceptibleAccuracy()) {
        if (fType == kTypeDEM && held->fType > kTypeDEM) {
            return dt > 30;
        }
        if (fType >= kTypeDEM) {
            return true;
        }
        if (held->fType < kTypeDEM) {
            return true;
        }
        return dt > VYManagerLocationStaleTime;
    }
    if (accuracy >= 0 && dt > VYManagerLocationStaleTime) {
        return true;
    }
    orlent::readingsLog().notice("didn't meet any of the criterea");
    return false;
}

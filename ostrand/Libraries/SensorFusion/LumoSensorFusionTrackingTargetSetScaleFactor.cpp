// The scale factor of a track's score increase: hypotheses in a part of the sphere that the
// field-of-view classifier's zones favour count more.
#include <algorithm>
#include <optional>

#include "LumoConversions.h"
#include "LumoLog.h"
#include "LumoSensorFusionTrackingTargetSet.h"
#include "platform/assert.h"

namespace LumoSensorFusion {

namespace {

constexpr double kGoldenAreaScaleFactor = 1.7;
constexpr double kCornerStepDeg = 10.0;

// The region bounds of a device type, in degrees.
struct RegionBounds {
    double k1;            // top of theta, low and high phi bands of region 1
    double k2;            // top of phi, low band of region 1
    double k3Low, k3High; // phi, middle band of region 1
    double k4;            // top of theta in the middle band of region 1, bottom of theta of region 2
    double k5Low, k5High; // phi, high band of region 1
};

std::optional<RegionBounds> boundsFor(int deviceType) {
    switch (deviceType) {
    case 0:
        return RegionBounds{20, 60, 60, 120, 10, 120, 360};
    case 1:
    case 2:
        return RegionBounds{20, 60, 60, 120, 20, 120, 360};
    case 3:
    case 4:
        return std::nullopt;
    default:
        return RegionBounds{10, 10, 0, 10, 10, 0, 10};
    }
}

bool within(double value, double low, double high) { return low <= value && value <= high; }

// Zones 1 and 2 are one for regions 1 and 2; a corner without a region counts as undecided.
double probabilityOf(int region, const std::vector<double> &p) {
    switch (region) {
    case 1:
    case 2:
        return std::max(p[0], p[1]);
    case 3:
    case 4:
    case 5:
    case 6:
        return p[static_cast<size_t>(region - 1)];
    default:
        return LumoSensorFusionTrackingTargetSet::kDefaultZoneProbability;
    }
}

} // namespace

int LumoSensorFusionTrackingTargetSet::getRegion(double phi, double theta) const {
    const std::optional<RegionBounds> b = boundsFor(deviceType);
    if (!b) {
        lumo::generalLog().error("LumoSensorFusionTrackingTargetSet::getRegion error: unsupported device type");
        return -1;
    }
    if ((within(phi, 0, b->k2) && within(theta, 0, b->k1)) ||
        (within(phi, b->k3Low, b->k3High) && within(theta, 0, b->k4)) ||
        (within(phi, b->k5Low, b->k5High) && within(theta, 0, b->k1))) {
        return 1;
    }
    if (within(phi, 60, 120) && within(theta, b->k4, 120)) {
        return 2;
    }
    if (within(phi, 120, 180) && within(theta, 20, 120)) {
        return 3;
    }
    if (within(phi, 0, 60) && within(theta, 20, 120)) {
        return 4;
    }
    if (within(phi, 0, 180) && within(theta, 120, 180)) {
        return 5;
    }
    if (within(phi, 180, 360) && within(theta, 20, 180)) {
        return 6;
    }
    return -1;
}

double LumoSensorFusionTrackingTargetSet::getAoaScaleFactor(const std::vector<double> &zoneProbabilities,
                                                            double azimuthDeg, double elevationDeg) const {
    static const auto *undecided = new std::vector<double>(kNumberOfZones, kDefaultZoneProbability);
    const std::vector<double> &p = zoneProbabilities.size() >= kNumberOfZones ? zoneProbabilities : *undecided;
    double phi = 0;
    double theta = 0;
    azElToSpherical(phi, theta, azimuthDeg, elevationDeg);

    if (deviceType == 0 && within(azimuthDeg, -10, 10) && within(elevationDeg, -60, 0) && p[5] > 0.7) {
        lumo::generalLog().notice(
            "AoA is in golden area, use default scale factor %f and ignore neural network probability",
            kGoldenAreaScaleFactor);
        return kGoldenAreaScaleFactor;
    }

    // The corners, formed as they are also above the horizon (phi beyond 180).
    const double phis[2] = {std::max(phi - kCornerStepDeg, 0.0), std::min(phi + kCornerStepDeg, 180.0)};
    const double thetas[2] = {std::max(theta - kCornerStepDeg, 0.0), std::min(theta + kCornerStepDeg, 180.0)};
    double best = 0;
    int bestRegion = -1;
    for (double cornerPhi : phis) {
        for (double cornerTheta : thetas) {
            const int region = getRegion(cornerPhi, cornerTheta);
            const double probability = probabilityOf(region, p);
            if (probability > best) {
                best = probability;
                bestRegion = region;
            }
        }
    }
    if (bestRegion == 2 && best > 0.9) {
        return 20;
    }
    if (bestRegion == 2 && best > 0.8) {
        return 15;
    }
    return 6 * best + 0.2;
}

double LumoSensorFusionTrackingTargetSet::getScaleFactor(double fov_confidence) {
    OSTRAND_ASSERT_COND(fov_confidence >= 0 && fov_confidence <= 1.0);
    return 10 * fov_confidence + 1;
}

} // namespace LumoSensorFusion

// The filter's state, its class-wide settings, its outputs and measurement model, its dumps and
// its solution.
#include "LumoSensorFusionEKF.h"

#include "EKFInternal.h"
#include "LumoConversions.h"
#include "platform/format.h"

namespace LumoSensorFusion {

using namespace ekf;

namespace ekf {
// One instance is built on first use and shared by all filters, so a lever arm set through
// setLeverArms changes the outputs of every existing filter at once.
Settings &settings() {
    static auto *instance = new Settings; // never destroyed: queues may still run at exit
    return *instance;
}
} // namespace ekf

LumoSensorFusionEKF::LumoSensorFusionEKF()
    : x(zeros<3, 1>()), R(identity()), snapshotX(zeros<3, 1>()), snapshotR(identity()) {}

// R becomes zero here, whereas the constructor starts it at identity. A zero R has no inverse, so
// a covariance can be taken only after R has been set again; getSolution checks isInitialized for
// this reason, but getStateAndCovariance does not.
void LumoSensorFusionEKF::reset() {
    status = SensorFusionStatus::FailUninitialized;
    isInitialized = false;
    time = 0;
    snapshotTime = 0;
    for (qvmatrix::QVMatrixBase<double> *M :
         std::initializer_list<qvmatrix::QVMatrixBase<double> *>{&x, &snapshotX, &R, &snapshotR}) {
        M->WriteValue(0.0);
    }
}

EKFStateAndCovariance LumoSensorFusionEKF::getStateAndCovariance() const {
    EKFStateAndCovariance state;
    state.position = x;
    state.covariance = covarianceFromSqrtInfo(R);
    return state;
}

void LumoSensorFusionEKF::setLeverArms(const SensorLeverArms &arms) {
    settings().leverArms = SensorLeverArmVectors(arms);
}

SensorLeverArmVectors LumoSensorFusionEKF::getLeverArms() { return settings().leverArms; }

// R is the square root of the information matrix, so the covariance is the inverse of R'R. With R
// = 2I, R'R is 4I and each variance is 0.25, a sigma of 0.5. R must be invertible.
LumoSensorFusionEKF::Matrix3 LumoSensorFusionEKF::covarianceFromSqrtInfo(const Matrix3 &sqrtInfo) {
    return inverse(product(transposed(sqrtInfo), sqrtInfo));
}

double LumoSensorFusionEKF::getRange() const {
    return euclideanNorm(difference(x, settings().leverArms.rangeLeverArm));
}

// Angle in the plane of components 1 and 2, seen from the angle sensor's lever arm: an offset of
// (0, 1, 1) gives 45 degrees. atan2 keeps the quadrant, so the result spans -pi to pi.
double LumoSensorFusionEKF::getElevation() const {
    const StateVector e = difference(x, settings().leverArms.aoaLeverArm);
    return std::atan2(e(2), e(1));
}

double LumoSensorFusionEKF::getElevationDeg() const { return radiansToDegrees(getElevation()); }

double LumoSensorFusionEKF::getAzimuth() const {
    const StateVector e = difference(x, settings().leverArms.aoaLeverArm);
    const double n = euclideanNorm(e);
    // At the sensor itself there is no direction, and 0 is returned to avoid dividing 0 by 0.
    // Otherwise the result stays within pi/2 either way; an offset of (1, 1, 0) gives 45 degrees.
    return n == 0 ? 0.0 : std::asin(e(0) / n);
}

double LumoSensorFusionEKF::getAzimuthDeg() const { return radiansToDegrees(getAzimuth()); }

// The derivative of a distance is the unit vector along it: an offset of (3, 0, 4) gives range 5
// and row (0.6, 0, 0.8). At zero distance the Jacobian is left untouched, so the caller must clear
// it beforehand.
void LumoSensorFusionEKF::rangeModel(qvmatrix::QVMatrix<1, 1> &range, qvmatrix::QVMatrix<1, 3> &jacobian,
                                     const StateVector &state) {
    const StateVector r = difference(state, settings().leverArms.rangeLeverArm);
    const double n = euclideanNorm(r);
    range(0) = n;
    if (n != 0) {
        for (int k = 0; k < 3; ++k) {
            jacobian(0, k) = r(k) / n;
        }
    }
}

// Row 0 is elevation and row 1 azimuth, both in radians. Some paths return before writing
// everything, so both outputs must arrive zeroed. For an offset of (0, 3, 4), n2 and rho2 are 25,
// giving rows (0, -0.16, 0.12) and (0.2, 0, 0).
void LumoSensorFusionEKF::aoaModel(qvmatrix::QVMatrix<2, 1> &angles, qvmatrix::QVMatrix<2, 3> &jacobian,
                                   const StateVector &state) {
    const StateVector e = difference(state, settings().leverArms.aoaLeverArm);
    const double n = euclideanNorm(e);
    if (n == 0) {
        return;
    }
    const double n2 = n * n;
    const double rho2 = e(1) * e(1) + e(2) * e(2);
    const double rho = std::sqrt(rho2);
    angles(0) = std::atan2(e(2), e(1));
    angles(1) = std::asin(e(0) / n);
    jacobian(0, 0) = 0.0;
    // Written before the early return because it needs only n2, which is nonzero here; the entries
    // further down divide by rho.
    jacobian(1, 0) = rho / n2;
    // On the x0 axis the elevation has no direction to change in.
    if (rho2 == 0) {
        return;
    }
    jacobian(0, 1) = -e(2) / rho2;
    jacobian(0, 2) = e(1) / rho2;
    jacobian(1, 1) = -e(0) * e(1) / (rho * n2);
    jacobian(1, 2) = -e(0) * e(2) / (rho * n2);
}

// Fixes the order range, elevation, azimuth for both h and the rows of H; getSolution reads its
// results by these positions. The parts are zeroed first because the two models skip entries at
// degenerate positions.
void LumoSensorFusionEKF::measurementModel(StateVector &h, Matrix3 &H, const StateVector &state) {
    QVMatrix<1, 1> range = zeros<1, 1>();
    QVMatrix<1, 3> rangeRow = zeros<1, 3>();
    QVMatrix<2, 1> angles = zeros<2, 1>();
    QVMatrix<2, 3> angleRows = zeros<2, 3>();
    rangeModel(range, rangeRow, state);
    aoaModel(angles, angleRows, state);
    h = vector3(range(0), angles(0), angles(1));
    placeBlock(H, 0, 0, rangeRow);
    placeBlock(H, 1, 0, angleRows);
}

void LumoSensorFusionEKF::logState() const {
    if (!isInitialized) {
        log().notice("Filter is not initialized yet.");
        return;
    }
    log().notice("%s", platform::format("Filter state at t = %.3f s: X = [%.3f,%.3f,%.3f] m, El: %.3f deg, Az: %.3f",
                                        time, x(0), x(1), x(2), getElevationDeg(), getAzimuthDeg()));
}

std::string LumoSensorFusionEKF::stateToString() const {
    if (!isInitialized) {
        return "LumoEKF not initialized";
    }
    return platform::format("t = %.3f s, Range: %.3f m, El: %.3f deg, Az: %.3f deg", time, getRange(),
                            getElevationDeg(), getAzimuthDeg());
}

std::string LumoSensorFusionEKF::matrixToString(const Matrix3 &matrix) {
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += platform::format("%f,%f,%f;", matrix(i, 0), matrix(i, 1), matrix(i, 2));
    }
    return text;
}

// Time, state and R are copied together, since R describes the uncertainty of x at that one time.
void LumoSensorFusionEKF::takeSnapshot() {
    snapshotTime = time;
    snapshotX = x;
    snapshotR = R;
}

void LumoSensorFusionEKF::getSolution(SensorFusionSolution &solution) const {
    if (isInitialized) {
        StateVector h;
        Matrix3 H;
        measurementModel(h, H, x);
        // Carries the position covariance into measurement space to first order, so the diagonal
        // of K holds the variances of range, elevation and azimuth.
        const Matrix3 K = product(product(H, covarianceFromSqrtInfo(R)), transposed(H));
        solution.time = time;
        solution.range = h(0);
        solution.elevation = radiansToDegrees(h(1));
        solution.azimuth = radiansToDegrees(h(2));
        solution.rangeSigma = std::sqrt(K(0, 0));
        // The root is taken in radians before converting, as a variance would scale with the
        // square of the factor. A variance of 0.0004 gives 0.02 rad, about 1.15 degrees.
        solution.elevationSigma = radiansToDegrees(std::sqrt(K(1, 1)));
        solution.azimuthSigma = radiansToDegrees(std::sqrt(K(2, 2)));
    } else {
        solution.time = 0;
        solution.range = solution.elevation = solution.azimuth = 0;
        solution.rangeSigma = solution.elevationSigma = solution.azimuthSigma = 0;
    }
    // Set on both paths, so a caller can tell the zeros of an uninitialized filter from a real
    // solution.
    solution.status = status;
}

} // namespace LumoSensorFusion

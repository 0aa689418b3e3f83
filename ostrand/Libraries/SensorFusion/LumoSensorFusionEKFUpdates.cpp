// The filter's first state from a polar measurement, and the square-root information updates
// with range, angles or a position.
#include <cmath>
#include <numbers>

#include "EKFInternal.h"

namespace LumoSensorFusion {

using namespace ekf;

namespace {

// Upper bound for the angle checks in validAngles: half of it for azimuth and the whole of it for
// elevation, on either side of zero.
constexpr double kPi = std::numbers::pi;

// The unit vector whose elevation and azimuth are el and az.
StateVector direction(double el, double az) {
    // Zero angles give (0, 1, 0), so y is the forward axis. Azimuth leans the vector towards x and
    // elevation turns the remainder from y towards z. At an azimuth of plus or minus pi/2 the
    // cosine vanishes and the result is (±1, 0, 0) whatever the elevation, which is why
    // rangeElAz2x has a separate covariance branch there.
    return vector3(std::sin(az), std::cos(el) * std::cos(az), std::sin(el) * std::cos(az));
}

// Whitens the innovation and the model's rows with Rz, stacks them under R and triangularises the
// stack: the new R is its upper block, and the state moves by the solution of the rotated right
// side. False, with nothing changed, when Rz has no Cholesky factor.
template <unsigned m>
bool sqrtInfoUpdate(StateVector &x, Matrix3 &R, const QVMatrix<m, 1> &z, const QVMatrix<m, m> &Rz,
                    const QVMatrix<m, 1> &h, const QVMatrix<m, 3> &H) {
    // R is the square root of the information matrix: transposed(R) times R is the inverse
    // covariance. Stacking rows under it adds their information without forming that product.
    // Scalar example: R = 1, H = 1, Rz = 0.25 and an innovation of 1 whiten to a row of 2 and a
    // right side of 2. The stack (1, 2) has length sqrt(5), so the information becomes 5 = 1 + 4,
    // and the state moves by 4/5 = 0.8.
    QVMatrix<m, m> U;
    if (!choleskyFactor(Rz, U)) {
        return false;
    }
    // With Rz = transposed(U) times U, this W turns the noise covariance into the identity, so
    // whitened rows carry unit weight and can stand beside R in one least-squares problem.
    const QVMatrix<m, m> W = inverse(transposed(U));
    const QVMatrix<m, 1> whitenedInnovation = product(W, difference(z, h));
    const QVMatrix<m, 3> whitenedRows = product(W, H);

    QVMatrix<3 + m, 3> A;
    placeBlock(A, 0, 0, R);
    placeBlock(A, 3, 0, whitenedRows);
    // The top three entries stay zero because the prior is centred on the current x: before the
    // measurement is counted, the best correction is none.
    QVMatrix<3 + m, 1> b = zeros<3 + m, 1>();
    placeBlock(b, 3, 0, whitenedInnovation);

    QVMatrix<3, 1> tau;
    QVMatrix<6, 32> work;
    QVMatrix<3 + m, 3 + m> Q;
    QVMatrix<3 + m, 3> T;
    qvmatrix::Qr(A, tau, work, Q, T);
    // The factorisation may give rows of R a negative sign. This does no harm, since g carries the
    // same sign and transposed(R) times R does not change.
    R = block<3, 3>(T, 0, 0);
    const QVMatrix<3, 1> g = block<3, 1>(product(transposed(Q), b), 0, 0);
    // g was rotated by the same Q as the new R, so the two must come from one factorisation. x is
    // written last, after the innovation has been formed from the old state.
    x = sum(x, product(inverse(R), g));
    return true;
}

} // namespace

namespace ekf {
// The angle limits are inclusive. A NaN or infinite angle fails its comparison, so the finiteness
// list needs just the time and the noise terms.
bool validAngles(const AoaMeasurement &m) {
    return std::fabs(m.azimuth) <= kPi / 2 && std::fabs(m.elevation) <= kPi &&
           allFinite({m.time, m.elevationSigma, m.azimuthSigma, m.thirdAoaSigma});
}

// NaN fails the comparison with zero and positive infinity fails allFinite. The sign of rangeSigma
// is not examined here.
bool validRange(const RangeMeasurement &m) { return m.range > 0 && allFinite({m.time, m.range, m.rangeSigma}); }
} // namespace ekf

// Returns false in every case so that it can stand as the right operand of || in the update
// methods: it runs when sqrtInfoUpdate has refused, records the status and passes the failure on.
bool LumoSensorFusionEKF::refuseNoise(const char *update) {
    log().error("LumoEKF error: %s rejected - the measurement noise matrix is not positive definite", update);
    status = SensorFusionStatus::FailInvalidLumoInput;
    return false;
}

// Angles are measured from one lever arm and range from another, so the position is where the ray
// from the angle origin meets a sphere of radius range about the ranging origin. The covariance is
// then carried over from polar to Cartesian axes.
void LumoSensorFusionEKF::rangeElAz2x(StateVector &position, Matrix3 &covariance, double range, double elevation,
                                      double azimuth, double rangeSigma, double elevationSigma, double azimuthSigma,
                                      double elevationAzimuthCovariance) {
    const SensorLeverArmVectors &arms = settings().leverArms;
    const StateVector u = direction(elevation, azimuth);
    const StateVector d = difference(arms.rangeLeverArm, arms.aoaLeverArm);
    const double dNorm = euclideanNorm(d);
    if (dNorm != 0) {
        // The distance along u from the angle origin at which the ranging origin is range away.
        const double b = -2 * qvmatrix::Dot(u, d);
        // Solves t² + b·t + |d|² − range² = 0 and takes the larger root, which lies ahead along u
        // whenever the arms are closer together than range. With d of length 3 at right angles to
        // u and range 5, b is 0, the discriminant is 64 and t is 4. A negative discriminant means
        // the line misses the sphere; clamping it to zero gives the point of the line nearest the
        // ranging origin instead of NaN.
        const double discriminant = b * b - 4 * (dNorm * dNorm - range * range);
        const double t = (std::sqrt(std::max(discriminant, 0.0)) - b) / 2;
        position = sum(arms.aoaLeverArm, scaled(u, t));
    } else {
        position = sum(arms.aoaLeverArm, scaled(u, range));
    }

    // Near this azimuth the elevation column of J shrinks to zero, so the product below would be
    // almost singular and initialize could not invert it. The vector lies along x here, so x takes
    // the range variance and y and z both take the azimuth's sideways spread: range 2 and sigma
    // 0.1 give 0.04. The elevation sigma and the cross term are not used.
    if (nearAzimuthSingularity(azimuth)) {
        covariance = zeros<3, 3>();
        covariance(0, 0) = rangeSigma * rangeSigma;
        covariance(1, 1) = range * range * azimuthSigma * azimuthSigma;
        covariance(2, 2) = range * range * azimuthSigma * azimuthSigma;
        log().notice("LumoEKF-rangeElAz2x: Az angle close to singularity - converting the covariance matrix without "
                     "measurement Jacobian");
        return;
    }
    Matrix3 M = zeros<3, 3>();
    M(0, 0) = rangeSigma * rangeSigma;
    M(1, 1) = elevationSigma * elevationSigma;
    // The cross term is entered as it is, not squared, unlike the sigmas on the diagonal. Both
    // halves must be set to keep M symmetric.
    M(1, 2) = elevationAzimuthCovariance;
    M(2, 1) = elevationAzimuthCovariance;
    M(2, 2) = azimuthSigma * azimuthSigma;
    const double se = std::sin(elevation), ce = std::cos(elevation);
    const double sa = std::sin(azimuth), ca = std::cos(azimuth);
    Matrix3 J;
    // Columns are the derivatives of range times u by range, elevation and azimuth, the same order
    // as M; the lever arms do not enter. At zero angles and range 2 they are (0, 1, 0), (0, 0, 2)
    // and (2, 0, 0), so an azimuth error moves x and an elevation error moves z.
    J(0, 0) = sa, J(1, 0) = ce * ca, J(2, 0) = se * ca;
    J(0, 1) = 0, J(1, 1) = -range * se * ca, J(2, 1) = range * ce * ca;
    J(0, 2) = range * ca, J(1, 2) = -range * ce * sa, J(2, 2) = -range * se * sa;
    covariance = product(product(J, M), transposed(J));
}

bool LumoSensorFusionEKF::measUpdateRange(const QVMatrix<1, 1> &z, const QVMatrix<1, 1> &Rz) {
    log().debug("LumoEKF: measUpdateRange R: %f", Rz(0, 0));
    QVMatrix<1, 1> h = zeros<1, 1>();
    QVMatrix<1, 3> H = zeros<1, 3>();
    // The model and its rows are evaluated at the current x, so the filter must already stand at
    // the measurement's time.
    rangeModel(h, H, x);
    return sqrtInfoUpdate<1>(x, R, z, Rz, h, H) || refuseNoise("measUpdateRange");
}

bool LumoSensorFusionEKF::measUpdateAoA(const QVMatrix<2, 1> &z, const QVMatrix<2, 2> &Rz) {
    log().debug("LumoEKF: measUpdateAoA R: %f, %f; %f, %f", Rz(0, 0), Rz(0, 1), Rz(1, 0), Rz(1, 1));
    QVMatrix<2, 1> h = zeros<2, 1>();
    QVMatrix<2, 3> H = zeros<2, 3>();
    aoaModel(h, H, x);
    return sqrtInfoUpdate<2>(x, R, z, Rz, h, H) || refuseNoise("measUpdateAoA");
}

bool LumoSensorFusionEKF::measUpdateAlt(const StateVector &z, const Matrix3 &Rz) {
    log().notice("LumoEKF measUpdateAlt R: %s", matrixToString(Rz));
    // The measurement is itself a position, so the prediction is the state and the rows are the
    // identity. Nothing is linearised in this update; that was done when the polar values were
    // converted.
    const StateVector h = x;
    return sqrtInfoUpdate<3>(x, R, z, Rz, h, identity()) || refuseNoise("measUpdateAlt");
}

bool LumoSensorFusionEKF::measUpdateRangeAoA(const StateVector &z, const Matrix3 &Rz) {
    log().notice("LumoEKF measUpdateRangeAoA R: %s", matrixToString(Rz));
    StateVector h;
    Matrix3 H;
    measurementModel(h, H, x);
    return sqrtInfoUpdate<3>(x, R, z, Rz, h, H) || refuseNoise("measUpdateRangeAoA");
}

void LumoSensorFusionEKF::propAndMeasUpdateAoA(const AoaMeasurement &measurement, const IMUData &newest) {
    if (!isInitialized) {
        log().error("LumoEKF error: Lumo AoA measurement rejected - Filter not initialized.");
        return;
    }
    log().notice("LumoEFK: to start propagate and measurement update");
    // Checked before propagation, so a refused measurement leaves the filter where it was in time.
    if (!validAngles(measurement)) {
        log().error("LumoEKF error: Lumo AoA measurement rejected - Invalid angles.");
        status = SensorFusionStatus::FailInvalidLumoInput;
        return;
    }
    // The update must follow propagation, because aoaModel predicts from x. If the filter cannot
    // be brought to the measurement's time, the measurement is dropped.
    if (!propagateForMeasurement(newest, measurement.time)) {
        return;
    }
    (void)measUpdateAoA(aoaVector(measurement), aoaNoise(measurement));
}

void LumoSensorFusionEKF::propAndMeasUpdateRange(const RangeMeasurement &measurement, const IMUData &newest) {
    if (!isInitialized) {
        log().error("LumoEKF error: Lumo range measurement rejected - Filter not initialized.");
        return;
    }
    if (!validRange(measurement)) {
        log().error("LumoEKF error: Lumo range measurement rejected - Invalid range.");
        status = SensorFusionStatus::FailInvalidLumoInput;
        return;
    }
    if (!propagateForMeasurement(newest, measurement.time)) {
        return;
    }
    (void)measUpdateRange(rangeVector(measurement), rangeNoise(measurement));
}

void LumoSensorFusionEKF::propAndMeasUpdateAlt(const RangeAndAoaMeasurement &measurement, const IMUData &newest) {
    if (!isInitialized) {
        log().error("LumoEKF error: Lumo range&Aoa measurement rejected - Filter not initialized.");
        return;
    }
    log().notice("LumoEFK: to start propagate and measurement update with alternative measurement model");
    if (!validAngles(aoaPart(measurement)) || !validRange(rangePart(measurement))) {
        log().error("LumoEKF error: Lumo range&Aoa measurement rejected - Invalid angles or range.");
        status = SensorFusionStatus::FailInvalidLumoInput;
        return;
    }
    if (!propagateForMeasurement(newest, measurement.time)) {
        return;
    }
    applyAltUpdate(measurement);
}

// Turns the polar measurement into a position with its own covariance, then applies it as a direct
// observation of the state. A refusal has already been logged and put in status by refuseNoise, so
// the result is dropped.
void LumoSensorFusionEKF::applyAltUpdate(const RangeAndAoaMeasurement &m) {
    StateVector z;
    Matrix3 Rz;
    rangeElAz2x(z, Rz, m.range, m.elevation, m.azimuth, m.rangeSigma, m.elevationSigma, m.azimuthSigma,
                m.thirdAoaSigma);
    (void)measUpdateAlt(z, Rz);
}

// Nothing in the filter is written until the last check has passed, so a false return leaves an
// earlier state intact.
bool LumoSensorFusionEKF::initialize(const RangeAndAoaMeasurement &m, const IMUHistory &history) {
    // A range that is not a positive finite number, or any other value that is not finite, is
    // refused here with the range's message, so that it never reaches the state.
    if (!(m.range > 0) || !isFinite(m)) {
        log().error("LumoEKF error: Aborted initializing filter due to negative range measurement w/ range: %f m, El: "
                    "%f rad, and Az: %f rad at t = %f s",
                    m.range, m.elevation, m.azimuth, m.time);
        return false;
    }
    if (history.empty()) {
        log().error("LumoEKF error: Trying to initialize EKF but IMU buffer is empty");
        return false;
    }
    // Motion samples before the oldest one are gone, so the filter could not be carried forward
    // from such a time. A time later than the newest sample is not refused here.
    if (m.time < history.timeBuffer.front()) {
        log().error("LumoEKF error: The measurement timestamp (%f) is older than the oldest IMU timestamp (%f) - "
                    "rejecting the measurement for initialization",
                    m.time, history.timeBuffer.front());
        return false;
    }

    log().notice("LumoEKF: Initializing filter w/ range: %f m, El: %f rad, and Az: %f rad at t = %f s", m.range,
                 m.elevation, m.azimuth, m.time);
    StateVector position;
    Matrix3 P0;
    rangeElAz2x(position, P0, m.range, m.elevation, m.azimuth, m.rangeSigma, m.elevationSigma, m.azimuthSigma,
                m.thirdAoaSigma);
    log().notice("LumoEKF: Initializing filter w/ state: [%f,%f,%f] at t = %f s", position(0), position(1), position(2),
                 m.time);
    if (nearAzimuthSingularity(m.azimuth)) {
        log().notice("LumoEKF: Az angle close to singularity - initializing filter covariance without measurement "
                     "Jacobian");
    }
    log().notice("LumoEKF: initial P matrix %s", matrixToString(P0));
    Matrix3 sqrtInfo;
    // R starts as the factor of the inverse covariance, the form sqrtInfoUpdate expects. A
    // variance of 0.04 on an uncorrelated axis gives information 25 and an entry of 5.
    if (!choleskyFactor(inverse(P0), sqrtInfo)) {
        log().error("LumoEKF error: Aborted initializing filter - the initial covariance is not positive definite");
        return false;
    }
    time = m.time;
    isInitialized = true;
    x = position;
    R = sqrtInfo;
    return true;
}

} // namespace LumoSensorFusion

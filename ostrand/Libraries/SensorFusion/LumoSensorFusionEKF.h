// The position-only extended Kalman filter of sensor fusion: one peer's position relative to the
// device, in the device's body frame (m), with its uncertainty kept in square-root information
// form (P^-1 = R'R, R upper triangular). Motion samples carry it through the device's turns and
// moves; range and angle measurements correct it. Every matrix is fixed-capacity with inline
// storage: a filter is a plain value, and propagation and updates never touch the heap.
//
// Vectors, innovations and noise matrices are ordered range, elevation, azimuth; of a position x,
// elevation = atan2(x2, x1) and azimuth = asin(x0 / |x|). Times are host continuous seconds.
#pragma once

#include <string>
#include <string_view>

#include "IMUHistory.h"
#include "SensorFusionTypes.h"
#include "qvmatrix/qvmatrix.h"

namespace LumoSensorFusion {

// The angle part of a measurement, as the angle update takes it.
struct AoaMeasurement {
    double time = 0;
    double elevation = 0;
    double azimuth = 0;
    double elevationSigma = 0;
    double azimuthSigma = 0;
    double thirdAoaSigma = 0; // elevation-azimuth covariance, rad^2
};

// The range part of a measurement, as the range update takes it.
struct RangeMeasurement {
    double time = 0;
    double range = 0;
    double rangeSigma = 0;
};

class LumoSensorFusionEKF {
public:
    using StateVector = qvmatrix::QVMatrix<3, 1>;
    using Matrix3 = qvmatrix::QVMatrix<3, 3>;
    using NoiseJacobian = qvmatrix::QVMatrix<3, 9>;
    using Quaternion = qvmatrix::QVMatrix<4, 1>; // vector part first, scalar last

    static constexpr double conditionNumberThreshold = 100000.0;

    LumoSensorFusionEKF();

    SensorFusionStatus status = SensorFusionStatus::FailUninitialized;
    bool isInitialized = false;
    double time = 0;
    StateVector x;
    Matrix3 R;
    // The state saved by the last measurement update, where a delayed measurement starts from.
    double snapshotTime = 0;
    StateVector snapshotX;
    Matrix3 snapshotR;

    // Uninitialised with every matrix zero (R too, unlike a new filter's identity).
    void reset();
    SensorFusionStatus getStatus() const { return status; }
    void setStatus(SensorFusionStatus value) { status = value; }
    EKFStateAndCovariance getStateAndCovariance() const;

    // Class-wide settings, shared by every filter; written before any filter exists.
    static void setLeverArms(const SensorLeverArms &arms);
    static SensorLeverArmVectors getLeverArms();
    // False, logged and nothing changed when an intensity is not positive.
    static bool setDynamicsNoise(double qT, double qA, double qG);

    // Outputs and the measurement model. The models work on any state given to them and leave the
    // outputs as passed where the geometry leaves them undefined.
    static Matrix3 covarianceFromSqrtInfo(const Matrix3 &sqrtInfo);
    double getRange() const;
    double getElevation() const;
    double getElevationDeg() const;
    double getAzimuth() const;
    double getAzimuthDeg() const;
    static void rangeModel(qvmatrix::QVMatrix<1, 1> &range, qvmatrix::QVMatrix<1, 3> &jacobian,
                           const StateVector &state);
    // angles = [elevation; azimuth]
    static void aoaModel(qvmatrix::QVMatrix<2, 1> &angles, qvmatrix::QVMatrix<2, 3> &jacobian,
                         const StateVector &state);
    static void measurementModel(StateVector &h, Matrix3 &H, const StateVector &state);

    void logState() const;
    std::string stateToString() const;
    static std::string matrixToString(const Matrix3 &matrix);

    // Propagation tools.
    static Matrix3 quaternionToRotationMatrix(const Quaternion &q);
    static void normalizeQuaternion(Quaternion &q);
    static Matrix3 skewSymmetric(const StateVector &b);
    static qvmatrix::QVMatrix<4, 4> quaternionRateMatrix(const StateVector &omega);
    // One interval of the process model on state: the rotation from the start, middle and end
    // rates, the displacement from the acceleration; F = d(state)/d(state), G = d(state)/d(noise).
    static void propagateState(StateVector &state, Matrix3 &F, NoiseJacobian &G, const StateVector &omegaStart,
                               const StateVector &omegaMid, const StateVector &omegaEnd,
                               const StateVector &acceleration, double dt);
    void propagateState(Matrix3 &F, NoiseJacobian &G, const StateVector &omegaStart, const StateVector &omegaMid,
                        const StateVector &omegaEnd, const StateVector &acceleration, double dt);
    // The two time updates of R. propagateEFK returns false, keeping R, when the propagated
    // information matrix has no Cholesky factor.
    static bool propagateEFK(const Matrix3 &F, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt);
    static void propagateSRIF(const Matrix3 &Finv, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt);
    // The square-root form unless F is too ill-conditioned to invert, then the covariance form
    // with conditionMessage (one %.0f for the condition number). False when R was kept.
    static bool propagateCovariance(const Matrix3 &F, const NoiseJacobian &G, Matrix3 &sqrtInfo, double dt,
                                    std::string_view conditionMessage);
    // accumulated <- rotation of the sample over [t0, t1] * accumulated.
    static void calRotation(const IMUData &sample, Matrix3 &accumulated, double t0, double t1);

    bool PropagateX1(const IMUData &previous, const IMUData &current, Matrix3 &F, NoiseJacobian &G);
    bool PropagateX2(const IMUData &previous, const IMUData &current, Matrix3 &F, NoiseJacobian &G, double t);
    void PropagateXConstantRate(const IMUData &sample, Matrix3 &F, NoiseJacobian &G, double t);
    void propagateToIMU(const IMUData &previous, const IMUData &current);
    void propagateToTime(const IMUData &previous, const IMUData &current, double t);
    // Whether the filter now stands at t.
    bool propagateForMeasurement(const IMUData &sample, double t);

    // Prediction against a filter, which it never changes. Throws std::runtime_error when a
    // measurement older than the filter has no history around it.
    static void predictMeasurement(const LumoSensorFusionEKF &filter, StateVector &innovation,
                                   Matrix3 &innovationCovariance, const IMUHistory &history,
                                   const RangeAndAoaMeasurement &measurement);
    static bool propagateStateAndCovariance(const IMUData &sample, StateVector &state, Matrix3 &sqrtInfo, double t0,
                                            double t1);
    static bool propagateStateAndCovariance(const IMUData &previous, const IMUData &current, StateVector &state,
                                            Matrix3 &sqrtInfo, double t0, double t1);

    // Initialisation and updates.
    static void rangeElAz2x(StateVector &position, Matrix3 &covariance, double range, double elevation, double azimuth,
                            double rangeSigma, double elevationSigma, double azimuthSigma,
                            double elevationAzimuthCovariance);
    // Each returns false, with status 3 and x and R unchanged, when Rz has no Cholesky factor.
    bool measUpdateRange(const qvmatrix::QVMatrix<1, 1> &z, const qvmatrix::QVMatrix<1, 1> &Rz);
    bool measUpdateAoA(const qvmatrix::QVMatrix<2, 1> &z, const qvmatrix::QVMatrix<2, 2> &Rz);
    bool measUpdateAlt(const StateVector &z, const Matrix3 &Rz);
    bool measUpdateRangeAoA(const StateVector &z, const Matrix3 &Rz);
    void propAndMeasUpdateRange(const RangeMeasurement &measurement, const IMUData &newest);
    void propAndMeasUpdateAoA(const AoaMeasurement &measurement, const IMUData &newest);
    void propAndMeasUpdateAlt(const RangeAndAoaMeasurement &measurement, const IMUData &newest);
    // The first state of an uninitialised filter; false leaves it uninitialised.
    bool initialize(const RangeAndAoaMeasurement &measurement, const IMUHistory &history);

    // The measurement step, the propagation over the history, and the solution.
    void propAndMeasUpdateMain(const RangeAndAoaMeasurement &measurement, const IMUHistory &history);
    void dynamicPropMain(const IMUHistory &history);
    void takeSnapshot();
    void getSolution(SensorFusionSolution &solution) const;

private:
    // The steps propagateToIMU and propagateToTime share; false when refused or when R was kept.
    bool propagateBetween(const IMUData &previous, const IMUData &current, double t, bool toCurrentSample);
    bool timeBetween(const IMUData &previous, const IMUData &current, const char *operation);
    bool refuseNoise(const char *update);
    // The position update with the measurement converted to a position.
    void applyAltUpdate(const RangeAndAoaMeasurement &measurement);
    void updateDelayed(const RangeAndAoaMeasurement &measurement, const IMUHistory &history);
};

} // namespace LumoSensorFusion

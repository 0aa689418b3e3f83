// What the filter's units share: its class-wide settings, its log channel and short forms of the
// fixed-size matrix operations it uses. Internal to the sensor-fusion target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "LumoLog.h"
#include "LumoSensorFusionEKF.h"

namespace LumoSensorFusion::ekf {

using qvmatrix::QVMatrix;
using StateVector = LumoSensorFusionEKF::StateVector;
using Matrix3 = LumoSensorFusionEKF::Matrix3;
using NoiseJacobian = LumoSensorFusionEKF::NoiseJacobian;

struct Settings {
    SensorLeverArmVectors leverArms{SensorLeverArms{}};
    // Noise intensities per axis: translation, acceleration, rotation rate, and the inverse
    // square roots that the square-root form weights the noise with.
    Matrix3 QT;
    Matrix3 QA;
    Matrix3 QG;
    Matrix3 QTInvSqrt;
    Matrix3 QAInvSqrt;
    Matrix3 QGInvSqrt;

    Settings() {
        for (Matrix3 *block : {&QT, &QA, &QG, &QTInvSqrt, &QAInvSqrt, &QGInvSqrt}) {
            block->WriteValue(0.0);
        }
    }
};

Settings &settings();

inline const platform::log::Channel &log() { return lumo::generalLog(); }

// Within 0.01 rad of |azimuth| = pi/2, where the elevation is undefined.
inline bool nearAzimuthSingularity(double azimuth) { return std::numbers::pi / 2 - std::fabs(azimuth) <= 0.01; }

template <unsigned Rows, unsigned Cols> QVMatrix<Rows, Cols> zeros() {
    QVMatrix<Rows, Cols> M;
    M.WriteValue(0.0);
    return M;
}

inline Matrix3 identity() {
    Matrix3 I = zeros<3, 3>();
    for (int k = 0; k < 3; ++k) {
        I(k, k) = 1.0;
    }
    return I;
}

template <unsigned Rows, unsigned Inner, unsigned Cols>
QVMatrix<Rows, Cols> product(const QVMatrix<Rows, Inner> &A, const QVMatrix<Inner, Cols> &B) {
    QVMatrix<Rows, Cols> M;
    qvmatrix::Multiply(A, B, M);
    return M;
}

template <unsigned Rows, unsigned Cols> QVMatrix<Rows, Cols> scaled(const QVMatrix<Rows, Cols> &A, double s) {
    QVMatrix<Rows, Cols> M;
    qvmatrix::Multiply(A, s, M);
    return M;
}

template <unsigned Rows, unsigned Cols>
QVMatrix<Rows, Cols> sum(const QVMatrix<Rows, Cols> &A, const QVMatrix<Rows, Cols> &B) {
    QVMatrix<Rows, Cols> M;
    qvmatrix::Add(A, B, M);
    return M;
}

template <unsigned Rows, unsigned Cols>
QVMatrix<Rows, Cols> difference(const QVMatrix<Rows, Cols> &A, const QVMatrix<Rows, Cols> &B) {
    QVMatrix<Rows, Cols> M;
    qvmatrix::Subtract(A, B, M);
    return M;
}

template <unsigned Rows, unsigned Cols> QVMatrix<Cols, Rows> transposed(const QVMatrix<Rows, Cols> &A) {
    QVMatrix<Cols, Rows> M;
    qvmatrix::Transpose(A, M);
    return M;
}

// Copies B into M with its upper-left element at (row, col).
inline void placeBlock(qvmatrix::QVMatrixBase<double> &M, int row, int col, const qvmatrix::QVMatrixBase<double> &B) {
    for (int i = 0; i < static_cast<int>(B.num_rows_); ++i) {
        for (int j = 0; j < static_cast<int>(B.num_cols_); ++j) {
            M(row + i, col + j) = B(i, j);
        }
    }
}

template <unsigned Rows, unsigned Cols>
QVMatrix<Rows, Cols> block(const qvmatrix::QVMatrixBase<double> &M, int row, int col) {
    QVMatrix<Rows, Cols> B;
    for (int i = 0; i < static_cast<int>(Rows); ++i) {
        for (int j = 0; j < static_cast<int>(Cols); ++j) {
            B(i, j) = M(row + i, col + j);
        }
    }
    return B;
}

// The LU inverse of a square n x n matrix. The workspace holds LAPACK's optimal block for these
// sizes, so no workspace warning is printed.
template <unsigned n> QVMatrix<n, n> inverse(const QVMatrix<n, n> &A) {
    QVMatrix<n, 1, int> pivots;
    QVMatrix<n, 64> work;
    QVMatrix<n, n> B;
    qvmatrix::Inv(A, pivots, work, B);
    return B;
}

// Also gives the 1-norm condition number of A.
inline Matrix3 inverse(const Matrix3 &A, double &conditionNumber) {
    QVMatrix<3, 1, int> pivots;
    QVMatrix<3, 1, int> iwork;
    QVMatrix<3, 64> work;
    Matrix3 B;
    conditionNumber = qvmatrix::Inv(A, pivots, iwork, work, B);
    return B;
}

inline StateVector vector3(double v0, double v1, double v2) {
    StateVector v;
    v(0) = v0;
    v(1) = v1;
    v(2) = v2;
    return v;
}

// The first three values of a motion sample's vector.
inline StateVector vector3(const std::vector<double> &values) { return vector3(values[0], values[1], values[2]); }

inline double euclideanNorm(const qvmatrix::QVMatrixBase<double> &v) {
    double squares = 0.0;
    for (int32_t k = 0; k < v.num_elements_; ++k) {
        const double square = v.data_[k] * v.data_[k];
        squares = squares + square;
    }
    return std::sqrt(squares);
}

// The rotation rate at time tau, interpolated linearly between two samples.
inline StateVector interpolatedRate(const IMUData &previous, const IMUData &current, double tau) {
    const double f = (tau - previous.time) / (current.time - previous.time);
    StateVector omega;
    for (int k = 0; k < 3; ++k) {
        omega(k) = (1 - f) * previous.rotationRate[k] + f * current.rotationRate[k];
    }
    return omega;
}

// Position of the first sample later than t; the history's size when there is none.
inline size_t upperBound(const IMUHistory &history, double t) {
    return static_cast<size_t>(std::upper_bound(history.timeBuffer.begin(), history.timeBuffer.end(), t) -
                               history.timeBuffer.begin());
}

// A measurement's parts and the vectors and noise matrices of their updates.
inline AoaMeasurement aoaPart(const RangeAndAoaMeasurement &m) {
    return {m.time, m.elevation, m.azimuth, m.elevationSigma, m.azimuthSigma, m.thirdAoaSigma};
}
inline RangeMeasurement rangePart(const RangeAndAoaMeasurement &m) { return {m.time, m.range, m.rangeSigma}; }

inline QVMatrix<2, 1> aoaVector(const AoaMeasurement &m) {
    QVMatrix<2, 1> z;
    z(0) = m.elevation;
    z(1) = m.azimuth;
    return z;
}
inline QVMatrix<2, 2> aoaNoise(const AoaMeasurement &m) {
    QVMatrix<2, 2> Rz;
    Rz(0, 0) = m.elevationSigma * m.elevationSigma;
    Rz(0, 1) = m.thirdAoaSigma;
    Rz(1, 0) = m.thirdAoaSigma;
    Rz(1, 1) = m.azimuthSigma * m.azimuthSigma;
    return Rz;
}
inline QVMatrix<1, 1> rangeVector(const RangeMeasurement &m) {
    QVMatrix<1, 1> z;
    z(0) = m.range;
    return z;
}
inline QVMatrix<1, 1> rangeNoise(const RangeMeasurement &m) {
    QVMatrix<1, 1> Rz;
    Rz(0) = m.rangeSigma * m.rangeSigma;
    return Rz;
}

inline bool allFinite(std::initializer_list<double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The upper Cholesky factor U of A (U'U = A), by the form that reports failure. A matrix with an
// infinite or undefined element has none either: the factorisation can pass such values through
// without failing, so a factor is taken only when its diagonal is finite.
inline bool choleskyFactor(const qvmatrix::QVMatrixBase<double> &A, qvmatrix::QVMatrixBase<double> &U) {
    bool ok = false;
    qvmatrix::Chol(A, U, ok);
    for (int k = 0; ok && k < static_cast<int>(U.num_rows_); ++k) {
        ok = std::isfinite(U(k, k));
    }
    return ok;
}

// Every value of the measurement that reaches the filter is finite.
inline bool isFinite(const RangeAndAoaMeasurement &m) {
    return allFinite(
        {m.time, m.range, m.rangeSigma, m.elevation, m.azimuth, m.elevationSigma, m.azimuthSigma, m.thirdAoaSigma});
}

// The guarded updates' tests. Comparisons are inclusive and a value that is not a number fails
// them; the time and the uncertainties must be finite as well, so that nothing unbounded reaches
// the state.
bool validAngles(const AoaMeasurement &m);
bool validRange(const RangeMeasurement &m);

} // namespace LumoSensorFusion::ekf

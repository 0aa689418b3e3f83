// What the filter tests share: the manager's noise intensities with zero lever arms, samples,
// measurements and histories, and matrix comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>

#include "IMUHistory.h"
#include "LumoSensorFusionEKF.h"

namespace sftest {

using LumoSensorFusion::IMUData;
using LumoSensorFusion::LumoSensorFusionEKF;
using LumoSensorFusion::RangeAndAoaMeasurement;
using LumoSensorFusion::SensorFusionStatus;
using Matrix3 = LumoSensorFusionEKF::Matrix3;
using StateVector = LumoSensorFusionEKF::StateVector;
using NoiseJacobian = LumoSensorFusionEKF::NoiseJacobian;

// The intensities the sensor-fusion manager sets.
constexpr double kQT = 0.010000000000000002;
constexpr double kQA = 9.61703842225e-7;
constexpr double kQG = 1.949551486634935e-8;

// Each test starts from the manager's noise and zero lever arms, and leaves them so.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LumoSensorFusionEKF::setDynamicsNoise(kQT, kQA, kQG));
        LumoSensorFusionEKF::setLeverArms({});
    }
    void TearDown() override { LumoSensorFusionEKF::setLeverArms({}); }
};

inline StateVector vec(double a, double b, double c) {
    StateVector v;
    v(0) = a;
    v(1) = b;
    v(2) = c;
    return v;
}

inline Matrix3 mat(std::initializer_list<std::initializer_list<double>> rows) {
    Matrix3 M;
    int i = 0;
    for (const auto &row : rows) {
        int j = 0;
        for (double v : row) {
            M(i, j++) = v;
        }
        ++i;
    }
    return M;
}

inline Matrix3 diag(double a, double b, double c) { return mat({{a, 0, 0}, {0, b, 0}, {0, 0, c}}); }

inline Matrix3 times(const Matrix3 &A, const Matrix3 &B) {
    Matrix3 C;
    qvmatrix::Multiply(A, B, C);
    return C;
}

inline Matrix3 transposeOf(const Matrix3 &A) {
    Matrix3 B;
    qvmatrix::Transpose(A, B);
    return B;
}

// R'R
inline Matrix3 information(const Matrix3 &R) { return times(transposeOf(R), R); }

inline double maxAbs(const qvmatrix::QVMatrixBase<double> &A) {
    double m = 0;
    for (int k = 0; k < A.num_elements_; ++k) {
        m = std::max(m, std::fabs(A.data_[k]));
    }
    return m;
}

// Largest element difference relative to the larger matrix's largest element.
inline double relativeDifference(const qvmatrix::QVMatrixBase<double> &A, const qvmatrix::QVMatrixBase<double> &B) {
    double d = 0;
    for (int k = 0; k < A.num_elements_; ++k) {
        d = std::max(d, std::fabs(A.data_[k] - B.data_[k]));
    }
    return d / std::max(maxAbs(A), maxAbs(B));
}

inline void expectNear(const qvmatrix::QVMatrixBase<double> &A, const qvmatrix::QVMatrixBase<double> &B, double tol) {
    ASSERT_EQ(A.num_rows_, B.num_rows_);
    ASSERT_EQ(A.num_cols_, B.num_cols_);
    for (int i = 0; i < static_cast<int>(A.num_rows_); ++i) {
        for (int j = 0; j < static_cast<int>(A.num_cols_); ++j) {
            EXPECT_NEAR(A(i, j), B(i, j), tol) << "(" << i << ", " << j << ")";
        }
    }
}

inline IMUData sample(double t, std::array<double, 3> rate = {0, 0, 0}, std::array<double, 3> accel = {0, 0, 0},
                      std::array<double, 4> quaternion = {0, 0, 0, 0}) {
    return IMUData(accel, rate, quaternion, t);
}

// Still samples every step seconds from t0 to t1 inclusive.
inline IMUHistory stillHistory(double t0, double t1, double step = 0.02) {
    IMUHistory history;
    for (int k = 0; t0 + k * step <= t1 + 1e-12; ++k) {
        history.add(sample(t0 + k * step));
    }
    return history;
}

// Samples every 0.02 s from t0 to t1 with the rate about x2 growing by yawStep per sample, so
// that every interval turns the state differently.
inline IMUHistory turningHistory(double t0, double t1, std::array<double, 3> rate, double yawStep,
                                 std::array<double, 3> accel = {0, 0, 0}) {
    IMUHistory history;
    for (int k = 0; t0 + k * 0.02 <= t1 + 1e-12; ++k) {
        history.add(sample(t0 + k * 0.02, {rate[0], rate[1], rate[2] + yawStep * k}, accel));
    }
    return history;
}

inline RangeAndAoaMeasurement measurement(double t, double range, double el, double az, double rangeSigma = 0.05,
                                          double angleSigma = 0.05) {
    RangeAndAoaMeasurement m;
    m.targetId = 7;
    m.time = t;
    m.range = range;
    m.elevation = el;
    m.azimuth = az;
    m.rangeSigma = rangeSigma;
    m.elevationSigma = angleSigma;
    m.azimuthSigma = angleSigma;
    return m;
}

// The measurement of a body-frame position.
inline RangeAndAoaMeasurement measurementOf(double t, const StateVector &p, double rangeSigma = 0.05,
                                            double angleSigma = 0.05) {
    const double n = std::sqrt(p(0) * p(0) + p(1) * p(1) + p(2) * p(2));
    return measurement(t, n, std::atan2(p(2), p(1)), std::asin(p(0) / n), rangeSigma, angleSigma);
}

// Every field of two filters alike, bit for bit.
inline void expectSameFilter(const LumoSensorFusionEKF &a, const LumoSensorFusionEKF &b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.isInitialized, b.isInitialized);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.snapshotTime, b.snapshotTime);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.x(k), b.x(k));
        EXPECT_EQ(a.snapshotX(k), b.snapshotX(k));
    }
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(a.R(k), b.R(k));
        EXPECT_EQ(a.snapshotR(k), b.snapshotR(k));
    }
}

// An initialised filter at t with state x and R = I / sigma.
inline LumoSensorFusionEKF filterAt(double t, const StateVector &x, double sigma = 0.1) {
    LumoSensorFusionEKF f;
    f.isInitialized = true;
    f.status = SensorFusionStatus::Success;
    f.time = t;
    f.x = x;
    f.R = diag(1 / sigma, 1 / sigma, 1 / sigma);
    f.takeSnapshot();
    return f;
}

} // namespace sftest

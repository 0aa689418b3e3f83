// The filter over whole runs: motion samples at 50 Hz and measurements at 20 Hz, processed as
// the tracker does it (each sample joins the history and carries the filter forward; each
// measurement goes through the measurement step).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "EKFTestSupport.h"

using namespace sftest;
using LumoSensorFusion::SensorFusionSolution;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSampleStep = 0.02;
constexpr double kMeasurementStep = 0.05;
// Measurement times 0.005 + 0.05 n never meet a sample time.
constexpr double kMeasurementOffset = 0.005;

using Scenario = FilterTest;

StateVector apply(const Matrix3 &A, const StateVector &v) {
    StateVector out;
    qvmatrix::Multiply(A, v, out);
    return out;
}

double norm(const StateVector &v) { return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2)); }

double angleBetween(const StateVector &a, const StateVector &b) {
    const double c = (a(0) * b(0) + a(1) * b(1) + a(2) * b(2)) / (norm(a) * norm(b));
    return std::acos(std::min(1.0, std::max(-1.0, c)));
}

// The active rotation by |w| about w.
Matrix3 rotation(const StateVector &w) {
    const double angle = norm(w);
    if (angle == 0) {
        return diag(1, 1, 1);
    }
    const StateVector k = vec(w(0) / angle, w(1) / angle, w(2) / angle);
    const Matrix3 K = mat({{0, -k(2), k(1)}, {k(2), 0, -k(0)}, {-k(1), k(0), 0}});
    const Matrix3 K2 = times(K, K);
    Matrix3 R = diag(1, 1, 1);
    for (int i = 0; i < 9; ++i) {
        R(i) += std::sin(angle) * K(i) + (1 - std::cos(angle)) * K2(i);
    }
    return R;
}

// A device at the origin turning at a constant body rate within each segment, and a target fixed
// in the world frame.
struct TurningWorld {
    struct Segment {
        double start, end;
        StateVector rate;
    };
    std::vector<Segment> segments;
    StateVector target;

    StateVector rateAt(double t) const {
        for (const Segment &s : segments) {
            if (t >= s.start && t < s.end) {
                return s.rate;
            }
        }
        return vec(0, 0, 0);
    }
    // World to body at t: each segment turns the body by its rate; coordinates turn the other way.
    Matrix3 attitude(double t) const {
        Matrix3 C = diag(1, 1, 1);
        for (const Segment &s : segments) {
            const double h = std::max(0.0, std::min(t, s.end) - s.start);
            C = times(rotation(vec(-s.rate(0) * h, -s.rate(1) * h, -s.rate(2) * h)), C);
        }
        return C;
    }
    StateVector inBody(double t) const { return apply(attitude(t), target); }
};

// Feeds samples and measurements in time order; after is called after every event.
struct TrackedRun {
    LumoSensorFusionEKF filter;
    IMUHistory history;

    void addSample(const IMUData &s) {
        history.add(s);
        filter.dynamicPropMain(history);
    }
    void addMeasurement(const RangeAndAoaMeasurement &m) { filter.propAndMeasUpdateMain(m, history); }
};

RangeAndAoaMeasurement noisy(double t, const StateVector &truth, std::mt19937 &rng, double rangeSigma,
                             double angleSigma) {
    std::normal_distribution<double> n(0, 1);
    RangeAndAoaMeasurement m = measurementOf(t, truth, rangeSigma, angleSigma);
    m.range += rangeSigma * n(rng);
    m.elevation += angleSigma * n(rng);
    m.azimuth += angleSigma * n(rng);
    return m;
}

TEST_F(Scenario, StillDeviceConvergesOnAStillTarget) {
    const StateVector truth = vec(0.4, 3, -0.5);
    const double trueEl = std::atan2(truth(2), truth(1)) * 180 / kPi;
    const double trueAz = std::asin(truth(0) / norm(truth)) * 180 / kPi;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        TrackedRun run;
        int measurements = 0;
        std::vector<SensorFusionSolution> after;
        for (int k = 0; measurements < 32 && k < 1000; ++k) {
            const double t = k * kSampleStep;
            run.addSample(sample(t));
            // Measurements at 20 Hz, between samples.
            const double tm = kMeasurementOffset + measurements * kMeasurementStep;
            if (tm > t && tm < t + kSampleStep) {
                run.addMeasurement(noisy(tm, truth, rng, 0.05, 0.03));
                ++measurements;
                if (measurements == 1 || measurements == 4 || measurements == 32) {
                    SensorFusionSolution s;
                    run.filter.getSolution(s);
                    after.push_back(s);
                }
            }
        }
        ASSERT_EQ(after.size(), 3u);
        for (size_t i = 0; i < after.size(); ++i) {
            const SensorFusionSolution &s = after[i];
            EXPECT_EQ(s.status, SensorFusionStatus::Success);
            EXPECT_LE(std::fabs(s.range - norm(truth)), 3 * s.rangeSigma) << seed << " " << i;
            EXPECT_LE(std::fabs(s.elevation - trueEl), 3 * s.elevationSigma) << seed << " " << i;
            EXPECT_LE(std::fabs(s.azimuth - trueAz), 3 * s.azimuthSigma) << seed << " " << i;
            if (i > 0) {
                EXPECT_LT(s.rangeSigma, after[i - 1].rangeSigma) << seed << " " << i;
                EXPECT_LT(s.elevationSigma, after[i - 1].elevationSigma) << seed << " " << i;
                EXPECT_LT(s.azimuthSigma, after[i - 1].azimuthSigma) << seed << " " << i;
            }
        }
    }
}

// 30 degrees per second about x0, then x1, then x2 with measurements, then about a skew axis with
// motion alone. The estimate, turned into the world frame with the true attitude, keeps pointing
// at the target.
TEST_F(Scenario, TurningDeviceKeepsTheTargetsWorldDirection) {
    const double w = 30 * kPi / 180;
    const double s = w / std::sqrt(3.0);
    const TurningWorld world{{{0, 1, vec(w, 0, 0)}, {1, 2, vec(0, w, 0)}, {2, 3, vec(0, 0, w)}, {3, 4, vec(s, s, s)}},
                             vec(0.5, 3, 0.3)};
    // Measurement noise alone is 1.1 degrees per angle; motion alone must not lose more than a degree.
    constexpr double kBoundDegrees = 3.0;
    constexpr double kMotionOnlyBoundDegrees = 1.0;
    std::mt19937 rng(7);
    TrackedRun run;
    int measurements = 0;
    double worst = 0, worstWithoutMeasurements = 0;
    for (int k = 0; k * kSampleStep <= 4.0 + 1e-9; ++k) {
        const double t = k * kSampleStep;
        const StateVector rate = world.rateAt(t);
        run.addSample(sample(t, {rate(0), rate(1), rate(2)}));
        const double tm = kMeasurementOffset + measurements * kMeasurementStep;
        if (tm < 3.0 && tm > t && tm < t + kSampleStep) {
            run.addMeasurement(noisy(tm, world.inBody(tm), rng, 0.03, 0.02));
            ++measurements;
        }
        if (!run.filter.isInitialized || t < 0.5) {
            continue;
        }
        const StateVector estimate = apply(transposeOf(world.attitude(run.filter.time)), run.filter.x);
        const double error = angleBetween(estimate, world.target) * 180 / kPi;
        double &worstSoFar = t < 3.0 ? worst : worstWithoutMeasurements;
        worstSoFar = std::max(worstSoFar, error);
    }
    EXPECT_EQ(measurements, 60);
    EXPECT_LT(worst, kBoundDegrees);
    EXPECT_LT(worstWithoutMeasurements, kMotionOnlyBoundDegrees);
    // Without motion data the estimate would have lagged the last turn by its whole 30 degrees.
    const double unturned = angleBetween(apply(transposeOf(world.attitude(3.0)), run.filter.x),
                                         apply(transposeOf(world.attitude(4.0)), run.filter.x)) *
                            180 / kPi;
    EXPECT_GT(unturned, 20.0);
    RecordProperty("worst_degrees", std::to_string(worst));
    RecordProperty("worst_motion_only_degrees", std::to_string(worstWithoutMeasurements));
}

void expectSoundInformation(const LumoSensorFusionEKF &f, double t) {
    ASSERT_EQ(f.R(1, 0), 0.0) << t;
    ASSERT_EQ(f.R(2, 0), 0.0) << t;
    ASSERT_EQ(f.R(2, 1), 0.0) << t;
    const Matrix3 P = LumoSensorFusionEKF::covarianceFromSqrtInfo(f.R);
    ASSERT_LT(relativeDifference(P, transposeOf(P)), 1e-9) << t;
    Matrix3 U;
    bool ok = false;
    qvmatrix::Chol(P, U, ok);
    ASSERT_TRUE(ok) << t;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(std::isfinite(U(k, k)) && U(k, k) > 0) << t;
    }
}

// Random turns and accelerations, measurements from the model's own truth, one in four of them
// arriving late.
TEST_F(Scenario, LongRandomRunKeepsTheInformationSound) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(-1, 1);
    TrackedRun run;
    StateVector truth = vec(1, 4, 0.5);
    StateVector rate = vec(0, 0, 0), accel = vec(0, 0, 0);
    std::vector<RangeAndAoaMeasurement> late;
    int measurements = 0, delayed = 0;
    for (int k = 0; k * kSampleStep <= 20.0; ++k) {
        const double t = k * kSampleStep;
        for (int i = 0; i < 3; ++i) {
            rate(i) = std::max(-1.0, std::min(1.0, rate(i) + 0.1 * u(rng)));
            accel(i) = 0.3 * u(rng);
        }
        if (k > 0) {
            // The truth moves with the same model over the interval before this sample.
            Matrix3 F = diag(1, 1, 1);
            NoiseJacobian G;
            G.WriteValue(0);
            const StateVector previous =
                vec(run.history.imuDataBuffer.back().rotationRate[0], run.history.imuDataBuffer.back().rotationRate[1],
                    run.history.imuDataBuffer.back().rotationRate[2]);
            const StateVector a =
                vec(run.history.imuDataBuffer.back().acceleration[0], run.history.imuDataBuffer.back().acceleration[1],
                    run.history.imuDataBuffer.back().acceleration[2]);
            const StateVector mid =
                vec((previous(0) + rate(0)) / 2, (previous(1) + rate(1)) / 2, (previous(2) + rate(2)) / 2);
            LumoSensorFusionEKF::propagateState(truth, F, G, previous, mid, rate, a, kSampleStep);
        }
        run.addSample(sample(t, {rate(0), rate(1), rate(2)}, {accel(0), accel(1), accel(2)}));
        expectSoundInformation(run.filter, t);
        if (k % 2 == 1) {
            const RangeAndAoaMeasurement m = noisy(t, truth, rng, 0.05, 0.03);
            if (++measurements % 4 == 0) {
                late.push_back(m);
            } else {
                run.addMeasurement(m);
                expectSoundInformation(run.filter, t);
            }
        }
        // Late measurements arrive 0.1 s to 0.2 s after their time.
        if (!late.empty() && t - late.front().time >= 0.1 + 0.05 * (1 + u(rng))) {
            run.addMeasurement(late.front());
            late.erase(late.begin());
            ++delayed;
            expectSoundInformation(run.filter, t);
        }
    }
    EXPECT_GT(delayed, 100);
    // And the estimate stays with the truth.
    EXPECT_LT(norm(vec(run.filter.x(0) - truth(0), run.filter.x(1) - truth(1), run.filter.x(2) - truth(2))), 0.5);
}

// With the device still, a late measurement leaves the filter where taking it in time would have.
TEST_F(Scenario, ALateMeasurementEndsWhereOneInTimeWould) {
    const StateVector truth = vec(0.3, 2.5, 0.2);
    std::mt19937 rng(5);
    std::vector<RangeAndAoaMeasurement> ms;
    for (double t : {0.11, 0.51, 0.73}) {
        ms.push_back(noisy(t, truth, rng, 0.05, 0.03));
    }
    TrackedRun inTime, late;
    size_t next = 0;
    for (int k = 0; k * kSampleStep <= 1.0 + 1e-9; ++k) {
        const IMUData s = sample(k * kSampleStep);
        inTime.addSample(s);
        late.addSample(s);
        while (next < ms.size() && ms[next].time < s.time + kSampleStep && ms[next].time > s.time) {
            inTime.addMeasurement(ms[next]);
            // The late filter gets the first at once, the others at the end.
            if (next == 0) {
                late.addMeasurement(ms[next]);
            }
            ++next;
        }
    }
    late.addMeasurement(ms[1]);
    late.addMeasurement(ms[2]);
    EXPECT_EQ(late.filter.time, 1.0);
    EXPECT_EQ(late.filter.snapshotTime, 0.73);
    EXPECT_NEAR(inTime.filter.time, 1.0, 1e-12);
    EXPECT_LT(relativeDifference(late.filter.x, inTime.filter.x), 1e-9);
    EXPECT_LT(relativeDifference(information(late.filter.R), information(inTime.filter.R)), 1e-9);
    EXPECT_LT(relativeDifference(late.filter.snapshotX, inTime.filter.snapshotX), 1e-9);
}

} // namespace

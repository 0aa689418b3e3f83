/*
 * Runs the determinant, inverse, Cholesky, singular value and QR routines on small matrices whose
 * answers are known by hand or can be checked by multiplying back. The caller owns the pivots,
 * workspace and outputs, so the tests also check what shape, storage order and index base those
 * come back with. Log output is caught by a CaptureSink declared before the call under test, which
 * lets a test demand a warning or its absence. Failed checks end the process, so those cases run
 * as death tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.h"
#include "qvmatrix/qvmatrix.h"
#include "support.h"

using qvmatrix::QVMatrix;
using qvmatrix::StorageOrder;
using qvtest::assertion;
using qvtest::make;
using qvtest::stored;

namespace {

const StorageOrder kOrders[] = {StorageOrder::ColumnMajor, StorageOrder::RowMajor};

TEST(Det, SignFromPivotsAndSingularWithoutMessage) {
    struct Case {
        QVMatrix<3, 3> A;
        double det;
    };
    // Expected values follow from the pivoting. Exchanging two rows once flips the sign, so the
    // swapped identities give -1. The third matrix gives 2·(3·2 − 2·1) + 1·(1·1 − 3·1) = 6, and
    // the last has proportional rows, giving 0. The 2 x 2 entries also show that the size in use
    // counts, not the 3 x 3 capacity.
    const Case cases[] = {
        {make<3, 3>({{0, 1}, {1, 0}}), -1},
        {make<3, 3>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 1},
        {make<3, 3>({{2, 0, 1}, {1, 3, 2}, {1, 1, 2}}), 6},
        {make<3, 3>({{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}), -1},
        {make<3, 3>({{1, 2}, {2, 4}}), 0},
    };
    for (const Case &c : cases) {
        for (StorageOrder order : kOrders) {
            // The case is const and shared by both orders, so the reordering is done on a copy.
            QVMatrix<3, 3> A = c.A;
            A.SetStorageOrder(order);
            QVMatrix<3, 1, int> Ipiv;
            QVMatrix<3, 3> Work;
            platform::log::CaptureSink capture;
            EXPECT_NEAR(qvmatrix::Det(A, Ipiv, Work), c.det, 1e-12);
            // Unlike Inv, Det treats a singular matrix as an ordinary result of 0 and logs
            // nothing.
            EXPECT_TRUE(capture.records().empty());
        }
    }
}

TEST(Inv, InverseAndConditionNumber) {
    for (StorageOrder order : kOrders) {
        auto A = make<3, 3>({{4, 7, 2}, {3, 6, 1}, {2, 5, 3}}, order);
        QVMatrix<3, 1, int> Ipiv;
        QVMatrix<3, 1, int> Iwork;
        QVMatrix<12, 1> Work;
        QVMatrix<3, 3> B;
        QVMatrix<3, 3> B5;
        qvmatrix::Inv(A, Ipiv, Work, B);
        // The overload with Iwork also returns a condition number; its inverse must agree with
        // that of the shorter form.
        const double condition = qvmatrix::Inv(A, Ipiv, Iwork, Work, B5);
        EXPECT_EQ(B.storage_order_, order);
        QVMatrix<3, 3> product;
        qvmatrix::Multiply(A, B, product);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(product(i, j), i == j ? 1 : 0, 1e-12);
                EXPECT_NEAR(B5(i, j), B(i, j), 1e-12);
            }
        }
        // ‖A‖₁ · ‖A⁻¹‖₁ for this A; the estimate is exact at this size.
        const double norm1 = order == StorageOrder::ColumnMajor ? 18.0 : 13.0;
        // The condition number is taken over the stored columns, which in row-major order are the
        // rows of A. Column sums of A are 9, 18 and 6, row sums 13, 10 and 10, hence 18 or 13.
        // Transposing B lets the same column-sum loop below yield its row sums.
        QVMatrix<3, 3> Bt;
        qvmatrix::Transpose(B, Bt);
        double inverseNorm = 0;
        for (int j = 0; j < 3; ++j) {
            const auto &X = order == StorageOrder::ColumnMajor ? B : Bt;
            inverseNorm = std::max(inverseNorm, std::fabs(X(0, j)) + std::fabs(X(1, j)) + std::fabs(X(2, j)));
        }
        EXPECT_NEAR(condition, norm1 * inverseNorm, 1e-9);
    }

    const auto I = make<3, 3>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    QVMatrix<3, 1, int> Ipiv;
    QVMatrix<3, 1, int> Iwork;
    QVMatrix<12, 1> Work;
    QVMatrix<3, 3> B;
    // The identity and its inverse both have norm 1 and need no rounding, so exact comparison is
    // justified here.
    EXPECT_EQ(qvmatrix::Inv(I, Ipiv, Iwork, Work, B), 1.0);
    EXPECT_EQ(stored(B), stored(I));
}

TEST(Inv, SingularMatrixWarnsAndFillsInfinity) {
    const auto A = make<2, 2>({{1, 2}, {2, 4}});
    QVMatrix<2, 1, int> Ipiv;
    QVMatrix<12, 1> Work;
    QVMatrix<3, 3> B;
    platform::log::CaptureSink capture;
    qvmatrix::Inv(A, Ipiv, Work, B);
    EXPECT_EQ(capture.count("Warning: matrix is singular to working precision."), 1u);
    // Stops the test on a wrong size, since the loop below would pass without checking anything if
    // B were empty.
    ASSERT_EQ(B.num_elements_, 4);
    for (double v : stored(B)) {
        EXPECT_EQ(v, std::numeric_limits<double>::infinity());
    }
}

// LAPACK inverts small matrices unblocked, needing no more workspace than they are wide; from
// 65 rows on it blocks and asks for more. Too little workspace costs speed, not the result.
TEST(Inv, SmallWorkspaceOnlyWarns) {
    constexpr int n = 80;
    QVMatrix<n, n> A;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // The diagonal is 80 while the 79 other entries of a row are at most 1/2 each, so they
            // sum to less than 40. That dominance keeps the matrix well conditioned and the 1e-12
            // residual below attainable.
            A(i, j) = i == j ? n : 1.0 / (1 + i + j);
        }
    }
    QVMatrix<n, 1, int> Ipiv;
    QVMatrix<4 * n, 1> Work; // the least Inv takes
    QVMatrix<n, n> B;
    platform::log::CaptureSink capture;
    qvmatrix::Inv(A, Ipiv, Work, B);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // The optimal size depends on the block size LAPACK picks, so only the text before and after
    // that number is compared. The 320 in the tail is 4 · 80, the size of Work.
    const std::string &text = records[0].text;
    EXPECT_EQ(text.rfind("Warning: Inv optimal workspace size ", 0), 0u) << text;
    const std::string tail = " is greater than provided workspace size 320; performance may suffer.";
    // Sizes are unsigned, so a shorter text would make the subtraction below wrap round to a huge
    // offset.
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int k = 0; k < n; ++k) {
                // Multiplied out by hand so that the residual does not depend on Multiply.
                sum += A(i, k) * B(k, j);
            }
            ASSERT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
    }
}

TEST(Chol, UpperFactorInBothOrders) {
    for (StorageOrder order : kOrders) {
        // The factor satisfies A = UᵀU with U = {{2, 1}, {0, √2}}: 2·2 = 4, 2·1 = 2 and 1·1 + 2 =
        // 3. The row-major round also uses index base 1, so elements are read relative to the base
        // B ends up with.
        const auto A = make<2, 2>({{4, 2}, {2, 3}}, order, order == StorageOrder::RowMajor ? 1 : 0);
        QVMatrix<3, 3> B;
        bool ok = false;
        qvmatrix::Chol(A, B, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(B.storage_order_, order);
        const int b = B.index_base_;
        EXPECT_DOUBLE_EQ(B(b + 0, b + 0), 2);
        EXPECT_DOUBLE_EQ(B(b + 0, b + 1), 1);
        EXPECT_EQ(B(b + 1, b + 0), 0);
        // Comparing with 0 accepts -0.0 as well, so the sign bit is checked separately to require
        // a positive zero.
        EXPECT_FALSE(std::signbit(B(b + 1, b + 0)));
        EXPECT_DOUBLE_EQ(B(b + 1, b + 1), std::sqrt(2.0));
    }
}

TEST(Chol, IndefiniteMatrixReportsAndReturns) {
    // Symmetric but indefinite: after the first pivot of 1 the second is 1 − 2·2 = -3, which has
    // no real square root. The flag starts as true so that the test proves Chol clears it.
    const auto A = make<2, 2>({{1, 2}, {2, 1}});
    QVMatrix<2, 2> B;
    bool ok = true;
    platform::log::CaptureSink capture;
    qvmatrix::Chol(A, B, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "Error using Chol: matrix must be positive definite."));
}

TEST(SingularValues, ColumnAndShapes) {
    const auto v = make<3, 1>({{3}, {4}, {0}});
    QVMatrix<3, 1> Acopy;
    QVMatrix<15, 1> Work;
    // A column has a single singular value, its length: √(3² + 4²) = 5. S shrinks to 1 x 1, while
    // Work keeps its 15 elements although fewer are needed.
    QVMatrix<3, 1> S;
    qvmatrix::SingularValues(v, Acopy, Work, S);
    EXPECT_EQ(S.num_rows_, 1u);
    EXPECT_EQ(S.num_cols_, 1u);
    EXPECT_NEAR(S(0, 0), 5, 1e-12);
    EXPECT_EQ(Work.num_elements_, 15);

    for (StorageOrder order : kOrders) {
        // Singular values are never negative and come largest first, so the entries 3 and -2 give
        // 3 and 2. The result takes the base of A, which makes values(1) the first one.
        const auto A = make<2, 3>({{3, 0, 0}, {0, -2, 0}}, order, 1);
        QVMatrix<2, 3> copy;
        QVMatrix<15, 1> W;
        QVMatrix<3, 1> values;
        qvmatrix::SingularValues(A, copy, W, values);
        EXPECT_EQ(values.storage_order_, order);
        EXPECT_EQ(values.index_base_, 1);
        EXPECT_EQ(values.num_elements_, 2);
        EXPECT_NEAR(values(1), 3, 1e-12);
        EXPECT_NEAR(values(2), 2, 1e-12);
    }
}

TEST(Qr, FactorsInBothOrders) {
    for (StorageOrder order : kOrders) {
        const auto A = make<3, 2>({{1, 2}, {3, 4}, {5, 7}}, order);
        QVMatrix<3, 1> Tau;
        QVMatrix<8, 8> Work;
        QVMatrix<3, 2> R;
        qvmatrix::Qr(A, Tau, Work, R);
        EXPECT_EQ(R.num_rows_, 3u);
        EXPECT_EQ(R.num_cols_, 2u);
        // Tau holds one entry for each of the min(3, 2) = 2 reflections and is resized from three
        // rows, whereas Work keeps its full size and only takes over the order.
        EXPECT_EQ(Tau.num_rows_, 2u);
        EXPECT_EQ(Tau.num_cols_, 1u);
        EXPECT_EQ(Work.num_elements_, 64);
        EXPECT_EQ(R.storage_order_, order);
        EXPECT_EQ(Tau.storage_order_, order);
        EXPECT_EQ(Work.storage_order_, order);
        // LAPACK leaves its reflection vectors below the diagonal, so these entries must be
        // cleared to exact zeros in R.
        EXPECT_EQ(R(1, 0), 0);
        EXPECT_EQ(R(2, 0), 0);
        EXPECT_EQ(R(2, 1), 0);

        QVMatrix<3, 1> Tau5;
        QVMatrix<8, 8> Work5;
        QVMatrix<3, 3> Q;
        QVMatrix<3, 2> R5;
        qvmatrix::Qr(A, Tau5, Work5, Q, R5);
        EXPECT_EQ(Q.num_rows_, 3u);
        EXPECT_EQ(Q.num_cols_, 3u);
        EXPECT_EQ(Q.storage_order_, order);
        EXPECT_EQ(stored(R5), stored(R));
        QVMatrix<3, 2> QR;
        qvmatrix::Multiply(Q, R5, QR);
        QVMatrix<3, 3> Qt;
        // Reproducing A does not prove that Q is orthogonal, so QᵀQ is compared with the identity
        // as well.
        QVMatrix<3, 3> QtQ;
        qvmatrix::Transpose(Q, Qt);
        qvmatrix::Multiply(Qt, Q, QtQ);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 2; ++j) {
                EXPECT_NEAR(QR(i, j), A(i, j), 1e-12);
            }
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(QtQ(i, j), i == j ? 1 : 0, 1e-12);
            }
        }
    }
}

class FactorDeath : public qvtest::DeathTest {};

TEST_F(FactorDeath, ChecksEndTheProcess) {
    const qvtest::DeathCase cases[] = {
        {[] {
             const auto A = make<2, 2>({{1, 0}, {0, 1}});
             QVMatrix<2, 1, int> Ipiv;
             QVMatrix<3, 3> B;
             // A is passed as its own workspace, which the address comparison has to refuse; the
             // cast is needed because A is const.
             qvmatrix::Inv(A, Ipiv, const_cast<QVMatrix<2, 2> &>(A), B);
         },
         "Inv", "&A != &Work"},
        {[] {
             const auto A = make<3, 3>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
             QVMatrix<3, 3> Acopy;
             // Three singular values require 5 · 3 = 15 elements, so 12 are too few.
             QVMatrix<12, 1> Work;
             QVMatrix<3, 1> S;
             qvmatrix::SingularValues(A, Acopy, Work, S);
         },
         "SingularValues", "ne >= 5*minnrnc"},
        {[] {
             const auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}});
             QVMatrix<3, 1, int> Ipiv;
             QVMatrix<3, 3> Work;
             (void)qvmatrix::Det(A, Ipiv, Work);
         },
         "Det", "A.num_rows_ == A.num_cols_"},
        {[] {
             // A 0 x 0 matrix is square and so gets past the check of the previous case; it fails
             // later, on the status of the factorization.
             QVMatrix<3, 3> empty(0, 0);
             QVMatrix<3, 1, int> Ipiv;
             QVMatrix<3, 3> Work;
             (void)qvmatrix::Det(empty, Ipiv, Work);
         },
         "Det", "info >= 0"},
        {[] {
             const auto A = make<3, 2>({{1, 2}, {3, 4}, {5, 6}});
             QVMatrix<3, 1> Tau;
             // Eight elements would be plenty, but the check is on rows: one row is fewer than the
             // two columns of A.
             QVMatrix<1, 8> Work;
             QVMatrix<3, 2> R;
             qvmatrix::Qr(A, Tau, Work, R);
         },
         "Qr", "Work.max_num_rows_ >= A.num_cols_"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(c.run(), assertion(c.op, c.condition)) << c.op << ": " << c.condition;
    }
}

// A separate function keeps the commas of the template arguments out of EXPECT_DEATH, where the
// preprocessor would take them as argument separators.
void detOfEmpty() {
    QVMatrix<3, 3> empty(0, 0);
    QVMatrix<3, 1, int> Ipiv;
    QVMatrix<3, 3> Work;
    (void)qvmatrix::Det(empty, Ipiv, Work);
}

TEST(Det, InvalidArgumentIsPrintedBeforeTheFailure) {
    // This is a plain TEST without the DeathTest fixture, so it has to select the style itself. In
    // that style the child process runs the test binary afresh instead of continuing from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(detOfEmpty(), "Error using Det: input argument 1 invalid in getrf\\.");
}

} // namespace

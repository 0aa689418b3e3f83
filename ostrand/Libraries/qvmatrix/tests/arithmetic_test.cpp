/*
 * Checks the matrix library's products, sums, negation, transposes, dot products and norms against
 * small worked values, across storage orders, index bases and empty shapes. A cblas_dgemm defined
 * here counts calls before forwarding them, which lets the product test tell the loop path from
 * the BLAS path. The death tests feed in arguments that break a precondition and match the
 * operation and condition named in the failure output.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/log.h"
#include "qvmatrix/qvmatrix.h"
#include "support.h"

using qvmatrix::QVMatrix;
using qvmatrix::StorageOrder;
using qvtest::assertion;
using qvtest::make;
using qvtest::stored;

// Counting seam: the library's BLAS call lands here first and is passed on to the real routine.
namespace {
int gDgemmCalls = 0;
}

extern "C" void cblas_dgemm(int layout, int transa, int transb, int m, int n, int k, double alpha, const double *a,
                            int lda, const double *b, int ldb, double beta, double *c, int ldc) {
    using Dgemm =
        void (*)(int, int, int, int, int, int, double, const double *, int, const double *, int, double, double *, int);
    // RTLD_NEXT finds the next definition after this one in the library search order; an ordinary
    // lookup by name could return this function and recurse forever. The static keeps the result,
    // so the lookup happens once.
    static const auto real = reinterpret_cast<Dgemm>(dlsym(RTLD_NEXT, "cblas_dgemm"));
    ++gDgemmCalls;
    real(layout, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

// Entry (i, j) = scale · (i + 1) + (j + 1) / 10, so every product has distinct entries.
template <unsigned R, unsigned C> QVMatrix<R, C> filled(int rows, int cols, StorageOrder order, double scale) {
    // R and C bound the storage while rows and cols set the size in use, so one 12x12 type serves
    // all the shapes in the product test.
    QVMatrix<R, C> M(rows, cols);
    M.storage_order_ = order;
    // The loops count from 0, so the index base must be 0 before M(i, j) is used. With scale -2,
    // entry (1, 2) is -2 * 2 + 3 / 10 = -3.7.
    M.SetIndexBase(0);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            M(i, j) = scale * (i + 1) + (j + 1) / 10.0;
        }
    }
    return M;
}

TEST(Multiply, LoopsUpToFiveAndBlasAbove) {
    struct Case {
        int m, k, n;
        int blasCalls;
    };
    // One dimension above 5 is enough for a BLAS call, even for 6x1x1, whereas 5x5x5 still uses
    // the loops. 4x0x4 has no inner terms and must give a 4x4 result of zeros; 0x3x3 must give an
    // empty one.
    const Case cases[] = {{3, 3, 3, 0}, {3, 3, 1, 0}, {5, 5, 5, 0},    {1, 5, 5, 0}, {6, 6, 1, 1},
                          {3, 6, 3, 1}, {6, 1, 1, 1}, {12, 12, 12, 1}, {4, 0, 4, 0}, {2, 1, 3, 0},
                          {1, 3, 2, 0}, {4, 2, 5, 0}, {0, 3, 3, 0}};
    const StorageOrder orders[] = {StorageOrder::ColumnMajor, StorageOrder::RowMajor};
    for (const Case &c : cases) {
        for (StorageOrder ao : orders) {
            for (StorageOrder bo : orders) {
                const auto A = filled<12, 12>(c.m, c.k, ao, 1.0);
                const auto B = filled<12, 12>(c.k, c.n, bo, -2.0);
                QVMatrix<12, 12> C;
                // The counter is shared by all cases, so it is cleared right before the product
                // being measured.
                gDgemmCalls = 0;
                qvmatrix::Multiply(A, B, C);
                const std::string where = std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n) +
                                          " orders " + std::to_string(int(ao)) + std::to_string(int(bo));
                EXPECT_EQ(gDgemmCalls, c.blasCalls) << where;
                ASSERT_EQ(C.num_rows_, unsigned(c.m)) << where;
                ASSERT_EQ(C.num_cols_, unsigned(c.n)) << where;
                EXPECT_EQ(C.storage_order_, ao) << where;
                for (int i = 0; i < c.m; ++i) {
                    for (int j = 0; j < c.n; ++j) {
                        double expected = 0.0;
                        for (int k = 0; k < c.k; ++k) {
                            // This repeats the loop kernels' arithmetic: start at 0.0 and apply
                            // fma with k ascending. Another order or a separate multiply and add
                            // could round differently and break the exact comparison below.
                            expected = std::fma(A(i, k), B(k, j), expected);
                        }
                        // BLAS may sum in another order, so its results are only held to a
                        // tolerance that grows with the size of the expected value.
                        EXPECT_NEAR(C(i, j), expected, 1e-12 * (1 + std::fabs(expected))) << where;
                        if (c.blasCalls == 0) {
                            EXPECT_EQ(C(i, j), expected) << "the loops are an exact fma chain, " << where;
                        }
                    }
                }
            }
        }
    }
}

TEST(Multiply, ByScalarKeepsLayout) {
    const auto B = make<2, 2>({{1, 2}, {3, 4}}, StorageOrder::RowMajor, 1);
    QVMatrix<3, 3> C;
    qvmatrix::Multiply(2.0, B, C);
    EXPECT_EQ(C.storage_order_, StorageOrder::RowMajor);
    // The index base of 1 carries over from B, so C(2, 1) is the second row's first entry, 2 * 3 =
    // 6.
    EXPECT_EQ(C(2, 1), 6);
    qvmatrix::Multiply(B, -1.0, C);
    EXPECT_EQ(stored(C), (std::vector<double>{-1, -2, -3, -4}));
}

TEST(AddSubtract, MixedOrdersAndBases) {
    const auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}});
    const auto sameRowMajor = make<2, 3>({{1, 2, 3}, {4, 5, 6}}, StorageOrder::RowMajor);
    QVMatrix<2, 3> C;
    qvmatrix::Add(A, sameRowMajor, C);
    EXPECT_EQ(C.storage_order_, StorageOrder::ColumnMajor);
    // The values are listed in storage order, here column by column: 1 + 1, 4 + 4, 2 + 2 and so
    // on.
    EXPECT_EQ(stored(C), (std::vector<double>{2, 8, 4, 10, 6, 12}));

    const auto oneBased = make<2, 3>({{10, 20, 30}, {40, 50, 60}}, StorageOrder::RowMajor, 1);
    qvmatrix::Subtract(oneBased, A, C);
    // The result takes its index base from the first operand; swapping the operands in the Add
    // below gives base 0.
    EXPECT_EQ(C.index_base_, 1);
    EXPECT_EQ(C(1, 1), 9) << "B(0, 0) pairs with A(1, 1)";
    // Entries pair by position and not by index value: the last ones give 60 - 6 = 54.
    EXPECT_EQ(C(2, 3), 54);
    qvmatrix::Add(A, oneBased, C);
    EXPECT_EQ(C.index_base_, 0);
    EXPECT_EQ(C(0, 0), 11);
    EXPECT_EQ(C(1, 2), 66);
}

TEST(NegateTranspose, SignBitsAndShape) {
    auto A = make<3, 3>({{0.0, -1.0, 2.0}, {3, 4, 5}, {6, 7, 8}});
    const auto N = -A;
    // -0.0 compares equal to 0.0, so only the sign bit shows that zero was really negated;
    // computing 0 - x would leave it positive.
    EXPECT_TRUE(std::signbit(N(0, 0)));
    EXPECT_EQ(N(0, 1), 1.0);
    EXPECT_EQ(N(2, 2), -8.0);

    QVMatrix<3, 2> T;
    const auto W = make<2, 3>({{1, 2, 3}, {4, 5, 6}}, StorageOrder::RowMajor);
    qvmatrix::Transpose(W, T);
    EXPECT_EQ(T.num_rows_, 3u);
    EXPECT_EQ(T.storage_order_, StorageOrder::RowMajor);
    EXPECT_EQ(T(2, 1), 6);
    EXPECT_EQ(T(0, 1), 4);
}

TEST(Dot, VectorsOfEitherShape) {
    const auto row = make<1, 3>({{1, 2, 3}});
    const auto column = make<3, 1>({{4}, {5}, {6}});
    // 1 * 4 + 2 * 5 + 3 * 6 = 32, with a row and a column mixed freely.
    EXPECT_EQ(qvmatrix::Dot(row, column), 32);
    QVMatrix<3, 1> empty(0, 1);
    QVMatrix<1, 3> empty2(1, 0);
    EXPECT_EQ(qvmatrix::Dot(empty, empty2), 0.0);
}

// Bundles the scratch matrices that Norm needs, as separate members because Norm rejects arguments
// that are the same object. One instance can serve many calls, as each call only uses them as
// workspace.
struct NormScratch {
    QVMatrix<3, 3> Acopy;
    QVMatrix<15, 1> Work;
    QVMatrix<3, 1> S;
    double operator()(const qvmatrix::QVMatrixBase<double> &A, const char *type) {
        return qvmatrix::Norm(A, Acopy, Work, S, type);
    }
};

TEST(Norm, VectorsAndMatrices) {
    const auto v = make<1, 3>({{3, -4, 0}});
    const auto vc = make<3, 1>({{3}, {-4}, {0}});
    const auto M = make<2, 2>({{1, -2}, {3, 4}});
    const auto Mr = make<2, 2>({{1, -2}, {3, 4}}, StorageOrder::RowMajor);
    const auto d = make<3, 3>({{3, 0, 0}, {0, -5, 0}, {0, 0, 1}});
    struct Case {
        const qvmatrix::QVMatrixBase<double> *A;
        const char *type;
        double expected;
    };
    // The vector cases use 3, -4, 0: sqrt(9 + 16) = 5, 3 + 4 = 7, largest 4, smallest 0. "1.0"
    // doesn't match the text "1", so it takes the general power path and must still give 7. The
    // matrix entries square to 1 + 4 + 9 + 16 = 30 for "fro".
    const Case cases[] = {
        {&v, "2", 5},    {&vc, "2", 5},
        {&v, "1", 7},    {&v, "inf", 4},
        {&v, "-inf", 0}, {&vc, "3", std::cbrt(91.0)},
        {&vc, "1.0", 7}, {&M, "1", 6},
        {&M, "inf", 7},  {&Mr, "1", 6},
        {&Mr, "inf", 7}, {&M, "fro", std::sqrt(30.0)},
        {&d, "2", 5},    {&Mr, "fro", std::sqrt(30.0)},
    };
    NormScratch norm;
    for (const Case &c : cases) {
        EXPECT_NEAR(norm(*c.A, c.type), c.expected, 1e-12) << c.type;
    }
    EXPECT_EQ(norm(make<2, 1>({{3}, {-4}}), "-inf"), 3);
    QVMatrix<3, 3> empty(0, 3);
    // An empty matrix gives 0 before the type is looked at, so even "nonsense" passes.
    for (const char *type : {"2", "fro", "nonsense", "-inf"}) {
        EXPECT_EQ(norm(empty, type), 0.0) << type;
    }
}

class ArithmeticDeath : public qvtest::DeathTest {};

TEST_F(ArithmeticDeath, ChecksEndTheProcess) {
    const qvtest::DeathCase cases[] = {
        {[] {
             auto A = make<3, 3>({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
             const auto B = A;
             // A is both input and output, which Multiply refuses.
             qvmatrix::Multiply(A, B, A);
         },
         "Multiply", "&(A) != &(C)"},
        {[] {
             const auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}});
             // The transpose of a 2x3 matrix needs three rows but T has room for two, so the
             // failure is reported by FastResize and not by Transpose.
             QVMatrix<2, 2> T;
             qvmatrix::Transpose(A, T);
         },
         "FastResize", "in_nr <= max_nr"},
        {[] {
             const auto A = make<2, 2>({{1, 2}, {3, 4}});
             (void)qvmatrix::Dot(A, A);
         },
         "Dot", "a.num_rows_ == 1 || a.num_cols_ == 1"},
        {[] {
             const auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}});
             QVMatrix<2, 3> C;
             // A has 3 columns but the second factor has 2 rows, so the inner dimensions disagree.
             qvmatrix::Multiply(A, A, C);
         },
         "Multiply", "A.num_cols_ == B.num_rows_"},
        {[] {
             // A 1x2 input takes the vector path, where "fro" is no known name and doesn't parse
             // as a number, so the check on ret fails first.
             NormScratch norm;
             (void)norm(make<1, 2>({{3, 4}}), "fro");
         },
         "Norm", "ret == 1"},
        {[] {
             // For a 2x2 input "-inf" matches no branch and reaches the unconditional failure at
             // the end of Norm.
             NormScratch norm;
             (void)norm(make<2, 2>({{1, 2}, {3, 4}}), "-inf");
         },
         "Norm", "false"},
        {[] {
             // 0.5 does parse, so the check on ret passes and the range check on p is the one that
             // fails.
             NormScratch norm;
             (void)norm(make<1, 2>({{3, 4}}), "0.5");
         },
         "Norm", "p >= 1.0 && std::isfinite(p)"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(c.run(), assertion(c.op, c.condition)) << c.op << ": " << c.condition;
    }
}

TEST(Norm, InvalidTextIsPrintedBeforeTheFailure) {
    // The threadsafe style runs the test binary again for the child process, instead of continuing
    // from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr. Nothing after a failed check runs there,
    // so the match requires the message to be printed first.
    EXPECT_DEATH(
        [] {
            NormScratch norm;
            (void)norm(make<1, 2>({{3, 4}}), "fro");
        }(),
        "Error using Norm: invalid fro-norm\\.");
}

} // namespace

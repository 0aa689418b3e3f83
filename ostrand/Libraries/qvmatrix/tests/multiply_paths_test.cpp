// The inline small products against the out-of-line kernels and a plain fma chain, bit for bit,
// over random operands in every storage order and index base.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "qvmatrix/qvmatrix.h"

using qvmatrix::QVMatrix;
using qvmatrix::QVMatrixBase;
using qvmatrix::StorageOrder;

namespace {

// Signed zeros, subnormals, wide exponents and near-cancelling values, all finite and without
// overflow in a product of three terms, so every result is an ordinary number to compare.
double randomValue(std::mt19937_64 &rng) {
    // Kinds 0 to 3 are the special values, one draw in ten each; the remaining six kinds share the
    // default branch of moderate numbers.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    switch (kind(rng)) {
    case 0:
        return sign * 0.0;
    case 1:
        // The result lies between 2^-1070 and 2^-1069, far below the smallest normal double,
        // 2^-1022, so only a few significant bits remain.
        return sign * std::ldexp(mantissa(rng), -1070);
    case 2:
        // Two such factors multiply to less than 2^1002, and three of those products sum to less
        // than 2^1004, well inside the range of a double. Widening the exponents much further
        // would let infinities and NaNs into the comparison.
        return sign * std::ldexp(mantissa(rng), std::uniform_int_distribution<int>(-500, 500)(rng));
    case 3:
        // These are 1 plus one or two units in the last place. Products of opposite sign nearly
        // cancel and leave the low bits that a separately rounded multiplication would have lost,
        // which tells a true fma from a multiply and an add.
        return sign * (1.0 + std::ldexp(mantissa(rng), -52));
    default:
        return sign * std::ldexp(mantissa(rng), std::uniform_int_distribution<int>(-4, 4)(rng));
    }
}

template <unsigned R, unsigned C>
void fillRandom(QVMatrix<R, C> &M, int rows, int cols, StorageOrder order, int base, std::mt19937_64 &rng) {
    // Set directly because there are no values yet to move. It has to come before the resize,
    // which works out the layout from the order.
    M.storage_order_ = order;
    M.SetIndexBase(base);
    M.FastResize(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        // Written straight into the packed buffer: the values are random, so it does not matter
        // which (i, j) each lands on.
        M.data_[k] = randomValue(rng);
    }
}

// Element (i, j) of a packed matrix by its own order, 0-based.
double at(const QVMatrixBase<double> &M, int i, int j) {
    // Bypasses operator() so that neither the index base nor the accessor affects the comparison.
    // In a 2 x 3 matrix, element (1, 0) is entry 0 + 1·3 = 3 row-major and entry 1 + 0·2 = 1
    // column-major.
    return M.storage_order_ == StorageOrder::RowMajor ? M.data_[j + i * static_cast<int>(M.num_cols_)]
                                                      : M.data_[i + j * static_cast<int>(M.num_rows_)];
}

// What C must hold after the product: FastResize, then A's order and base.
void expectLayout(const QVMatrixBase<double> &C, const QVMatrixBase<double> &before, const QVMatrixBase<double> &A,
                  int m, int n, const std::string &where) {
    // A model of the result is built by the ordinary calls, starting from the capacity, order and
    // base C had before the product. The inline path must leave the same bookkeeping, including
    // the cached index fields, or later element access would go astray.
    QVMatrix<3, 3> expected;
    expected.max_num_rows_ = before.max_num_rows_;
    expected.max_num_cols_ = before.max_num_cols_;
    expected.storage_order_ = before.storage_order_;
    expected.SetIndexBase(before.index_base_);
    expected.FastResize(m, n);
    qvmatrix::AdoptLayout(expected, A);
    EXPECT_EQ(C.num_rows_, expected.num_rows_) << where;
    EXPECT_EQ(C.num_cols_, expected.num_cols_) << where;
    EXPECT_EQ(C.num_elements_, expected.num_elements_) << where;
    EXPECT_EQ(C.lead_dim_, expected.lead_dim_) << where;
    EXPECT_EQ(C.index_base_, expected.index_base_) << where;
    EXPECT_EQ(C.storage_order_, expected.storage_order_) << where;
    EXPECT_EQ(C.linear_index_, expected.linear_index_) << where;
    EXPECT_EQ(C.element_index_, expected.element_index_) << where;
}

// Unlike ==, this tells -0.0 from 0.0.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MultiplyPaths, InlineOutOfLineAndChainAgreeBitForBit) {
    // The fixed seed repeats the same operands on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(20240611);
    const StorageOrder orders[] = {StorageOrder::ColumnMajor, StorageOrder::RowMajor};
    int compared = 0;
    for (int round = 0; round < 60; ++round) {
        for (int m = 1; m <= 3; ++m) {
            for (int k = 1; k <= 3; ++k) {
                for (int n = 1; n <= 3; ++n) {
                    for (StorageOrder ao : orders) {
                        for (StorageOrder bo : orders) {
                            const int aBase = static_cast<int>(rng() & 1);
                            QVMatrix<3, 3> A;
                            QVMatrix<3, 3> B;
                            fillRandom(A, m, k, ao, aBase, rng);
                            fillRandom(B, k, n, bo, static_cast<int>(rng() & 1), rng);
                            // C starts in a random layout, which the product must fully replace.
                            QVMatrix<3, 3> C;
                            C.storage_order_ = orders[rng() & 1];
                            C.SetIndexBase(static_cast<int>(rng() & 1));
                            // Both copies are taken before the product: one records the layout
                            // expectLayout starts from, the other gives the out-of-line kernel the
                            // same starting state as C.
                            QVMatrix<3, 3> before = C;
                            QVMatrix<3, 3> outOfLine = C;
                            qvmatrix::Multiply(A, B, C);
                            qvmatrix::detail::MultiplyOutOfLine(A, B, outOfLine);
                            const std::string where = std::to_string(m) + "x" + std::to_string(k) + "x" +
                                                      std::to_string(n) + " orders " + std::to_string(int(ao)) +
                                                      std::to_string(int(bo)) + " base " + std::to_string(aBase);
                            expectLayout(C, before, A, m, n, where);
                            expectLayout(outOfLine, before, A, m, n, where);
                            for (int i = 0; i < m; ++i) {
                                for (int j = 0; j < n; ++j) {
                                    // The start value and the order of p are part of the contract,
                                    // since fma rounds once per step. Starting from +0.0 also
                                    // settles signs: a lone product of -0.0 comes out as +0.0.
                                    double chain = 0.0;
                                    for (int p = 0; p < k; ++p) {
                                        chain = std::fma(at(A, i, p), at(B, p, j), chain);
                                    }
                                    EXPECT_TRUE(sameBits(at(C, i, j), chain))
                                        << where << " (" << i << ", " << j << "): " << at(C, i, j) << " vs " << chain;
                                    EXPECT_TRUE(sameBits(at(outOfLine, i, j), chain))
                                        << where << " (" << i << ", " << j << ") out of line";
                                    ++compared;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Guards against loops that silently compare nothing. One round covers 36 · 3 · 4 = 432
    // elements, so 60 rounds make 25920.
    EXPECT_GT(compared, 10000);
}

#if QVMATRIX_INLINE_FMA
TEST(MultiplyPaths, InlineShapesTakeTheInlinePath) {
    std::mt19937_64 rng(7);
    const StorageOrder orders[] = {StorageOrder::ColumnMajor, StorageOrder::RowMajor};
    for (int n : {1, 3}) {
        for (StorageOrder ao : orders) {
            for (StorageOrder bo : orders) {
                QVMatrix<3, 3> A;
                QVMatrix<3, 3> B;
                // A has base 1 and B base 0, so the inline path must accept operands whose bases
                // differ.
                fillRandom(A, 3, 3, ao, 1, rng);
                fillRandom(B, 3, n, bo, 0, rng);
                QVMatrix<3, 3> C;
                // The return value tells whether the inline path took the product. With n = 1, B
                // is a vector whose packed elements lie the same way in either order, so mixed
                // orders are accepted there too.
                const bool inlined = qvmatrix::detail::inlineProduct(A, B, C);
                // Mixed orders of two full matrices go to the general kernels.
                EXPECT_EQ(inlined, n == 1 || ao == bo) << n << " " << int(ao) << int(bo);
            }
        }
    }
    // A 3 x 3 with another shape or an unusual base stays on the general path.
    QVMatrix<3, 3> A;
    QVMatrix<3, 3> B;
    QVMatrix<3, 3> C;
    fillRandom(A, 3, 3, StorageOrder::ColumnMajor, 0, rng);
    fillRandom(B, 3, 2, StorageOrder::ColumnMajor, 0, rng);
    EXPECT_FALSE(qvmatrix::detail::inlineProduct(A, B, C));
    // Brings B back to a shape that is accepted, leaving the base of 2 as the only reason for
    // refusal.
    B.FastResize(3, 3);
    A.index_base_ = 2;
    EXPECT_FALSE(qvmatrix::detail::inlineProduct(A, B, C));
}
#else
// Keeps the test name in builds without fma, where it shows up as skipped instead of vanishing.
TEST(MultiplyPaths, InlineShapesTakeTheInlinePath) { GTEST_SKIP() << "built without the fma instruction"; }
#endif

} // namespace

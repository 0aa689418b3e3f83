/*
 * Covers selecting parts of a matrix by index vectors, single indices or ":". A selection gathers
 * the chosen elements into storage of its own, so later changes to the parent do not reach it,
 * while assigning to it writes back to the chosen places in the parent. The tests use a parent
 * whose values spell out their row and column, which makes a misplaced element easy to recognise.
 * Index values count from the base of the parent.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "qvmatrix/qvmatrix.h"
#include "support.h"

using qvmatrix::QVMatrix;
using qvmatrix::StorageOrder;
using qvtest::assertion;
using qvtest::make;
using qvtest::stored;

namespace {

// Builds a row vector if R is 1 and a column vector otherwise. The values go directly into the
// packed data, which for a vector is index order in both layouts.
template <unsigned R, unsigned C> QVMatrix<R, C, int> indices(std::initializer_list<int> values) {
    QVMatrix<R, C, int> K(R == 1 ? 1u : static_cast<unsigned>(values.size()),
                          R == 1 ? static_cast<unsigned>(values.size()) : 1u);
    int k = 0;
    for (int v : values) {
        K.data_[k++] = v;
    }
    return K;
}

// Element (i, j), counted from 0, is 10·i + j, so 21 is row 2, column 1.
QVMatrix<3, 3> numbered(StorageOrder order = StorageOrder::ColumnMajor, int base = 0) {
    return make<3, 3>({{0, 1, 2}, {10, 11, 12}, {20, 21, 22}}, order, base);
}

TEST(Views, GatherInParentOrder) {
    for (StorageOrder order : {StorageOrder::ColumnMajor, StorageOrder::RowMajor}) {
        auto P = numbered(order);
        // Indices need not ascend: rows {2, 0} of column 1 give 21, then 1.
        auto view = P(indices<1, 2>({2, 0}), indices<1, 1>({1}));
        EXPECT_EQ(view.num_rows_, 2u);
        EXPECT_EQ(view.num_cols_, 1u);
        EXPECT_EQ(view(0, 0), 21);
        EXPECT_EQ(view(1, 0), 1);

        auto block = P(indices<1, 2>({0, 2}), indices<1, 3>({2, 0, 1}));
        EXPECT_EQ(block.storage_order_, order);
        for (int r = 0; r < 2; ++r) {
            // Row 1 of the view stands for row 2 of the parent.
            const int row = r == 0 ? 0 : 2;
            EXPECT_EQ(block(r, 0), 10 * row + 2);
            EXPECT_EQ(block(r, 1), 10 * row + 0);
            EXPECT_EQ(block(r, 2), 10 * row + 1);
        }
    }
}

TEST(Views, SnapshotWithWriteBack) {
    auto P = numbered();
    auto view = P(indices<1, 2>({0, 2}), indices<1, 1>({1}));
    P(0, 1) = -5;
    EXPECT_EQ(view(0, 0), 1) << "a view does not follow later changes of its parent";

    // Assignment updates the chosen parent elements and the view itself; (1, 1) was not selected
    // and stays 11.
    view = make<2, 1>({{7}, {8}});
    EXPECT_EQ(P(0, 1), 7);
    EXPECT_EQ(P(2, 1), 8);
    EXPECT_EQ(view(0, 0), 7);
    EXPECT_EQ(view(1, 0), 8);
    EXPECT_EQ(P(1, 1), 11);

    // Written through a temporary view, as the filter does.
    P(indices<1, 1>({1}), indices<1, 1>({2})) = make<1, 1>({{99}});
    EXPECT_EQ(P(1, 2), 99);
}

TEST(Views, RepeatedIndicesGatherTwiceAndLastWriteWins) {
    for (StorageOrder order : {StorageOrder::ColumnMajor, StorageOrder::RowMajor}) {
        auto P = numbered();
        auto view = P(indices<1, 2>({1, 1}), indices<1, 3>({0, 2, 0}));
        EXPECT_EQ(view(0, 0), 10);
        EXPECT_EQ(view(1, 2), 10);
        // The four view elements (0, 0), (0, 2), (1, 0) and (1, 2) all stand for P(1, 0). The last
        // element of A is the last one stored in both orders, so 6 remains there.
        view = make<2, 3>({{1, 2, 3}, {4, 5, 6}}, order);
        EXPECT_EQ(P(1, 0), 6) << "A(1, 2) is written last in either order";
        EXPECT_EQ(P(1, 2), 5);
        EXPECT_EQ(view(0, 0), 1) << "the view keeps each written value";
        EXPECT_EQ(view(1, 2), 6);
    }
}

TEST(Views, AllColumnsAndSingleRows) {
    auto P = numbered(StorageOrder::ColumnMajor, 1);
    // With base 1 these are the third and first rows, and ":" expands to the column indices 1, 2,
    // 3.
    auto rows = P(indices<1, 2>({3, 1}), ":");
    EXPECT_EQ(rows.num_cols_, 3u);
    EXPECT_EQ(rows.index_base_, 1);
    EXPECT_EQ(rows(1, 1), 20);
    EXPECT_EQ(rows(2, 3), 2);
    EXPECT_EQ(stored(rows.col_indices_), (std::vector<int>{1, 2, 3}));

    auto row = P(2, ":");
    EXPECT_EQ(row.num_rows_, 1u);
    EXPECT_EQ(row(1, 3), 12);
    row = make<1, 3>({{-1, -2, -3}});
    EXPECT_EQ(P(2, 1), -1);
    EXPECT_EQ(P(2, 3), -3);

    auto some = P(3, indices<1, 2>({3, 3}));
    EXPECT_EQ(some(1, 2), 22);
}

TEST(Views, CopyForms) {
    const auto P = numbered(StorageOrder::RowMajor);
    // The rows are taken in reverse, so the first row of the copy is the last of P.
    QVMatrix<3, 3> copy = P(indices<1, 3>({2, 1, 0}), indices<1, 3>({0, 1, 2}));
    EXPECT_EQ(copy.storage_order_, StorageOrder::RowMajor);
    EXPECT_EQ(copy(0, 2), 22);
    EXPECT_EQ(copy(2, 0), 0);
    QVMatrix<3, 1> column = P(indices<1, 3>({1, 2, 0}), 2);
    EXPECT_EQ(stored(column), (std::vector<double>{12, 22, 2}));
}

TEST(Views, SubVectorByLinearIndices) {
    auto P = make<2, 2>({{1, 2}, {3, 4}});
    // Column-major storage holds 1, 3, 2, 4, so linear indices 3 and 1 pick 4 and 3, which are
    // P(1, 1) and P(1, 0).
    auto v = P(indices<1, 2>({3, 1}));
    EXPECT_EQ(stored(v), (std::vector<double>{4, 3}));
    v = make<1, 2>({{40, 30}});
    EXPECT_EQ(P(1, 1), 40);
    EXPECT_EQ(P(1, 0), 30);
    EXPECT_EQ(P(0, 0), 1);
}

class ViewsDeath : public qvtest::DeathTest {};

TEST_F(ViewsDeath, ChecksEndTheProcess) {
    const qvtest::DeathCase cases[] = {
        {[] {
             auto P = numbered();
             auto view = P(indices<1, 2>({0, 1}), indices<1, 3>({0, 1, 2}));
             // Six elements on either side are not enough: the shape must match, so 3 x 2 cannot
             // go into a 2 x 3 view.
             view = make<3, 2>({{1, 2}, {3, 4}, {5, 6}});
         },
         "operator=", "this->num_rows_ == A.num_rows_"},
        {[] {
             // Column 3 is one past the end: for row 0 its offset is 0 + 3·3 = 9, which is not
             // below the element count of 9.
             auto P = numbered();
             (void)P(indices<1, 2>({0, 1}), indices<1, 1>({3}));
         },
         "operator()", "idx < num_elements_"},
        {[] {
             auto P = numbered();
             (void)P(0, "*");
         },
         "operator()", "strcmp(c, \":\") == 0"},
        {[] {
             QVMatrix<3, 4> P;
             (void)P(0, ":");
         },
         "QVMatrix", "this->num_rows_ <= this->max_num_rows_"},
        {[] {
             auto P = make<2, 2>({{1, 2}, {3, 4}});
             auto v = P(indices<1, 2>({0, 1}));
             // A selection by linear indices is checked by element count; three values do not fit
             // two places.
             v = make<1, 3>({{1, 2, 3}});
         },
         "operator=", "this->num_elements_ == A.num_elements_"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(c.run(), assertion(c.op, c.condition)) << c.op << ": " << c.condition;
    }
}

} // namespace

/*
 * Pins down how a matrix maps indices to its packed storage and what resizing, reordering, copying
 * and assigning do to that mapping. Tests fill the storage with values that encode their own
 * position, so a wrong offset shows up as a wrong value. Elements are packed, so the lead
 * dimension follows the current shape and not the capacity. The death tests at the end cover the
 * limits on indices, sizes and copying.
 */
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "qvmatrix/qvmatrix.h"
#include "support.h"

using qvmatrix::QVMatrix;
using qvmatrix::StorageOrder;
using qvtest::assertion;
using qvtest::make;
using qvtest::stored;

namespace {

TEST(Storage, ElementOffsetsFollowOrderAndBase) {
    // The offset is worked out after subtracting the base. Element (2, 1) with base 0 is 2 + 1·3 =
    // 5 column-major and 2·4 + 1 = 9 row-major; with base 1, (1, 2) column-major is 0 + 1·3 = 3.
    struct Case {
        StorageOrder order;
        int base;
        int i, j;
        int offset;
    };
    // A 3 × 4 matrix: lead is 3 column-major, 4 row-major.
    const Case cases[] = {
        {StorageOrder::ColumnMajor, 0, 0, 0, 0}, {StorageOrder::ColumnMajor, 0, 2, 1, 5},
        {StorageOrder::ColumnMajor, 1, 1, 1, 0}, {StorageOrder::ColumnMajor, 1, 2, 1, 1},
        {StorageOrder::ColumnMajor, 1, 1, 2, 3}, {StorageOrder::RowMajor, 0, 2, 1, 9},
        {StorageOrder::RowMajor, 1, 1, 2, 1},    {StorageOrder::RowMajor, 1, 2, 1, 4},
    };
    for (const Case &c : cases) {
        QVMatrix<3, 4> M(3, 4);
        M.storage_order_ = c.order;
        M.SetIndexBase(c.base);
        for (int k = 0; k < 12; ++k) {
            // Each entry holds its own offset, so reading M(i, j) returns the offset that was
            // computed.
            M.data_[k] = k;
        }
        EXPECT_EQ(M.lead_dim_, c.order == StorageOrder::ColumnMajor ? 3 : 4);
        EXPECT_EQ(M(c.i, c.j), c.offset) << "order " << int(c.order) << " base " << c.base;
        // A single index walks the packed storage from the base, whatever the order.
        EXPECT_EQ(M(c.base + 0), 0);
        EXPECT_EQ(M(c.base + 11), 11);
    }
}

TEST(Storage, FastResizeKeepsStoredValues) {
    // Stored column by column this is 1 to 9. Shrinking moves nothing but shortens the lead to 2,
    // so (0, 1) changes from 4 to 3: values stay in place in storage, not at their (i, j).
    auto M = make<3, 3>({{1, 4, 7}, {2, 5, 8}, {3, 6, 9}});
    M.FastResize(2, 2);
    EXPECT_EQ(M.num_elements_, 4);
    EXPECT_EQ(M.lead_dim_, 2);
    EXPECT_EQ(M(0, 0), 1);
    EXPECT_EQ(M(1, 0), 2);
    EXPECT_EQ(M(0, 1), 3);
    EXPECT_EQ(M(1, 1), 4);
}

TEST(Storage, SetStorageOrderKeepsEveryElement) {
    // Square shapes can be transposed by swapping pairs, while the others need elements to travel
    // along longer cycles, so both kinds are covered.
    const std::pair<int, int> shapes[] = {{2, 3}, {3, 2}, {3, 3}, {4, 5}, {5, 4}, {2, 2}, {12, 12}, {7, 11}};
    for (const auto &[rows, cols] : shapes) {
        QVMatrix<12, 12> M(rows, cols);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                M(i, j) = 100 * i + j;
            }
        }
        M.SetStorageOrder(StorageOrder::RowMajor);
        ASSERT_EQ(M.lead_dim_, cols);
        for (int k = 0; k < rows * cols; ++k) {
            // Entry k of row-major storage is row k / cols, column k % cols. In the 2 x 3 case
            // entry 4 is (1, 1), value 101; back in column-major order it is (0, 2), value 2.
            EXPECT_EQ(M.data_[k], 100 * (k / cols) + k % cols) << rows << "x" << cols << " entry " << k;
        }
        M.SetStorageOrder(StorageOrder::ColumnMajor);
        for (int k = 0; k < rows * cols; ++k) {
            EXPECT_EQ(M.data_[k], 100 * (k % rows) + k / rows) << rows << "x" << cols << " entry " << k;
        }
    }
}

TEST(Storage, SetStorageOrderOfVectorMovesNothing) {
    // A vector is packed the same way in both orders, so only the order and the lead dimension
    // change, here from 3 to 1.
    auto column = make<3, 1>({{1}, {2}, {3}});
    column.SetStorageOrder(StorageOrder::RowMajor);
    EXPECT_EQ(column.storage_order_, StorageOrder::RowMajor);
    EXPECT_EQ(column.lead_dim_, 1);
    EXPECT_EQ(stored(column), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(column(2, 0), 3);

    auto row = make<1, 3>({{1, 2, 3}});
    row.SetStorageOrder(StorageOrder::RowMajor);
    EXPECT_EQ(row.lead_dim_, 3);
    EXPECT_EQ(stored(row), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(row(0, 2), 3);
}

TEST(Storage, CopiesTakeShapeOrderAndBase) {
    auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}}, StorageOrder::RowMajor, 1);
    QVMatrix<2, 3> copy(A);
    const auto *self = reinterpret_cast<const unsigned char *>(&copy);
    const auto *data = reinterpret_cast<const unsigned char *>(copy.data_);
    // The data pointer refers to a buffer inside the object, so a copy that took over the pointer
    // would share, and later outlive, the storage of its source.
    EXPECT_TRUE(data > self && data < self + sizeof(copy)) << "copy points at its own storage";
    EXPECT_EQ(copy.storage_order_, StorageOrder::RowMajor);
    EXPECT_EQ(copy(2, 3), 6);

    QVMatrix<4, 4> wider;
    wider = A;
    EXPECT_EQ(wider.num_rows_, 2u);
    EXPECT_EQ(wider.index_base_, 1);
    EXPECT_EQ(wider(2, 1), 4);
    EXPECT_NE(wider.data_, A.data_);

    // Self-assignment must leave the contents as they were.
    wider = wider;
    EXPECT_EQ(wider(2, 1), 4);
}

TEST(Storage, ScalarConversion) {
    auto one = make<1, 1>({{2.5}});
    EXPECT_EQ(static_cast<double>(one), 2.5);
}

class StorageDeath : public qvtest::DeathTest {};

TEST_F(StorageDeath, ChecksEndTheProcess) {
    const qvtest::DeathCase cases[] = {
        {[] {
             QVMatrix<3, 3> empty(0, 3);
             (void)empty(0, 0);
         },
         "operator()", "idx < num_elements_"},
        {[] {
             QVMatrix<3, 3> M;
             (void)M(-1);
         },
         "operator()", "idx >= 0"},
        {[] {
             auto M = make<1, 2>({{1, 2}});
             (void)static_cast<double>(M);
         },
         "operator double", "num_elements_ == 1"},
        {[] {
             QVMatrix<3, 3> M;
             // Four elements would fit the capacity of nine, but the limit holds for rows and
             // columns separately.
             M.FastResize(4, 1);
         },
         "FastResize", "in_nr <= max_nr"},
        {[] { QVMatrix<3, 3> M(-1, 2); }, "QVMatrix", "nr >= 0"},
        {[] { QVMatrix<3, 3> M(2u, 4u); }, "QVMatrix", "this->num_cols_ <= this->max_num_cols_"},
        {[] {
             // A default-built 3 x 3 already counts three rows, one more than the target can hold.
             QVMatrix<2, 2> small;
             QVMatrix<3, 3> big;
             small = big;
         },
         "operator=", "this->max_num_rows_ >= A.num_rows_"},
        {[] {
             // Placement new on a raw, aligned buffer gives a copy whose source and target are the
             // same address, which the constructor must refuse.
             alignas(QVMatrix<3, 3>) unsigned char raw[sizeof(QVMatrix<3, 3>)];
             auto *self = reinterpret_cast<QVMatrix<3, 3> *>(raw);
             new (self) QVMatrix<3, 3>(*self);
         },
         "QVMatrix", "this != &(A)"},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(c.run(), assertion(c.op, c.condition)) << c.op << ": " << c.condition;
    }
}

} // namespace

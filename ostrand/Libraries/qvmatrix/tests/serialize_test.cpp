/*
 * Checks the byte stream of a matrix: six 32-bit integers for rows, columns, element count, index
 * base, storage order and element size, followed by the elements in storage order. ByteArchive
 * keeps the stream in memory, so tests can compare it with a header built by hand, cut it short or
 * make writes fail. The later tests feed in bad streams and check that the matrix stays
 * consistent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvmatrix/qvmatrix.h"
#include "support.h"

using qvmatrix::QVMatrix;
using qvmatrix::StorageOrder;
using qvtest::appendInt;
using qvtest::ByteArchive;
using qvtest::make;

namespace {

std::vector<unsigned char> header(int32_t rows, int32_t cols, int32_t count, int32_t base, int32_t order,
                                  int32_t size) {
    std::vector<unsigned char> out;
    for (int32_t v : {rows, cols, count, base, order, size}) {
        appendInt(out, v);
    }
    return out;
}

TEST(Serialize, EmptyMatrixIsHeaderOnly) {
    QVMatrix<3, 3> M(0, 0);
    ByteArchive archive;
    EXPECT_TRUE(M.Serialize(archive));
    EXPECT_EQ(archive.bytes, header(0, 0, 0, 0, 0, 8));
    EXPECT_TRUE(M.IsSerializable());
}

TEST(Serialize, LayoutAndRoundTrip) {
    auto A = make<2, 3>({{1, 2, 3}, {4, 5, 6}}, StorageOrder::RowMajor, 1);
    ByteArchive archive;
    ASSERT_TRUE(A.Serialize(archive));
    ASSERT_EQ(archive.bytes.size(), 24u + 6 * 8);
    EXPECT_TRUE(std::equal(archive.bytes.begin(), archive.bytes.begin() + 24, header(2, 3, 6, 1, 1, 8).begin()));
    double second = 0;
    // Skips the 24 header bytes and one double. Row-major storage puts 2 there; column-major would
    // have put 4.
    std::memcpy(&second, archive.bytes.data() + 24 + 8, 8);
    EXPECT_EQ(second, 2.0) << "elements in storage order";

    QVMatrix<3, 3> B(1, 1);
    ASSERT_TRUE(B.Deserialize(archive));
    EXPECT_EQ(B.num_rows_, 2u);
    EXPECT_EQ(B.storage_order_, StorageOrder::RowMajor);
    EXPECT_EQ(B.lead_dim_, 3);
    EXPECT_EQ(B(2, 3), 6);
    EXPECT_EQ(B(2, 1), 4);

    QVMatrix<1, 3, int> ints(1, 3);
    ints.data_[0] = 7;
    ints.data_[1] = -1;
    ints.data_[2] = 9;
    ByteArchive intArchive;
    ASSERT_TRUE(ints.Serialize(intArchive));
    EXPECT_EQ(intArchive.bytes.size(), 24u + 3 * 4);
    // The capacity of three elements would suffice, but rows and columns have to fit separately.
    QVMatrix<3, 1, int> column(3, 1);
    EXPECT_FALSE(column.Deserialize(intArchive)) << "1 x 3 does not fit 3 x 1";
    QVMatrix<1, 3, int> back;
    // The refused attempt has already consumed the header, so the archive is rewound.
    intArchive.readPos = 0;
    ASSERT_TRUE(back.Deserialize(intArchive));
    EXPECT_EQ(back(0, 1), -1);
}

TEST(Serialize, WritesEveryFieldAfterAFailure) {
    auto A = make<2, 2>({{1, 2}, {3, 4}});
    ByteArchive archive;
    // Room for the first integer only. The other five and the four elements fail, yet each is
    // still attempted, giving 6 + 4 calls.
    archive.writeLimit = 4;
    EXPECT_FALSE(A.Serialize(archive));
    EXPECT_EQ(archive.writeCalls, 6 + 4);
}

TEST(Deserialize, RejectsMalformedStreams) {
    auto withElements = [](std::vector<unsigned char> bytes, int n) {
        for (int k = 0; k < n; ++k) {
            const double v = k;
            const auto *p = reinterpret_cast<const unsigned char *>(&v);
            bytes.insert(bytes.end(), p, p + 8);
        }
        return bytes;
    };
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
    };
    // Where the header is at fault, the promised elements are supplied, so a lack of data cannot
    // be the cause of refusal. In the overflow case 65536 · 65536 is 2^32, which wraps to 0 in 32
    // bits and would match the count of 0.
    const Case cases[] = {
        {"element size 4", withElements(header(2, 1, 2, 0, 0, 4), 2)},
        {"rows x cols != count", withElements(header(2, 1, 3, 0, 0, 8), 3)},
        {"4 x 1 over a 3 x 1 capacity", withElements(header(4, 1, 4, 0, 0, 8), 4)},
        {"count overflowing 32 bits", withElements(header(65536, 65536, 0, 0, 0, 8), 0)},
        {"index base 2", withElements(header(2, 1, 2, 2, 0, 8), 2)},
        {"storage order 7", withElements(header(2, 1, 2, 0, 7, 8), 2)},
        {"negative storage order", withElements(header(2, 1, 2, 0, -1, 8), 2)},
        {"truncated header", {1, 0, 0}},
        {"missing elements", withElements(header(3, 1, 3, 0, 0, 8), 2)},
    };
    for (const Case &c : cases) {
        QVMatrix<3, 1> M(1, 1);
        M(0, 0) = 42;
        ByteArchive archive(c.bytes);
        EXPECT_FALSE(M.Deserialize(archive)) << c.what;
        // Elements may run out after the header was accepted, so the old value is not expected to
        // survive here. What must hold is a shape within capacity, a matching count and a valid
        // base.
        EXPECT_LE(M.num_rows_, M.max_num_rows_) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(M.num_elements_), M.num_rows_ * M.num_cols_) << c.what;
        EXPECT_TRUE(M.index_base_ == 0 || M.index_base_ == 1) << c.what;
    }
}

TEST(Deserialize, RefusedLayoutLeavesMatrixIntact) {
    QVMatrix<3, 1> M(1, 1);
    M(0, 0) = 42;
    // Base 5 is the only fault in this header, and it must be found before anything in M changes.
    ByteArchive archive(header(3, 1, 3, 5, 0, 8));
    EXPECT_FALSE(M.Deserialize(archive));
    EXPECT_EQ(M.num_elements_, 1);
    EXPECT_EQ(M(0), 42);
}

} // namespace

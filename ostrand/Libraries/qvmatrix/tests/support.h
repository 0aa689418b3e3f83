// Helpers shared by the matrix tests: a byte archive, matrices from row lists, and the regular
// expression of an assertion failure.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "qvmatrix/qvmatrix.h"

namespace qvtest {

// A byte buffer; writes fail after writeLimit bytes.
class ByteArchive : public QVArchive {
public:
    ByteArchive() = default;
    explicit ByteArchive(std::vector<unsigned char> bytes) : bytes(std::move(bytes)) {}

    bool WriteBytes(const void *data, size_t count) override {
        ++writeCalls;
        if (bytes.size() + count > writeLimit) {
            return false;
        }
        const auto *p = static_cast<const unsigned char *>(data);
        bytes.insert(bytes.end(), p, p + count);
        return true;
    }
    bool ReadBytes(void *data, size_t count) override {
        if (readPos + count > bytes.size()) {
            readPos = bytes.size();
            return false;
        }
        std::memcpy(data, bytes.data() + readPos, count);
        readPos += count;
        return true;
    }

    std::vector<unsigned char> bytes;
    size_t readPos = 0;
    size_t writeLimit = static_cast<size_t>(-1);
    int writeCalls = 0;
};

inline void appendInt(std::vector<unsigned char> &out, int32_t v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// Fills M (resized to the rows given) in its own storage order and index base.
template <class T>
void setRows(qvmatrix::QVMatrixBase<T> &M, std::initializer_list<std::initializer_list<std::type_identity_t<T>>> rows) {
    const int nr = static_cast<int>(rows.size());
    const int nc = nr ? static_cast<int>(rows.begin()->size()) : 0;
    M.FastResize(nr, nc);
    int i = 0;
    for (const auto &row : rows) {
        int j = 0;
        for (T v : row) {
            M(M.index_base_ + i, M.index_base_ + j) = v;
            ++j;
        }
        ++i;
    }
}

template <unsigned R, unsigned C, class T = double>
qvmatrix::QVMatrix<R, C, T> make(std::initializer_list<std::initializer_list<std::type_identity_t<T>>> rows,
                                 qvmatrix::StorageOrder order = qvmatrix::StorageOrder::ColumnMajor, int base = 0) {
    qvmatrix::QVMatrix<R, C, T> M;
    M.storage_order_ = order;
    M.SetIndexBase(base);
    setRows(M, rows);
    return M;
}

template <class T> std::vector<T> stored(const qvmatrix::QVMatrixBase<T> &M) {
    return std::vector<T>(M.data_, M.data_ + M.num_elements_);
}

// Matches the text the assertion routine writes for a failed check.
inline std::string assertion(const std::string &op, const std::string &condition) {
    const std::string text = op + ": Assertion `" + condition + "' failed.";
    std::string re;
    for (char ch : text) {
        if (std::strchr("\\^$.|?*+()[]{}", ch)) {
            re += '\\';
        }
        re += ch;
    }
    return re;
}

// A statement that must fail the check (op, condition).
struct DeathCase {
    std::function<void()> run;
    const char *op;
    const char *condition;
};

class DeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace qvtest

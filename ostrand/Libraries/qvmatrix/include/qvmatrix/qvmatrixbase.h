// Object model of the fixed-capacity matrices: the serialisation interface, the element-type
// generic base with shape, storage order, index base and guarded element access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/assert.h"

// Every check of the library ends the process with the condition's text; none is compiled out.
#define QV_CHECK_TEXT(op, cond, text) ((cond) ? (void)0 : ::platform::assertFail(text, __FILE__, __LINE__, op))
// Passes the condition's own source text as the message. QV_CHECK_TEXT serves the places where the
// reported text differs from the code, such as "data_ != __null" for a comparison with nullptr.
#define QV_CHECK(op, cond) QV_CHECK_TEXT(op, cond, #cond)

// Byte sink and source that Serialize and Deserialize work on; the caller supplies it.
class QVArchive {
public:
    virtual ~QVArchive() = default;
    // True when all bytes were taken.
    virtual bool WriteBytes(const void *bytes, size_t count) = 0;
    // True when all bytes were delivered.
    virtual bool ReadBytes(void *bytes, size_t count) = 0;
};

// Lets a matrix be stored and loaded without knowing its element type or capacity. Failure comes
// back as false, whereas the shape and index checks end the process.
class QVSerializable {
public:
    virtual ~QVSerializable() = default;
    virtual bool Serialize(QVArchive &archive) const = 0;
    virtual bool Deserialize(QVArchive &archive) = 0;
    virtual bool IsSerializable() const = 0;
};

namespace qvmatrix {

// Serialize writes these numbers into the archive and Deserialize accepts just 0 and 1, so
// renumbering them would misread stored matrices.
enum class StorageOrder : int32_t { ColumnMajor = 0, RowMajor = 1 };

using LinearIndexFunction = int32_t (*)(int32_t idx);
using ElementIndexFunction = int32_t (*)(int32_t i, int32_t j, int32_t lead);

// Offsets wrap in 32 bits instead of overflowing; the range checks of the accessors catch them.
inline int32_t wrap32(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t LinearIndexBase0(int32_t idx) { return idx; }
// Index 1 maps to offset 0. Index 0 gives -1, and INT32_MIN wraps to INT32_MAX; checkedOffset
// rejects both.
inline int32_t LinearIndexBase1(int32_t idx) { return wrap32(static_cast<uint32_t>(idx) - 1u); }
// lead is the row count. In a 3 x 2 matrix, (1, 1) maps to 1 + 1 * 3 = 4.
inline int32_t ColumnMajorIndexBase0(int32_t i, int32_t j, int32_t lead) {
    return wrap32(static_cast<uint32_t>(i) + static_cast<uint32_t>(j) * static_cast<uint32_t>(lead));
}
// The same slot counted from one: with lead 3, (2, 2) maps to 2 + 1 * 3 - 1 = 4.
inline int32_t ColumnMajorIndexBase1(int32_t i, int32_t j, int32_t lead) {
    return wrap32(static_cast<uint32_t>(i) + (static_cast<uint32_t>(j) - 1u) * static_cast<uint32_t>(lead) - 1u);
}
// lead is the column count here. In a 2 x 3 matrix, (1, 2) maps to 2 + 1 * 3 = 5.
inline int32_t RowMajorIndexBase0(int32_t i, int32_t j, int32_t lead) {
    return wrap32(static_cast<uint32_t>(j) + static_cast<uint32_t>(i) * static_cast<uint32_t>(lead));
}
// Counted from one with lead 3, (2, 3) maps to 3 + 1 * 3 - 1 = 5.
inline int32_t RowMajorIndexBase1(int32_t i, int32_t j, int32_t lead) {
    return wrap32(static_cast<uint32_t>(j) + (static_cast<uint32_t>(i) - 1u) * static_cast<uint32_t>(lead) - 1u);
}

// Declared ahead because the selection operators below name these types, while their definitions
// derive from this base.
template <unsigned Rmax, unsigned Cmax, class T> class QVMatrix;
template <unsigned a, unsigned b, unsigned c, unsigned d, class T> class QVSubMatrix;
template <unsigned a, unsigned b, class T> class QVSubVector;

// Capacity-independent view of a matrix, so that algorithms can take any QVMatrix size by
// reference. The elements lie packed at data_, without gaps between columns or rows. Shape and
// storage order are public and some code sets them directly; SetIndexBase must follow such a
// change, or lead_dim_ and the offset functions no longer match the data.
template <class T> class QVMatrixBase : public QVSerializable {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, int>, "elements are double or int");

public:
    ~QVMatrixBase() override = default;

    bool Serialize(QVArchive &archive) const override;
    bool Deserialize(QVArchive &archive) override;
    bool IsSerializable() const override { return true; }

    virtual void ResetDataPointer() = 0;
    virtual void SetStorageOrder(StorageOrder order) = 0;

    // Rederives lead_dim_ and both offset functions from the current shape and storage order, so
    // those must be set first. The elements stay where they are; a new base changes just how
    // callers number them.
    void SetIndexBase(int32_t base) {
        index_base_ = base;
        ElementIndexFunction base0;
        ElementIndexFunction base1;
        if (storage_order_ == StorageOrder::RowMajor) {
            lead_dim_ = static_cast<int32_t>(num_cols_);
            base0 = &RowMajorIndexBase0;
            base1 = &RowMajorIndexBase1;
        } else if (storage_order_ == StorageOrder::ColumnMajor) {
            lead_dim_ = static_cast<int32_t>(num_rows_);
            base0 = &ColumnMajorIndexBase0;
            base1 = &ColumnMajorIndexBase1;
        } else {
            // With an unknown order, lead_dim_ and the offset functions keep their former values.
            return;
        }
        // For a base other than 0 or 1 the number is stored, but the offset functions stay as they
        // were.
        if (base == 0) {
            linear_index_ = &LinearIndexBase0;
            element_index_ = base0;
        } else if (base == 1) {
            linear_index_ = &LinearIndexBase1;
            element_index_ = base1;
        }
    }

    // Changes the shape within the capacity without moving elements, so old values can appear at
    // other indices. A column-major 3 x 3 matrix cut to 2 x 2 shows at (0, 1) the value at offset
    // 2, which was (2, 0) before. Zero rows or columns are allowed.
    void FastResize(int32_t in_nr, int32_t in_nc) {
        const int32_t max_nr = static_cast<int32_t>(max_num_rows_);
        const int32_t max_nc = static_cast<int32_t>(max_num_cols_);
        QV_CHECK("FastResize", in_nr >= 0);
        QV_CHECK("FastResize", in_nr <= max_nr);
        QV_CHECK("FastResize", in_nc >= 0);
        QV_CHECK("FastResize", in_nc <= max_nc);
        num_rows_ = static_cast<uint32_t>(in_nr);
        num_cols_ = static_cast<uint32_t>(in_nc);
        num_elements_ = in_nr * in_nc;
        // The leading dimension follows the shape, so it is derived again under the unchanged
        // base.
        SetIndexBase(index_base_);
    }

    // Fills the current elements; storage beyond num_elements_ up to the capacity keeps its
    // contents.
    void WriteValue(T v) {
        QV_CHECK_TEXT("WriteValue", data_ != nullptr, "data_ != __null");
        for (int32_t k = 0; k < num_elements_; ++k) {
            data_[k] = v;
        }
    }

    // Indices count from index_base_. elementOffset or linearOffset turns them into a packed
    // offset, and checkedOffset ends the process if that lies outside the current elements.
    T &operator()(int32_t i, int32_t j) { return data_[checkedOffset(elementOffset(i, j))]; }
    T operator()(int32_t i, int32_t j) const { return data_[checkedOffset(elementOffset(i, j))]; }
    T &operator()(int32_t idx) { return data_[checkedOffset(linearOffset(idx))]; }
    T operator()(int32_t idx) const { return data_[checkedOffset(linearOffset(idx))]; }

    // Selections by index sets (defined in qvsubmatrix.h and qvsubvector.h). A writable matrix
    // gives a view that writes back; a read-only one gives a copy.
    template <unsigned a, unsigned b, unsigned c, unsigned d>
    QVSubMatrix<a, b, c, d, T> operator()(const QVMatrix<a, b, int> &I, const QVMatrix<c, d, int> &J);
    template <unsigned a, unsigned b, unsigned c, unsigned d>
    QVMatrix<a * b, c * d, T> operator()(const QVMatrix<a, b, int> &I, const QVMatrix<c, d, int> &J) const;
    // cols is the column capacity of the selection, not its column count; a parent with more than
    // 3 columns needs it named explicitly. The string must be ":".
    template <unsigned a, unsigned b, unsigned cols = 3>
    QVSubMatrix<a, b, cols, 1, T> operator()(const QVMatrix<a, b, int> &I, const char *c);
    template <unsigned cols = 3> QVSubMatrix<1, 1, cols, 1, T> operator()(int32_t r, const char *c);
    template <unsigned c, unsigned d> QVSubMatrix<1, 1, c, d, T> operator()(int32_t r, const QVMatrix<c, d, int> &J);
    // Has no writable counterpart, so a non-const matrix also gets a copy here, and assigning to
    // the result leaves the matrix unchanged.
    template <unsigned a, unsigned b> QVMatrix<a * b, 1, T> operator()(const QVMatrix<a, b, int> &I, int32_t j) const;
    // Takes linear indices, numbered in this matrix's index base and following its storage order.
    template <unsigned a, unsigned b> QVSubVector<a, b, T> operator()(const QVMatrix<a, b, int> &K);

    // Takes over A's shape, storage order and index base along with its elements, but keeps its
    // own capacity. The checks compare that capacity with A's current shape, so a large matrix
    // holding 3 x 3 elements fits into a 3 x 3 one.
    QVMatrixBase &operator=(const QVMatrixBase &A) {
        // copyElements uses memcpy, which must not be given overlapping ranges.
        if (this == &A) {
            return *this;
        }
        QV_CHECK("operator=", this->max_num_rows_ >= A.num_rows_);
        QV_CHECK("operator=", this->max_num_cols_ >= A.num_cols_);
        num_rows_ = A.num_rows_;
        num_cols_ = A.num_cols_;
        num_elements_ = A.num_elements_;
        storage_order_ = A.storage_order_;
        // Runs after shape and order are set, because lead_dim_ and the offset functions are
        // derived from them.
        SetIndexBase(A.index_base_);
        copyElements(A);
        return *this;
    }

    // Reads the first slot directly, so the result does not depend on the index base.
    explicit operator double() const {
        QV_CHECK("operator double", num_elements_ == 1);
        return static_cast<double>(data_[0]);
    }

    // Rearranges the packed elements into the other storage order by following the cycles of
    // the transposition permutation; scratch holds one visited flag per element.
    void TransposeDataFootprint(unsigned char *scratch) {
        // A single row or column is packed identically in both orders.
        if (num_rows_ < 2 || num_cols_ < 2) {
            return;
        }
        QV_CHECK("TransposeDataFootprint", scratch != nullptr);
        // Gives the dimension that is not the current leading one: for a column-major 2 x 3
        // matrix, 2 + 3 - 2 = 3. Hence lead_dim_ must still describe the old order on entry.
        // Neither it nor storage_order_ is changed here; that is left to the caller.
        const int32_t lead_dim = static_cast<int32_t>(num_rows_ + num_cols_) - lead_dim_;
        QV_CHECK("TransposeDataFootprint", lead_dim > 0);
        std::memset(scratch, 0, static_cast<size_t>(num_elements_));
        // The first and last elements stay in place, and the positions between them move modulo
        // this number.
        const int64_t n = num_elements_ - 1;
        if (n <= 1) {
            return;
        }
        // In a column-major 2 x 3 matrix, n is 5 and the other dimension 3, so position 1 moves to
        // 3, 3 to 4, 4 to 2 and 2 back to 1. The flags stop a finished cycle from being rotated
        // again from a later start.
        for (int64_t k = 1; k < n; ++k) {
            if (scratch[k]) {
                continue;
            }
            int64_t pos = k;
            T carried = data_[k];
            for (;;) {
                // The 64-bit product cannot overflow, since both factors fit in 32 bits.
                const int64_t dest = (pos * lead_dim) % n;
                const T held = data_[dest];
                data_[dest] = carried;
                carried = held;
                scratch[pos] = 1;
                pos = dest;
                if (scratch[dest]) {
                    break;
                }
            }
        }
    }

    uint32_t num_rows_;
    uint32_t num_cols_;
    // Kept equal to num_rows_ * num_cols_; the bound for offsets, loops and copies.
    int32_t num_elements_;
    // Row count when column-major, column count when row-major.
    int32_t lead_dim_;
    // Capacity set at construction; resizing, assignment and loading are checked against it.
    uint32_t max_num_rows_;
    uint32_t max_num_cols_;
    int32_t index_base_;
    // Set together with element_index_ by SetIndexBase, to match storage_order_ and index_base_.
    LinearIndexFunction linear_index_;
    ElementIndexFunction element_index_;
    StorageOrder storage_order_;
    // Not freed here, and null until a derived class points it at storage.
    T *data_;

protected:
    QVMatrixBase(uint32_t max_rows, uint32_t max_cols, uint32_t rows, uint32_t cols)
        : num_rows_(rows), num_cols_(cols), num_elements_(static_cast<int32_t>(rows * cols)),
          lead_dim_(static_cast<int32_t>(rows)), max_num_rows_(max_rows), max_num_cols_(max_cols), index_base_(0),
          linear_index_(&LinearIndexBase0), element_index_(&ColumnMajorIndexBase0),
          storage_order_(StorageOrder::ColumnMajor), data_(nullptr) {}
    // A memberwise copy would carry over data_ and make two matrices share one set of elements.
    QVMatrixBase(const QVMatrixBase &) = delete;

    // Copies the packed elements unchanged, so shape and storage order must already equal A's. An
    // empty matrix skips memcpy, whose pointers must be valid even for zero bytes.
    void copyElements(const QVMatrixBase &A) {
        if (num_elements_ > 0) {
            std::memcpy(data_, A.data_, static_cast<size_t>(num_elements_) * sizeof(T));
        }
    }

private:
    // The common offset functions are called directly: a well-predicted compare instead of an
    // indirect call on the filter's hot paths. Others go through the pointer.
    int32_t elementOffset(int32_t i, int32_t j) const {
        if (element_index_ == &ColumnMajorIndexBase0) [[likely]] {
            return ColumnMajorIndexBase0(i, j, lead_dim_);
        }
        return element_index_(i, j, lead_dim_);
    }
    int32_t linearOffset(int32_t idx) const {
        if (linear_index_ == &LinearIndexBase0) [[likely]] {
            return idx;
        }
        return linear_index_(idx);
    }
    // Tests the combined offset, not row and column one by one. An empty matrix rejects any
    // offset.
    int32_t checkedOffset(int32_t idx) const {
        QV_CHECK_TEXT("operator()", data_ != nullptr, "data_ != __null");
        QV_CHECK("operator()", idx >= 0);
        QV_CHECK("operator()", idx < num_elements_);
        return idx;
    }
};

namespace detail {
// The archive call stands before && so that it still runs after an earlier failure; swapping the
// operands would skip the later writes.
inline bool writeAll(QVArchive &archive, const void *bytes, size_t count, bool ok) {
    return archive.WriteBytes(bytes, count) && ok;
}
inline bool readInto(QVArchive &archive, void *bytes, size_t count, bool ok) {
    return archive.ReadBytes(bytes, count) && ok;
}
} // namespace detail

// Writes six 4-byte fields (rows, columns, count, index base, storage order, element size), then
// the packed elements, in the host's byte order. A 3 x 3 double matrix takes 24 + 72 = 96 bytes.
// The capacity is not stored, so a matrix of another capacity can load the data if it fits.
template <class T> bool QVMatrixBase<T>::Serialize(QVArchive &archive) const {
    const int32_t order = static_cast<int32_t>(storage_order_);
    const int32_t element_size = static_cast<int32_t>(sizeof(T));
    bool ok = true;
    ok = detail::writeAll(archive, &num_rows_, 4, ok);
    ok = detail::writeAll(archive, &num_cols_, 4, ok);
    ok = detail::writeAll(archive, &num_elements_, 4, ok);
    ok = detail::writeAll(archive, &index_base_, 4, ok);
    ok = detail::writeAll(archive, &order, 4, ok);
    ok = detail::writeAll(archive, &element_size, 4, ok);
    for (int32_t k = 0; k < num_elements_; ++k) {
        ok = detail::writeAll(archive, &data_[k], sizeof(T), ok);
    }
    return ok;
}

// Reads the fields in the order Serialize writes them. Up to the check of base and order, a
// failure leaves the matrix as it was; a later one returns false with the new shape already in
// place.
template <class T> bool QVMatrixBase<T>::Deserialize(QVArchive &archive) {
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t count = 0;
    bool ok = true;
    ok = detail::readInto(archive, &rows, 4, ok);
    ok = detail::readInto(archive, &cols, 4, ok);
    ok = detail::readInto(archive, &count, 4, ok);
    if (!ok) {
        return false;
    }
    // The product is formed in 64 bits, as 65536 x 65536 would wrap to 0 in 32 bits and match a
    // count of 0.
    if (static_cast<uint64_t>(rows) * cols != count || rows > max_num_rows_ || cols > max_num_cols_) {
        return false;
    }
    int32_t base = 0;
    int32_t order = 0;
    ok = detail::readInto(archive, &base, 4, ok);
    ok = detail::readInto(archive, &order, 4, ok);
    if (!ok) {
        return false;
    }
    // Serialize never writes other values; taking one would leave the offset functions stale.
    if ((base != 0 && base != 1) || (order != 0 && order != 1)) {
        return false;
    }
    num_rows_ = rows;
    num_cols_ = cols;
    num_elements_ = static_cast<int32_t>(count);
    storage_order_ = static_cast<StorageOrder>(order);
    SetIndexBase(base);
    int32_t element_size = 0;
    // Tells an int archive (4 bytes per element) from a double one (8) before elements are read.
    if (!archive.ReadBytes(&element_size, 4) || element_size != static_cast<int32_t>(sizeof(T))) {
        return false;
    }
    for (uint32_t k = 0; k < count; ++k) {
        ok = detail::readInto(archive, &data_[k], sizeof(T), ok);
    }
    return ok;
}

} // namespace qvmatrix

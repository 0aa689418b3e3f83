// A snapshot of a parent's elements selected by row and column index sets, which writes back
// into the parent when a matrix is assigned to it. It is not a live alias.
#pragma once

#include <string.h>

#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {

// A matrix in its own right, with room for a * b rows and c * d columns. The index sets are used
// as flat lists whatever their shape, so a 2 x 2 row set selects four rows.
template <unsigned a, unsigned b, unsigned c, unsigned d, class T = double>
class QVSubMatrix : public QVMatrix<a * b, c * d, T> {
public:
    // Reads the selected elements at once; later changes to P do not show here. Index values count
    // in P's index base, and P's checked access ends the process on one whose offset is out of
    // range.
    QVSubMatrix(QVMatrixBase<T> &P, const QVMatrix<a, b, int> &I, const QVMatrix<c, d, int> &J) : parent_(&P) {
        row_indices_ = I;
        col_indices_ = J;
        // Changes how the sets themselves are addressed, not the index values they hold.
        row_indices_.SetIndexBase(0);
        col_indices_.SetIndexBase(0);
        this->num_rows_ = static_cast<uint32_t>(row_indices_.num_elements_);
        this->num_cols_ = static_cast<uint32_t>(col_indices_.num_elements_);
        this->num_elements_ = row_indices_.num_elements_ * col_indices_.num_elements_;
        // The order has to be set before SetIndexBase derives the leading dimension from it.
        this->storage_order_ = P.storage_order_;
        this->SetIndexBase(P.index_base_);
        const int32_t rows = row_indices_.num_elements_;
        const int32_t cols = col_indices_.num_elements_;
        // Fills the packed storage in the order just adopted from P. With column-major storage,
        // rows {0, 2} and columns {1}, data_ receives P(0, 1) and then P(2, 1).
        if (P.storage_order_ == StorageOrder::RowMajor) {
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t s = 0; s < cols; ++s) {
                    this->data_[r * cols + s] = P(row_indices_.data_[r], col_indices_.data_[s]);
                }
            }
        } else {
            for (int32_t s = 0; s < cols; ++s) {
                for (int32_t r = 0; r < rows; ++r) {
                    this->data_[s * rows + r] = P(row_indices_.data_[r], col_indices_.data_[s]);
                }
            }
        }
    }

    // The copy keeps the same parent_, so assigning to it writes into the same matrix.
    QVSubMatrix(const QVSubMatrix &) = default;
    ~QVSubMatrix() override = default;

    // Writes A into the parent's selected elements and into this copy; with repeated indices
    // the last write in A's storage order wins.
    QVSubMatrix &operator=(const QVMatrixBase<T> &A) {
        // Both dimensions must agree; an equal element count is not enough.
        QV_CHECK("operator=", this->num_rows_ == A.num_rows_);
        QV_CHECK("operator=", this->num_cols_ == A.num_cols_);
        const int32_t rows = static_cast<int32_t>(A.num_rows_);
        const int32_t cols = static_cast<int32_t>(A.num_cols_);
        const int32_t base = this->index_base_;
        // Follows A's order, not this one's, because A is read by packed offset.
        if (A.storage_order_ == StorageOrder::RowMajor) {
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t s = 0; s < cols; ++s) {
                    writeBack(r, s, base, A.data_[r * cols + s]);
                }
            }
        } else {
            for (int32_t s = 0; s < cols; ++s) {
                for (int32_t r = 0; r < rows; ++r) {
                    writeBack(r, s, base, A.data_[s * rows + r]);
                }
            }
        }
        return *this;
    }
    // Without this overload, assigning one selection to another would use the implicit copy
    // assignment, which copies members, parent_ included, and writes nothing to the parent. As the
    // right side is a snapshot, M({0, 1}, ":") = M({1, 0}, ":") swaps the two rows.
    QVSubMatrix &operator=(const QVSubMatrix &A) { return operator=(static_cast<const QVMatrixBase<T> &>(A)); }

    // Not owned; the parent must outlive this object.
    QVMatrixBase<T> *parent_;
    QVMatrix<a, b, int> row_indices_;
    QVMatrix<c, d, int> col_indices_;

private:
    // r and s count from zero within the index sets. The parent is addressed by the stored index
    // values, this copy by its own base. With row set {0, 0}, the parent's row 0 ends up with A's
    // second row, while this copy holds both.
    void writeBack(int32_t r, int32_t s, int32_t base, T value) {
        (*parent_)(row_indices_.data_[r], col_indices_.data_[s]) = value;
        (*this)(base + r, base + s) = value;
    }
};

namespace detail {
// The index set that ":" stands for: every column of P in P's index base.
template <unsigned cols, class T> QVMatrix<cols, 1, int> AllColumns(const QVMatrixBase<T> &P, const char *c) {
    // No other text is accepted; ranges such as "1:2" end the process.
    QV_CHECK("operator()", strcmp(c, ":") == 0);
    QVMatrix<cols, 1, int> J(P.num_cols_, 1u);
    J.SetIndexBase(0);
    for (uint32_t k = 0; k < P.num_cols_; ++k) {
        // For three columns and index base 1 this gives {1, 2, 3}. cols must be at least the
        // parent's column count.
        J.data_[k] = P.index_base_ + static_cast<int32_t>(k);
    }
    return J;
}

// r passes through unchanged and so stays in the parent's index base.
inline QVMatrix<1, 1, int> SingleIndex(int32_t r) {
    QVMatrix<1, 1, int> I;
    I.data_[0] = r;
    return I;
}
} // namespace detail

template <class T>
template <unsigned a, unsigned b, unsigned c, unsigned d>
QVSubMatrix<a, b, c, d, T> QVMatrixBase<T>::operator()(const QVMatrix<a, b, int> &I, const QVMatrix<c, d, int> &J) {
    return QVSubMatrix<a, b, c, d, T>(*this, I, J);
}

template <class T>
template <unsigned a, unsigned b, unsigned c, unsigned d>
QVMatrix<a * b, c * d, T> QVMatrixBase<T>::operator()(const QVMatrix<a, b, int> &I,
                                                      const QVMatrix<c, d, int> &J) const {
    QVMatrix<a * b, c * d, T> result(I.num_elements_, J.num_elements_);
    // Set directly, as there are no elements to rearrange yet; SetIndexBase then derives the
    // matching offsets.
    result.storage_order_ = storage_order_;
    result.SetIndexBase(index_base_);
    const int32_t rows = I.num_elements_;
    const int32_t cols = J.num_elements_;
    if (storage_order_ == StorageOrder::RowMajor) {
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t s = 0; s < cols; ++s) {
                result.data_[r * cols + s] = (*this)(I(I.index_base_ + r), J(J.index_base_ + s));
            }
        }
    } else {
        for (int32_t s = 0; s < cols; ++s) {
            for (int32_t r = 0; r < rows; ++r) {
                result.data_[s * rows + r] = (*this)(I(I.index_base_ + r), J(J.index_base_ + s));
            }
        }
    }
    return result;
}

template <class T>
template <unsigned a, unsigned b, unsigned cols>
QVSubMatrix<a, b, cols, 1, T> QVMatrixBase<T>::operator()(const QVMatrix<a, b, int> &I, const char *c) {
    // The temporary index set may end with this statement, because the selection stores its own
    // copy.
    return QVSubMatrix<a, b, cols, 1, T>(*this, I, detail::AllColumns<cols>(*this, c));
}

template <class T>
template <unsigned cols>
QVSubMatrix<1, 1, cols, 1, T> QVMatrixBase<T>::operator()(int32_t r, const char *c) {
    return QVSubMatrix<1, 1, cols, 1, T>(*this, detail::SingleIndex(r), detail::AllColumns<cols>(*this, c));
}

template <class T>
template <unsigned c, unsigned d>
QVSubMatrix<1, 1, c, d, T> QVMatrixBase<T>::operator()(int32_t r, const QVMatrix<c, d, int> &J) {
    return QVSubMatrix<1, 1, c, d, T>(*this, detail::SingleIndex(r), J);
}

template <class T>
template <unsigned a, unsigned b>
QVMatrix<a * b, 1, T> QVMatrixBase<T>::operator()(const QVMatrix<a, b, int> &I, int32_t j) const {
    QVMatrix<a * b, 1, T> result(I.num_elements_, 1);
    result.storage_order_ = storage_order_;
    result.SetIndexBase(index_base_);
    for (int32_t k = 0; k < I.num_elements_; ++k) {
        // A single column is packed alike in both storage orders, so k is the offset in either
        // case.
        result.data_[k] = (*this)(I(I.index_base_ + k), j);
    }
    return result;
}

} // namespace qvmatrix

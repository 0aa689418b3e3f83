// Fixed-capacity dense matrices with inline storage, and the arithmetic and factorisations on
// double matrices. Every output is caller-supplied, resized with FastResize and takes the
// storage order and index base of the first matrix input.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "qvmatrix/qvmatrixbase.h"

namespace qvmatrix {

template <unsigned Rmax, unsigned Cmax, class T = double> class QVMatrix : public QVMatrixBase<T> {
    using Base = QVMatrixBase<T>;

public:
    QVMatrix() : Base(Rmax, Cmax, Rmax, Cmax) { this->data_ = storage_; }

    template <class R, class C, class = std::enable_if_t<std::is_integral_v<R> && std::is_integral_v<C>>>
    QVMatrix(R nr, C nc) : Base(Rmax, Cmax, 0, 0) {
        this->data_ = storage_;
        if constexpr (std::is_signed_v<R>) {
            QV_CHECK("QVMatrix", nr >= 0);
        }
        if constexpr (std::is_signed_v<C>) {
            QV_CHECK("QVMatrix", nc >= 0);
        }
        this->num_rows_ = static_cast<uint32_t>(nr);
        this->num_cols_ = static_cast<uint32_t>(nc);
        QV_CHECK("QVMatrix", this->num_rows_ <= this->max_num_rows_);
        QV_CHECK("QVMatrix", this->num_cols_ <= this->max_num_cols_);
        this->num_elements_ = static_cast<int32_t>(this->num_rows_ * this->num_cols_);
        this->SetIndexBase(0);
    }

    QVMatrix(const QVMatrix &A) : Base(Rmax, Cmax, 0, 0) {
        this->data_ = storage_;
        QV_CHECK("QVMatrix", this != &(A));
        this->num_rows_ = A.num_rows_;
        this->num_cols_ = A.num_cols_;
        this->num_elements_ = A.num_elements_;
        this->storage_order_ = A.storage_order_;
        this->SetIndexBase(A.index_base_);
        ResetDataPointer();
        QV_CHECK("QVMatrix", this->max_num_rows_ >= A.num_rows_);
        QV_CHECK("QVMatrix", this->max_num_cols_ >= A.num_cols_);
        this->copyElements(A);
    }

    ~QVMatrix() override = default;

    using Base::operator=;
    QVMatrix &operator=(const QVMatrix &A) {
        Base::operator=(A);
        return *this;
    }

    void ResetDataPointer() override { this->data_ = storage_; }

    void SetStorageOrder(StorageOrder order) override {
        if (order == this->storage_order_) {
            return;
        }
        // A capacity of one row or one column only ever holds vectors, whose footprint is the
        // same in both orders.
        if constexpr (Rmax >= 2 && Cmax >= 2) {
            unsigned char scratch[kCapacity];
            this->TransposeDataFootprint(scratch);
        }
        this->storage_order_ = order;
        this->SetIndexBase(this->index_base_);
    }

private:
    static constexpr unsigned kCapacity = Rmax * Cmax > 0 ? Rmax *Cmax : 1;
    T storage_[kCapacity];
};

// Gives out the storage order (the field only, no data moves) and the index base of in.
template <class T> inline void AdoptLayout(QVMatrixBase<T> &out, const QVMatrixBase<T> &in) {
    out.storage_order_ = in.storage_order_;
    out.SetIndexBase(in.index_base_);
}

// C = A·B: fused multiply-add loops up to dimension 5, BLAS above.
void Multiply(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C);

inline void Multiply(double s, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    QV_CHECK("Multiply", &(B) != &(C));
    C.FastResize(static_cast<int32_t>(B.num_rows_), static_cast<int32_t>(B.num_cols_));
    AdoptLayout(C, B);
    for (int32_t k = 0; k < B.num_elements_; ++k) {
        C.data_[k] = B.data_[k] * s;
    }
}

inline void Multiply(const QVMatrixBase<double> &A, double s, QVMatrixBase<double> &C) {
    QV_CHECK("Multiply", &(A) != &(C));
    C.FastResize(static_cast<int32_t>(A.num_rows_), static_cast<int32_t>(A.num_cols_));
    AdoptLayout(C, A);
    for (int32_t k = 0; k < A.num_elements_; ++k) {
        C.data_[k] = A.data_[k] * s;
    }
}

namespace detail {
template <int Sign>
inline void AddOrSubtract(const char *op, const QVMatrixBase<double> &A, const QVMatrixBase<double> &B,
                          QVMatrixBase<double> &C) {
    QV_CHECK(op, A.num_rows_ == B.num_rows_);
    QV_CHECK(op, A.num_cols_ == B.num_cols_);
    QV_CHECK(op, &(A) != &(C));
    QV_CHECK(op, &(B) != &(C));
    C.FastResize(static_cast<int32_t>(A.num_rows_), static_cast<int32_t>(A.num_cols_));
    AdoptLayout(C, A);
    if (A.storage_order_ == B.storage_order_) {
        for (int32_t k = 0; k < A.num_elements_; ++k) {
            C.data_[k] = Sign > 0 ? A.data_[k] + B.data_[k] : A.data_[k] - B.data_[k];
        }
        return;
    }
    const int32_t d = A.index_base_ == B.index_base_ ? 0 : (B.index_base_ == 1 ? 1 : -1);
    const int32_t base = A.index_base_;
    const int32_t rows = static_cast<int32_t>(A.num_rows_);
    const int32_t cols = static_cast<int32_t>(A.num_cols_);
    for (int32_t i = base; i < base + rows; ++i) {
        for (int32_t j = base; j < base + cols; ++j) {
            C(i, j) = Sign > 0 ? A(i, j) + B(i + d, j + d) : A(i, j) - B(i + d, j + d);
        }
    }
}
} // namespace detail

inline void Add(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    detail::AddOrSubtract<1>("Add", A, B, C);
}

inline void Subtract(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    detail::AddOrSubtract<-1>("Subtract", A, B, C);
}

// B = -A by flipping the sign bit: -0.0 from 0.0, NaN payloads kept.
inline void Negate(const QVMatrixBase<double> &A, QVMatrixBase<double> &B) {
    QV_CHECK("Negate", &A != &B);
    QV_CHECK("Negate", B.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Negate", B.max_num_cols_ >= A.num_cols_);
    B.FastResize(static_cast<int32_t>(A.num_rows_), static_cast<int32_t>(A.num_cols_));
    AdoptLayout(B, A);
    for (int32_t k = 0; k < A.num_elements_; ++k) {
        B.data_[k] = std::bit_cast<double>(std::bit_cast<uint64_t>(A.data_[k]) ^ (uint64_t{1} << 63));
    }
}

inline QVMatrix<3, 3> operator-(const QVMatrix<3, 3> &A) {
    QVMatrix<3, 3> B;
    Negate(A, B);
    return B;
}

inline void Transpose(const QVMatrixBase<double> &A, QVMatrixBase<double> &B) {
    QV_CHECK("Transpose", &(A) != &(B));
    B.FastResize(static_cast<int32_t>(A.num_cols_), static_cast<int32_t>(A.num_rows_));
    AdoptLayout(B, A);
    const int32_t base = A.index_base_;
    for (int32_t i = base; i < base + static_cast<int32_t>(B.num_rows_); ++i) {
        for (int32_t j = base; j < base + static_cast<int32_t>(B.num_cols_); ++j) {
            B(i, j) = A(j, i);
        }
    }
}

inline double Dot(const QVMatrixBase<double> &a, const QVMatrixBase<double> &b) {
    QV_CHECK("Dot", a.num_rows_ == 1 || a.num_cols_ == 1);
    QV_CHECK("Dot", b.num_rows_ == 1 || b.num_cols_ == 1);
    QV_CHECK("Dot", a.num_elements_ == b.num_elements_);
    double sum = 0.0;
    for (int32_t k = 0; k < a.num_elements_; ++k) {
        const double product = a.data_[k] * b.data_[k];
        sum = sum + product;
    }
    return sum;
}

// A norm of A selected by text: "2", "1", "inf", "-inf" or a number p >= 1 for vectors; "2",
// "1", "inf" and "fro" for matrices. Acopy, Work and S are the caller's scratch.
double Norm(const QVMatrixBase<double> &A, QVMatrixBase<double> &Acopy, QVMatrixBase<double> &Work,
            QVMatrixBase<double> &S, const char *type);

// Factorisations through LAPACK. A is never modified.
double Det(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work);
void Inv(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work, QVMatrixBase<double> &B);
// Also returns the estimate of A's condition number in the 1-norm.
double Inv(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<int> &Iwork, QVMatrixBase<double> &Work,
           QVMatrixBase<double> &B);
void SingularValues(const QVMatrixBase<double> &A, QVMatrixBase<double> &Acopy, QVMatrixBase<double> &Work,
                    QVMatrixBase<double> &S);
// B = upper Cholesky factor U with A = Uᵀ·U; ok tells whether A was positive definite.
void Chol(const QVMatrixBase<double> &A, QVMatrixBase<double> &B, bool &ok);
void Qr(const QVMatrixBase<double> &A, QVMatrixBase<double> &Tau, QVMatrixBase<double> &Work, QVMatrixBase<double> &R);
void Qr(const QVMatrixBase<double> &A, QVMatrixBase<double> &Tau, QVMatrixBase<double> &Work, QVMatrixBase<double> &Q,
        QVMatrixBase<double> &R);

} // namespace qvmatrix

#include "qvmatrix/qvsubmatrix.h"
#include "qvmatrix/qvsubvector.h"

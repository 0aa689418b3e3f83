// Fixed-capacity dense matrices with inline storage, and the arithmetic and factorisations on
// double matrices. Every output is caller-supplied, resized with FastResize and takes the
// storage order and index base of the first matrix input.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "qvmatrix/qvmatrixbase.h"

// The fma instruction is part of the target: the common small products then run inline.
#if defined(__FMA__) || defined(__FP_FAST_FMA) || defined(__ARM_FEATURE_FMA)
#define QVMATRIX_INLINE_FMA 1
#else
#define QVMATRIX_INLINE_FMA 0
#endif
#if defined(__x86_64__) && defined(__FMA__)
#include <immintrin.h>
#endif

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

namespace detail {

// The product after its checks: C's layout, then the loops up to dimension 5 (kernels chosen at
// run time by shape, orders and whether the processor has fma) or BLAS above.
void MultiplyOutOfLine(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C);

#if QVMATRIX_INLINE_FMA
struct IndexFunctions {
    LinearIndexFunction linear;
    ElementIndexFunction element;
};
// By order (column-major, row-major) and base (0, 1), as SetIndexBase chooses them.
inline constexpr IndexFunctions kIndexFunctions[4] = {{&LinearIndexBase0, &ColumnMajorIndexBase0},
                                                      {&LinearIndexBase1, &ColumnMajorIndexBase1},
                                                      {&LinearIndexBase0, &RowMajorIndexBase0},
                                                      {&LinearIndexBase1, &RowMajorIndexBase1}};

// FastResize (in_nr, in_nc) then AdoptLayout from A, in one step. With A's order valid and its
// base 0 or 1, the second step overwrites everything the first derived from C's old order and
// base. Fixed shapes let adjacent fields go out in one store.
// A layout known at compile time (kAnyLayout: read from A) lets its fields go out as constants.
inline constexpr int kAnyLayout = -1;
template <int32_t in_nr, int32_t in_nc, int Layout = kAnyLayout>
[[gnu::always_inline]] inline void resizeAdopting(QVMatrixBase<double> &C, const QVMatrixBase<double> &A,
                                                  uint32_t layout) {
    const int32_t max_nr = static_cast<int32_t>(C.max_num_rows_);
    const int32_t max_nc = static_cast<int32_t>(C.max_num_cols_);
    QV_CHECK("FastResize", in_nr >= 0);
    QV_CHECK("FastResize", in_nr <= max_nr);
    QV_CHECK("FastResize", in_nc >= 0);
    QV_CHECK("FastResize", in_nc <= max_nc);
    C.num_rows_ = static_cast<uint32_t>(in_nr);
    C.num_cols_ = static_cast<uint32_t>(in_nc);
    C.num_elements_ = in_nr * in_nc;
    if constexpr (Layout == kAnyLayout) {
        C.lead_dim_ = A.storage_order_ == StorageOrder::RowMajor ? in_nc : in_nr;
        C.index_base_ = A.index_base_;
        C.linear_index_ = kIndexFunctions[layout].linear;
        C.element_index_ = kIndexFunctions[layout].element;
        C.storage_order_ = A.storage_order_;
    } else {
        constexpr bool rowMajor = Layout >= 2;
        C.lead_dim_ = rowMajor ? in_nc : in_nr;
        C.index_base_ = Layout % 2;
        C.linear_index_ = kIndexFunctions[Layout].linear;
        C.element_index_ = kIndexFunctions[Layout].element;
        C.storage_order_ = rowMajor ? StorageOrder::RowMajor : StorageOrder::ColumnMajor;
    }
}

// Column-major X (M x K) times Y (K x N) into column-major Z, each element one fma chain from
// +0.0 with k ascending. A row-major product runs as its transpose, X being B's storage and Y
// A's; the two factors of an fma commute exactly.
template <int M, int K, int N>
[[gnu::always_inline]] inline void fmaChains(const double *__restrict x, const double *__restrict y,
                                             double *__restrict z) {
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < M; ++i) {
            double acc = 0.0;
            for (int k = 0; k < K; ++k) {
                acc = __builtin_fma(x[i + M * k], y[k + K * j], acc);
            }
            z[i + M * j] = acc;
        }
    }
}

// Column-major 3 x 3 X times 3 x N Y: rows 0 and 1 of a column of Z as one pair of fma chains,
// row 2 as a third, each from +0.0 with k ascending.
template <int N>
[[gnu::always_inline]] inline void fmaChains3(const double *__restrict x, const double *__restrict y,
                                              double *__restrict z) {
#if defined(__x86_64__) && defined(__FMA__)
    const __m128d zero = _mm_setzero_pd();
    const __m128d x0 = _mm_loadu_pd(x);
    const __m128d x1 = _mm_loadu_pd(x + 3);
    const __m128d x2 = _mm_loadu_pd(x + 6);
    for (int j = 0; j < N; ++j) {
        const __m128d y0 = _mm_loaddup_pd(y + 3 * j);
        const __m128d y1 = _mm_loaddup_pd(y + 3 * j + 1);
        const __m128d y2 = _mm_loaddup_pd(y + 3 * j + 2);
        _mm_storeu_pd(z + 3 * j, _mm_fmadd_pd(x2, y2, _mm_fmadd_pd(x1, y1, _mm_fmadd_pd(x0, y0, zero))));
        const __m128d row2 = _mm_fmadd_sd(_mm_load_sd(x + 2), y0, zero);
        _mm_store_sd(z + 3 * j + 2, _mm_fmadd_sd(_mm_load_sd(x + 8), y2, _mm_fmadd_sd(_mm_load_sd(x + 5), y1, row2)));
    }
#else
    fmaChains<3, 3, N>(x, y, z);
#endif
}

// Column-major 3 x 3 X times a 3-vector y: the three rows as one 4-wide fma chain from +0.0 with k
// ascending, the same chain per element as above. Each load stays inside X's nine entries; the
// fourth lane is never stored.
[[gnu::always_inline]] inline void fmaChains3x1(const double *__restrict x, const double *__restrict y,
                                                double *__restrict z) {
#if defined(__x86_64__) && defined(__FMA__) && defined(__AVX2__)
    const __m256d column0 = _mm256_loadu_pd(x);
    const __m256d column1 = _mm256_loadu_pd(x + 3);
    const __m256d column2 = _mm256_permute4x64_pd(_mm256_loadu_pd(x + 5), 0xF9); // x6 x7 x8 x8
    __m256d acc = _mm256_fmadd_pd(column0, _mm256_broadcast_sd(y), _mm256_setzero_pd());
    acc = _mm256_fmadd_pd(column1, _mm256_broadcast_sd(y + 1), acc);
    acc = _mm256_fmadd_pd(column2, _mm256_broadcast_sd(y + 2), acc);
    _mm_storeu_pd(z, _mm256_castpd256_pd128(acc));
    _mm_store_sd(z + 2, _mm256_extractf128_pd(acc, 1));
#else
    fmaChains3<1>(x, y, z);
#endif
}

// 3 x 3 times 3 x N with both operands stored in A's order.
template <int N, int Layout = kAnyLayout>
[[gnu::always_inline]] inline void inlineProduct3(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B,
                                                  QVMatrixBase<double> &C, uint32_t layout) {
    resizeAdopting<3, N, Layout>(C, A, layout);
    const bool rowMajor = Layout == kAnyLayout ? A.storage_order_ == StorageOrder::RowMajor : Layout >= 2;
    if constexpr (N == 3) {
        fmaChains3<3>(rowMajor ? B.data_ : A.data_, rowMajor ? A.data_ : B.data_, C.data_);
    } else if (rowMajor) {
        fmaChains<1, 3, 3>(B.data_, A.data_, C.data_);
    } else {
        fmaChains3x1(A.data_, B.data_, C.data_);
    }
}

// The filter's 3 x 3 times 3 x 3 and 3 x 3 times 3 x 1 products when both operands are stored
// alike (a vector is stored alike in both orders); false leaves everything to the general path.
inline bool inlineProduct(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    const uint32_t order = static_cast<uint32_t>(A.storage_order_);
    const uint32_t base = static_cast<uint32_t>(A.index_base_);
    if (A.num_rows_ != 3 || A.num_cols_ != 3 || (order | base) > 1u) {
        return false;
    }
    const uint32_t layout = order * 2 + base;
    if (B.num_cols_ == 1) {
        // The filter's own layout, column-major from 0, without reading it back from A.
        if (layout == 0) [[likely]] {
            inlineProduct3<1, 0>(A, B, C, layout);
        } else {
            inlineProduct3<1>(A, B, C, layout);
        }
        return true;
    }
    if (B.num_cols_ == 3 && B.storage_order_ == A.storage_order_) {
        inlineProduct3<3>(A, B, C, layout);
        return true;
    }
    return false;
}
#endif

} // namespace detail

// Translation units built with and without the fma instruction get different bodies, so they are
// different functions rather than one inline function defined two ways.
#if QVMATRIX_INLINE_FMA
inline namespace fma_inline {
#else
inline namespace fma_call {
#endif

// C = A·B: fused multiply-add loops up to dimension 5, BLAS above.
inline void Multiply(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    QV_CHECK("Multiply", A.num_cols_ == B.num_rows_);
    QV_CHECK("Multiply", &(A) != &(C));
    QV_CHECK("Multiply", &(B) != &(C));
#if QVMATRIX_INLINE_FMA
    if (detail::inlineProduct(A, B, C)) {
        return;
    }
#endif
    detail::MultiplyOutOfLine(A, B, C);
}

} // namespace fma_inline / fma_call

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

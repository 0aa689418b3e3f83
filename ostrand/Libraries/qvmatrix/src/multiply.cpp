#include <algorithm>

#include "blas_lapack.h"
#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {
namespace {

struct Product {
    const double *a;
    int32_t ars, acs;
    const double *b;
    int32_t brs, bcs;
    double *c;
    int32_t crs, ccs;
    int32_t m, k, n;
};

[[gnu::always_inline]] inline void productLoops(const Product &p) {
    for (int32_t j = 0; j < p.n; ++j) {
        for (int32_t i = 0; i < p.m; ++i) {
            double acc = 0.0;
            for (int32_t k = 0; k < p.k; ++k) {
                acc = __builtin_fma(p.a[i * p.ars + k * p.acs], p.b[k * p.brs + j * p.bcs], acc);
            }
            p.c[i * p.crs + j * p.ccs] = acc;
        }
    }
}

// Without the instruction the same chain runs through the C library's fma, correct but slow.
[[gnu::target("fma")]] void productLoopsFma(const Product &p) { productLoops(p); }
void productLoopsPortable(const Product &p) { productLoops(p); }

bool detectFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}
const bool kHaveFma = detectFma();

// (row stride, column stride) of packed storage.
inline void strides(const QVMatrixBase<double> &X, int32_t &rs, int32_t &cs) {
    if (X.storage_order_ == StorageOrder::RowMajor) {
        rs = static_cast<int32_t>(X.num_cols_);
        cs = 1;
    } else {
        rs = 1;
        cs = static_cast<int32_t>(X.num_rows_);
    }
}

} // namespace

void Multiply(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    QV_CHECK("Multiply", A.num_cols_ == B.num_rows_);
    QV_CHECK("Multiply", &(A) != &(C));
    QV_CHECK("Multiply", &(B) != &(C));
    const int32_t M = static_cast<int32_t>(A.num_rows_);
    const int32_t K = static_cast<int32_t>(A.num_cols_);
    const int32_t N = static_cast<int32_t>(B.num_cols_);
    C.FastResize(M, N);
    AdoptLayout(C, A);

    if (std::max({M, K, N}) > 5) {
        // BLAS refuses leading dimensions below 1 even when a dimension is empty.
        const auto ld = [](int32_t v) { return std::max(v, 1); };
        const bool bRowMajor = B.storage_order_ == StorageOrder::RowMajor;
        if (A.storage_order_ == StorageOrder::ColumnMajor) {
            cblas_dgemm(blas::kColMajor, blas::kNoTrans, bRowMajor ? blas::kTrans : blas::kNoTrans, M, N, K, 1.0,
                        A.data_, ld(M), B.data_, ld(bRowMajor ? N : K), 0.0, C.data_, ld(M));
        } else {
            // Row-major C is the column-major Cᵀ = Bᵀ·Aᵀ.
            cblas_dgemm(blas::kColMajor, bRowMajor ? blas::kNoTrans : blas::kTrans, blas::kNoTrans, N, M, K, 1.0,
                        B.data_, ld(bRowMajor ? N : K), A.data_, ld(K), 0.0, C.data_, ld(N));
        }
        return;
    }

    Product p{A.data_, 0, 0, B.data_, 0, 0, C.data_, 0, 0, M, K, N};
    strides(A, p.ars, p.acs);
    strides(B, p.brs, p.bcs);
    strides(C, p.crs, p.ccs);
    if (kHaveFma) {
        productLoopsFma(p);
    } else {
        productLoopsPortable(p);
    }
}

} // namespace qvmatrix

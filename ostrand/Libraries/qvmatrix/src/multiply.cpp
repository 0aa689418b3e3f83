#include <algorithm>
#include <array>
#include <utility>

#include "blas_lapack.h"
#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {
namespace {

struct Product {
    const double *a;
    const double *b;
    double *c;
    int32_t n;
};

constexpr int kLoopLimit = 5;
constexpr int kDims = kLoopLimit + 1;

// Each column of C as M independent fma chains of fixed length K, k ascending, so the chains
// overlap in the pipeline and each element is exactly fma(a_i,K-1, b_K-1,j, ... fma(a_i0, b_0j, +0.0)).
// The strides of A and C are constants of the orders; C has A's order.
// A fixed N > 0 unrolls the columns too, so the small shapes of the filter keep A in registers.
template <int M, int K, bool ARowMajor, bool BRowMajor, int FixedN = 0>
[[gnu::always_inline]] inline void productColumns(const Product &p) {
    const double *__restrict a = p.a;
    const double *__restrict b = p.b;
    double *__restrict c = p.c;
    const int32_t n = FixedN > 0 ? FixedN : p.n;
    constexpr int32_t ars = ARowMajor ? K : 1;
    constexpr int32_t acs = ARowMajor ? 1 : M;
    const int32_t brs = BRowMajor ? n : 1;
    const int32_t bcs = BRowMajor ? 1 : K;
    const int32_t crs = ARowMajor ? n : 1;
    constexpr int32_t ccs = ARowMajor ? 1 : M;
    for (int32_t j = 0; j < n; ++j) {
        double acc[M > 0 ? M : 1];
        for (int i = 0; i < M; ++i) {
            acc[i] = 0.0;
        }
        for (int k = 0; k < K; ++k) {
            const double bkj = b[k * brs + j * bcs];
            for (int i = 0; i < M; ++i) {
                acc[i] = __builtin_fma(a[i * ars + k * acs], bkj, acc[i]);
            }
        }
        for (int i = 0; i < M; ++i) {
            c[i * crs + j * ccs] = acc[i];
        }
    }
}

using Kernel = void (*)(const Product &);

constexpr int kernelIndex(int m, int k, bool aRowMajor, bool bRowMajor) {
    return (m * kDims + k) * 4 + (aRowMajor ? 2 : 0) + (bRowMajor ? 1 : 0);
}
constexpr int kKernels = kDims * kDims * 4;

// Shapes with every dimension from 1 to 3, fully unrolled.
constexpr int kSmall = 3;
constexpr int smallIndex(int m, int k, int n, bool aRowMajor, bool bRowMajor) {
    return (((m - 1) * kSmall + (k - 1)) * kSmall + (n - 1)) * 4 + (aRowMajor ? 2 : 0) + (bRowMajor ? 1 : 0);
}
constexpr int kSmallKernels = kSmall * kSmall * kSmall * 4;

template <bool Fma, int I> [[gnu::always_inline]] inline void generalKernel(const Product &p) {
    productColumns<I / (4 * kDims), (I / 4) % kDims, (I & 2) != 0, (I & 1) != 0>(p);
}
template <bool Fma, int I> [[gnu::always_inline]] inline void smallKernel(const Product &p) {
    constexpr int shape = I / 4;
    productColumns<shape / (kSmall * kSmall) + 1, (shape / kSmall) % kSmall + 1, (I & 2) != 0, (I & 1) != 0,
                   shape % kSmall + 1>(p);
}

template <int I> [[gnu::target("fma")]] void fmaGeneral(const Product &p) { generalKernel<true, I>(p); }
template <int I> [[gnu::target("fma")]] void fmaSmall(const Product &p) { smallKernel<true, I>(p); }
// Without the instruction the same chains run through the C library's fma: correct, slower.
template <int I> void portableGeneral(const Product &p) { generalKernel<false, I>(p); }
template <int I> void portableSmall(const Product &p) { smallKernel<false, I>(p); }

template <int... I> constexpr std::array<Kernel, sizeof...(I)> table(std::integer_sequence<int, I...>, bool fma) {
    if (fma) {
        return {&fmaGeneral<I>...};
    }
    return {&portableGeneral<I>...};
}
template <int... I> constexpr std::array<Kernel, sizeof...(I)> smallTable(std::integer_sequence<int, I...>, bool fma) {
    if (fma) {
        return {&fmaSmall<I>...};
    }
    return {&portableSmall<I>...};
}

constexpr auto kFmaKernels = table(std::make_integer_sequence<int, kKernels>(), true);
constexpr auto kPortableKernels = table(std::make_integer_sequence<int, kKernels>(), false);
constexpr auto kFmaSmallKernels = smallTable(std::make_integer_sequence<int, kSmallKernels>(), true);
constexpr auto kPortableSmallKernels = smallTable(std::make_integer_sequence<int, kSmallKernels>(), false);

bool detectFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
}
const bool kHaveFma = detectFma();

} // namespace

void detail::MultiplyOutOfLine(const QVMatrixBase<double> &A, const QVMatrixBase<double> &B, QVMatrixBase<double> &C) {
    const int32_t M = static_cast<int32_t>(A.num_rows_);
    const int32_t K = static_cast<int32_t>(A.num_cols_);
    const int32_t N = static_cast<int32_t>(B.num_cols_);
    C.FastResize(M, N);
    AdoptLayout(C, A);

    if (std::max({M, K, N}) > kLoopLimit) {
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

    const Product p{A.data_, B.data_, C.data_, N};
    const bool aRowMajor = A.storage_order_ == StorageOrder::RowMajor;
    const bool bRowMajor = B.storage_order_ == StorageOrder::RowMajor;
    if (M >= 1 && M <= kSmall && K >= 1 && K <= kSmall && N >= 1 && N <= kSmall) {
        const auto &small = kHaveFma ? kFmaSmallKernels : kPortableSmallKernels;
        small[static_cast<size_t>(smallIndex(M, K, N, aRowMajor, bRowMajor))](p);
        return;
    }
    const auto &general = kHaveFma ? kFmaKernels : kPortableKernels;
    general[static_cast<size_t>(kernelIndex(M, K, aRowMajor, bRowMajor))](p);
}

} // namespace qvmatrix

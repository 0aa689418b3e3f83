// The matrix operations of the filter at its sizes, each beside the same operation in Eigen's
// fixed-size code. Run with OPENBLAS_NUM_THREADS=1.
#include <benchmark/benchmark.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/QR>

#include "blas_context.h"
#include "qvmatrix/qvmatrix.h"

using qvmatrix::QVMatrix;

namespace {

// A well-conditioned symmetric positive definite matrix.
template <int N> Eigen::Matrix<double, N, N> spd() {
    // Starts from 1 / (1 + i + j), which is itself symmetric positive definite, and adds N to the
    // diagonal, so no eigenvalue falls below N and a Cholesky factor exists at any size. For N = 3
    // the corner is 1 + 3 = 4 and its neighbour 0.5.
    Eigen::Matrix<double, N, N> M;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            M(i, j) = 1.0 / (1 + i + j) + (i == j ? N : 0);
        }
    }
    return M;
}

// A fixed, unsymmetric pattern, so both libraries work on the same numbers in each run. The
// remainder keeps entries small: M(1, 2) is 13 % 11 = 2, over 3, while M(2, 1) is 17 % 11 = 6,
// over 3. The 4 is added on the diagonal only.
template <int N> Eigen::Matrix<double, N, N> general() {
    Eigen::Matrix<double, N, N> M;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            M(i, j) = ((i * 7 + j * 3) % 11) / 3.0 + (i == j ? 4 : 0);
        }
    }
    return M;
}

// N is given by the caller and E deduced from the argument, since Eigen's sizes are int and these
// unsigned. The two must be equal, because the loops run to E. Copying by (i, j) keeps the result
// independent of how either side stores its elements.
template <unsigned N, int E> QVMatrix<N, N> toQV(const Eigen::Matrix<double, E, E> &M) {
    QVMatrix<N, N> Q;
    for (int i = 0; i < E; ++i) {
        for (int j = 0; j < E; ++j) {
            Q(i, j) = M(i, j);
        }
    }
    return Q;
}

// The same element loop over either library's 3x3 matrix.
template <class Matrix> void elementAccess3x3(benchmark::State &state, Matrix m) {
    benchmark::DoNotOptimize(&m);
    for (auto _ : state) {
        double sum = 0;
        // Rows run in the inner loop, so the walk follows Eigen's default column-major layout.
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) {
                sum += m(i, j);
            }
        }
        // Storing the sum back makes each pass depend on the one before. With general<3>() the
        // other eight entries add up to 20, so the centre goes from 7.33 to 27.33, then 47.33: it
        // grows linearly and stays far from overflow.
        m(1, 1) = sum;
        // Forces the store out and the elements to be read again, or the loop could be folded into
        // registers.
        benchmark::ClobberMemory();
    }
}

void QV_ElementAccess3x3(benchmark::State &state) { elementAccess3x3(state, toQV<3>(general<3>())); }

void Eigen_ElementAccess3x3(benchmark::State &state) { elementAccess3x3(state, general<3>()); }

// Both operands in one storage order on both sides; a vector is stored alike in either.
template <unsigned M, unsigned K, unsigned N, bool RowMajor = false> void QV_Multiply(benchmark::State &state) {
    QVMatrix<M, K> a;
    QVMatrix<K, N> b;
    // The order is a run-time setting here and a template argument in Eigen. It is set before the
    // elements are written.
    if (RowMajor) {
        a.SetStorageOrder(qvmatrix::StorageOrder::RowMajor);
        b.SetStorageOrder(qvmatrix::StorageOrder::RowMajor);
    }
    // The pattern is M by M and K of its columns are read, so K must not exceed M.
    const auto g = general<M>();
    for (unsigned i = 0; i < M; ++i) {
        for (unsigned j = 0; j < K; ++j) {
            a(i, j) = g(i, j);
        }
    }
    for (unsigned i = 0; i < K; ++i) {
        for (unsigned j = 0; j < N; ++j) {
            // The product with 0.5 is a double before j is subtracted, so the unsigned indices
            // cannot wrap: i = 0, j = 2 gives -2.
            b(i, j) = 0.5 * i - j;
        }
    }
    QVMatrix<M, N> c;
    for (auto _ : state) {
        // Letting the operands' addresses escape in each pass keeps the compiler from computing
        // the product once, ahead of the loop.
        benchmark::DoNotOptimize(&a);
        benchmark::DoNotOptimize(&b);
        qvmatrix::Multiply(a, b, c);
        benchmark::DoNotOptimize(&c);
        benchmark::ClobberMemory();
    }
}

template <int M, int K, int N, bool RowMajor = false> void Eigen_Multiply(benchmark::State &state) {
    constexpr int order = RowMajor ? Eigen::RowMajor : Eigen::ColMajor;
    // Eigen rejects a row-major column vector at compile time, hence the fallback to ColMajor when
    // there is one column. The assignment from an M by M matrix also requires K to equal M.
    Eigen::Matrix<double, M, K, K == 1 ? Eigen::ColMajor : order> a = general<M>();
    Eigen::Matrix<double, K, N, N == 1 ? Eigen::ColMajor : order> b;
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < N; ++j) {
            b(i, j) = 0.5 * i - j;
        }
    }
    Eigen::Matrix<double, M, N, N == 1 ? Eigen::ColMajor : order> c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        benchmark::DoNotOptimize(&b);
        // Without noalias Eigen would evaluate the product into a temporary and copy it. This is
        // valid only because c shares no storage with a or b.
        c.noalias() = a * b;
        benchmark::DoNotOptimize(&c);
        benchmark::ClobberMemory();
    }
}

void QV_InverseWithCondition3x3(benchmark::State &state) {
    const auto a = toQV<3>(general<3>());
    QVMatrix<3, 1, int> ipiv;
    QVMatrix<3, 1, int> iwork;
    QVMatrix<12, 1> work;
    QVMatrix<3, 3> b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        double condition = qvmatrix::Inv(a, ipiv, iwork, work, b);
        benchmark::DoNotOptimize(condition);
        benchmark::DoNotOptimize(&b);
    }
}

void Eigen_InverseWithCondition3x3(benchmark::State &state) {
    const Eigen::Matrix3d a = general<3>();
    Eigen::Matrix3d b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        // The factorization belongs inside the timed loop; the inverse and the condition estimate
        // both reuse it.
        Eigen::PartialPivLU<Eigen::Matrix3d> lu(a);
        b = lu.inverse();
        // rcond estimates the reciprocal of the condition number, so it is inverted to give a
        // condition number, as the other side does.
        double condition = 1.0 / lu.rcond();
        benchmark::DoNotOptimize(condition);
        benchmark::DoNotOptimize(&b);
    }
}

// The filter's other LAPACK calls at its sizes, for the table of implementations.
void QV_Inverse3x3(benchmark::State &state) {
    const auto a = toQV<3>(general<3>());
    QVMatrix<3, 1, int> ipiv;
    QVMatrix<3, 64> work;
    QVMatrix<3, 3> b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        qvmatrix::Inv(a, ipiv, work, b);
        benchmark::DoNotOptimize(&b);
    }
}

void QV_Det3x3(benchmark::State &state) {
    const auto a = toQV<3>(general<3>());
    QVMatrix<3, 1, int> ipiv;
    QVMatrix<3, 3> work;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        // For this input the determinant is 4 * 50 - 47/3 - 16/3 = 179, so the matrix is
        // invertible in the inverse cases too.
        double det = qvmatrix::Det(a, ipiv, work);
        benchmark::DoNotOptimize(det);
    }
}

// The angle update's stack: R over two whitened rows, with the orthogonal factor.
void QV_QrWithQ5x3(benchmark::State &state) {
    const auto g = general<5>();
    QVMatrix<5, 3> a;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Takes the first three columns of the 5 by 5 pattern.
            a(i, j) = g(i, j);
        }
    }
    QVMatrix<3, 1> tau;
    QVMatrix<6, 32> work;
    QVMatrix<5, 5> q;
    QVMatrix<5, 3> r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        qvmatrix::Qr(a, tau, work, q, r);
        benchmark::DoNotOptimize(&q);
        benchmark::DoNotOptimize(&r);
    }
}

template <unsigned N> void QV_Cholesky(benchmark::State &state) {
    const auto a = toQV<N>(spd<N>());
    QVMatrix<N, N> b;
    bool ok = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        qvmatrix::Chol(a, b, ok);
        benchmark::DoNotOptimize(&b);
        benchmark::DoNotOptimize(ok);
    }
}

template <int N> void Eigen_Cholesky(benchmark::State &state) {
    const Eigen::Matrix<double, N, N> a = spd<N>();
    Eigen::Matrix<double, N, N> b;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        Eigen::LLT<Eigen::Matrix<double, N, N>> llt(a);
        // LLT keeps the lower factor by default, so this assignment transposes it and zeroes the
        // other triangle; that work is timed too.
        b = llt.matrixU();
        benchmark::DoNotOptimize(&b);
    }
}

void QV_Qr12x12(benchmark::State &state) {
    const auto a = toQV<12>(general<12>());
    QVMatrix<12, 1> tau;
    QVMatrix<12, 12> work;
    QVMatrix<12, 12> r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        qvmatrix::Qr(a, tau, work, r);
        benchmark::DoNotOptimize(&r);
    }
}

void Eigen_Qr12x12(benchmark::State &state) {
    using M12 = Eigen::Matrix<double, 12, 12>;
    const M12 a = general<12>();
    M12 r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&a);
        Eigen::HouseholderQR<M12> qr(a);
        // matrixQR holds R in its upper triangle and the Householder vectors below it. The view
        // keeps R and writes zeros beneath; Q is never formed.
        r = qr.matrixQR().triangularView<Eigen::Upper>();
        benchmark::DoNotOptimize(&r);
    }
}

} // namespace

BENCHMARK(QV_ElementAccess3x3);
BENCHMARK(Eigen_ElementAccess3x3);
// Explicit names put the sizes in the report in place of the template arguments, with matching
// suffixes for the two libraries.
BENCHMARK(QV_Multiply<3, 3, 3>)->Name("QV_Multiply3x3x3");
BENCHMARK(Eigen_Multiply<3, 3, 3>)->Name("Eigen_Multiply3x3x3");
BENCHMARK(QV_Multiply<3, 3, 1>)->Name("QV_Multiply3x3x1");
BENCHMARK(Eigen_Multiply<3, 3, 1>)->Name("Eigen_Multiply3x3x1");
BENCHMARK(QV_Multiply<3, 3, 3, true>)->Name("QV_Multiply3x3x3RowMajor");
BENCHMARK(Eigen_Multiply<3, 3, 3, true>)->Name("Eigen_Multiply3x3x3RowMajor");
BENCHMARK(QV_Multiply<3, 3, 9>)->Name("QV_Multiply3x3x9");
BENCHMARK(Eigen_Multiply<3, 3, 9>)->Name("Eigen_Multiply3x3x9");
BENCHMARK(QV_Multiply<12, 12, 12>)->Name("QV_Multiply12x12x12");
BENCHMARK(Eigen_Multiply<12, 12, 12>)->Name("Eigen_Multiply12x12x12");
BENCHMARK(QV_InverseWithCondition3x3);
BENCHMARK(Eigen_InverseWithCondition3x3);
BENCHMARK(QV_Inverse3x3);
BENCHMARK(QV_Det3x3);
BENCHMARK(QV_QrWithQ5x3);
BENCHMARK(QV_Cholesky<3>)->Name("QV_Cholesky3x3");
BENCHMARK(Eigen_Cholesky<3>)->Name("Eigen_Cholesky3x3");
BENCHMARK(QV_Cholesky<9>)->Name("QV_Cholesky9x9");
BENCHMARK(Eigen_Cholesky<9>)->Name("Eigen_Cholesky9x9");
BENCHMARK(QV_Qr12x12);
BENCHMARK(Eigen_Qr12x12);

OSTRAND_BENCHMARK_MAIN_WITH_BLAS_CONTEXT();

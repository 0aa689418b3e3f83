/*
 * Computes determinants, inverses, condition numbers, singular values, and Cholesky and QR factors
 * through LAPACK, using matrices the caller supplies for results, pivots and workspace. The public
 * functions check shapes and capacities, copy the input and factor the copy in place. Rejected
 * arguments are printed first and then end the process through a check, except in Chol, which
 * reports through its flag. LAPACK reads storage column by column, so row-major input appears
 * transposed: determinant, inverse and singular values allow for that directly, Chol picks the
 * other triangle, and QR converts the storage and back.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "blas_lapack.h"
#include "messages.h"
#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {
namespace {

using messages::kInvalidArgument;
using messages::print;

// Counts the whole storage, not the current shape, because LAPACK may use all of it as workspace.
int capacity(const QVMatrixBase<double> &M) { return static_cast<int>(M.max_num_rows_ * M.max_num_cols_); }

// The optimal workspace size LAPACK leaves in the first entry, truncated; clamped where the
// conversion would not be defined.
template <class I> I optimalSize(double v) {
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    // Written as a negated comparison so that NaN is caught here too.
    if (!(v >= lo)) {
        return std::numeric_limits<I>::min();
    }
    return v >= hi ? std::numeric_limits<I>::max() : static_cast<I>(v);
}

// Must run right after the LAPACK call, while Work's first entry still holds the reported size.
// format takes the optimal size first and the provided one second. The result stands either way; a
// small workspace just earns a message.
void checkWorkspace(const char *format, const QVMatrixBase<double> &Work) {
    const int optimal = optimalSize<int>(Work.data_[0]);
    const int lwork = capacity(Work);
    if (optimal > lwork) {
        print(messages::kWorkspace, format, optimal, lwork);
    }
}

// LU factors of the n × n storage of M; the 1-based pivots go to Ipiv's first n entries.
int factorLu(QVMatrixBase<double> &M, QVMatrixBase<int> &Ipiv) {
    const int rows = static_cast<int>(M.num_rows_);
    const int cols = static_cast<int>(M.num_cols_);
    const int lda = M.lead_dim_;
    const int n = std::min(rows, cols);
    // An empty matrix never reaches LAPACK; the -1 makes the callers print a message and fail
    // their check on info.
    if (n < 1) {
        return -1;
    }
    // LAPACK's integer arrays are the caller's matrices (their capacities are checked), so no
    // factorisation touches the heap.
    int info = 0;
    dgetrf_(&rows, &cols, M.data_, &lda, Ipiv.data_, &info);
    return info;
}

// Turns the LU factors in M into the inverse in place. ran tells the caller whether LAPACK was
// called, and thus whether Work's first entry holds a workspace size.
int invertLu(QVMatrixBase<double> &M, const QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work, bool &ran) {
    ran = false;
    const int n = static_cast<int>(M.num_cols_);
    const int lda = M.lead_dim_;
    if (n < 1) {
        return -1;
    }
    const int lwork = capacity(Work);
    int info = 0;
    dgetri_(&n, M.data_, &lda, Ipiv.data_, Work.data_, &lwork, &info);
    ran = true;
    return info;
}

// Steps shared by both inverses once B holds the LU factors.
void finishInverse(QVMatrixBase<double> &B, const QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work) {
    bool ran = false;
    const int info = invertLu(B, Ipiv, Work, ran);
    if (info < 0) {
        print(kInvalidArgument, "Error using Inv: input argument %d invalid in getri.", -info);
    }
    if (ran) {
        checkWorkspace("Warning: Inv optimal workspace size %d is greater than provided workspace size %d; "
                       "performance may suffer.",
                       Work);
    }
    QV_CHECK("Inv", info >= 0);
    // A positive info means an exact zero on the diagonal of the upper factor, so no inverse
    // exists. For the rows {1, 2} and {2, 4} elimination leaves 2 - 0.5 * 4 = 0, and all four
    // entries become infinity.
    if (info > 0) {
        B.WriteValue(std::numeric_limits<double>::infinity());
    }
}

// Copies A into B and factors the copy, so A stays intact. A singular matrix just gets a warning
// at this point; finishInverse meets the same zero pivot again and fills B with infinity.
void factorForInverse(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &B) {
    B = A;
    const int info = factorLu(B, Ipiv);
    if (info < 0) {
        print(kInvalidArgument, "Error using Inv: input argument %d invalid in getrf.", -info);
    }
    QV_CHECK("Inv", info >= 0);
    if (info > 0) {
        print(messages::kSingular, "Warning: matrix is singular to working precision.");
    }
}

// Addresses R by column-major offsets, so it must run before R returns to row-major order. It
// clears the Householder vectors dgeqrf leaves under the diagonal; for a 4 x 3 matrix these are 3
// + 2 + 1 = 6 entries.
void zeroBelowDiagonal(QVMatrixBase<double> &R) {
    const int32_t rows = static_cast<int32_t>(R.num_rows_);
    const int32_t cols = static_cast<int32_t>(R.num_cols_);
    for (int32_t c = 0; c < cols; ++c) {
        for (int32_t r = c + 1; r < rows; ++r) {
            R.data_[c * R.lead_dim_ + r] = 0.0;
        }
    }
}

// dgeqrf on R's column-major storage; shared by both QR forms.
void factorQr(const QVMatrixBase<double> &A, QVMatrixBase<double> &Tau, QVMatrixBase<double> &Work,
              QVMatrixBase<double> &R) {
    AdoptLayout(Tau, A);
    AdoptLayout(Work, A);
    R = A;
    // The QR factors of a transposed matrix are not the transposed factors, so row-major input has
    // to be converted, unlike in the LU functions.
    if (R.storage_order_ == StorageOrder::RowMajor) {
        Tau.SetStorageOrder(StorageOrder::ColumnMajor);
        Work.SetStorageOrder(StorageOrder::ColumnMajor);
        R.SetStorageOrder(StorageOrder::ColumnMajor);
    }
    const int m = static_cast<int>(R.num_rows_);
    const int n = static_cast<int>(R.num_cols_);
    // Read after the conversion, because the leading dimension depends on the storage order.
    const int lda = R.lead_dim_;
    const int lwork = capacity(Work);
    int info = 0;
    dgeqrf_(&m, &n, R.data_, &lda, Tau.data_, Work.data_, &lwork, &info);
    if (info != 0) {
        print(kInvalidArgument, "Error using Qr: input argument %d invalid in geqrf.", -info);
    }
    checkWorkspace("Warning: Qr optimal workspace size %d is greater than provided workspace size %d; performance "
                   "may suffer.",
                   Work);
    QV_CHECK("Qr", info == 0);
}

// The capacity checks both QR forms end with.
void checkQrCapacities(const QVMatrixBase<double> &A, const QVMatrixBase<double> &Tau, const QVMatrixBase<double> &Work,
                       const QVMatrixBase<double> &R) {
    QV_CHECK("Qr", R.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Qr", R.max_num_cols_ >= A.num_cols_);
    // There is one reflector factor per step, min(rows, columns) in total: three for both 4 x 3
    // and 3 x 4.
    if (A.num_rows_ < A.num_cols_) {
        QV_CHECK("Qr", Tau.max_num_rows_ >= A.num_rows_);
    } else {
        QV_CHECK("Qr", Tau.max_num_rows_ >= A.num_cols_);
    }
    QV_CHECK("Qr", Work.max_num_rows_ >= A.num_cols_);
    QV_CHECK("Qr", Work.max_num_cols_ >= A.num_cols_);
}

// Back to the caller's row-major order after LAPACK worked on the column-major storage.
void restoreRowMajor(std::initializer_list<QVMatrixBase<double> *> matrices) {
    for (QVMatrixBase<double> *M : matrices) {
        M->SetStorageOrder(StorageOrder::RowMajor);
    }
}

} // namespace

// Multiplies the diagonal of the upper LU factor and corrects the sign for row swaps. Work holds
// the factored copy here rather than serving as LAPACK workspace, and row-major storage needs no
// care since a transposed matrix has the same determinant.
double Det(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work) {
    QV_CHECK("Det", A.num_rows_ == A.num_cols_);
    QV_CHECK("Det", Ipiv.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Det", Work.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Det", Work.max_num_cols_ >= A.num_cols_);
    Work = A;
    const int info = factorLu(Work, Ipiv);
    if (info < 0) {
        print(kInvalidArgument, "Error using Det: input argument %d invalid in getrf.", -info);
    }
    // A positive info is accepted: it marks a zero on the diagonal, which makes the product 0.
    QV_CHECK("Det", info >= 0);
    const int32_t n = static_cast<int32_t>(Work.num_cols_);
    double det = 1.0;
    for (int32_t k = 0; k < n; ++k) {
        // In packed n x n storage the diagonal lies n + 1 apart in either order; for n = 3 at
        // offsets 0, 4 and 8.
        det *= Work.data_[k * (n + 1)];
    }
    int swaps = 0;
    for (int32_t k = 0; k < n; ++k) {
        // A pivot other than its own 1-based row number is one swap, which flips the sign. Pivots
        // {2, 3, 3} count two swaps, so the sign stays.
        swaps += Ipiv.data_[k] != k + 1 ? 1 : 0;
    }
    return swaps % 2 == 1 ? -det : det;
}

// Leaves the inverse in B, or infinity throughout if A is singular. Row-major storage is inverted
// as it lies, because the inverse of the transpose is the transpose of the inverse, and B shares
// A's order.
void Inv(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<double> &Work, QVMatrixBase<double> &B) {
    // B and Work are overwritten while A must survive, so the three have to be distinct matrices.
    QV_CHECK("Inv", &A != &Work);
    QV_CHECK("Inv", &A != &B);
    QV_CHECK("Inv", &Work != &B);
    QV_CHECK("Inv", A.num_rows_ == A.num_cols_);
    QV_CHECK("Inv", Ipiv.max_num_rows_ * Ipiv.max_num_cols_ >= A.num_rows_);
    QV_CHECK("Inv", Work.max_num_rows_ * Work.max_num_cols_ >= 4 * A.num_rows_);
    QV_CHECK("Inv", B.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Inv", B.max_num_cols_ >= A.num_cols_);
    factorForInverse(A, Ipiv, B);
    finishInverse(B, Ipiv, Work);
}

// Also returns an estimate of the condition number in the 1-norm, taken from the LU factors before
// they are turned into the inverse.
double Inv(const QVMatrixBase<double> &A, QVMatrixBase<int> &Ipiv, QVMatrixBase<int> &Iwork, QVMatrixBase<double> &Work,
           QVMatrixBase<double> &B) {
    QV_CHECK("Inv", A.num_rows_ == A.num_cols_);
    QV_CHECK("Inv", Ipiv.max_num_rows_ * Ipiv.max_num_cols_ >= A.num_rows_);
    QV_CHECK("Inv", Iwork.max_num_rows_ * Iwork.max_num_cols_ >= A.num_rows_);
    // dgecon_ needs four workspace entries per row, more than the one per row dgetri_ requires.
    QV_CHECK("Inv", Work.max_num_rows_ * Work.max_num_cols_ >= 4 * A.num_rows_);
    QV_CHECK("Inv", B.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Inv", B.max_num_cols_ >= A.num_cols_);
    factorForInverse(A, Ipiv, B);

    // The 1-norm of the stored matrix read column-major (the largest row sum when row-major).
    const int n = static_cast<int>(B.num_cols_);
    const int lda = B.lead_dim_;
    double anorm = 0.0;
    for (int c = 0; c < n; ++c) {
        double sum = 0.0;
        for (int r = 0; r < n; ++r) {
            // Summed from A because B already holds the factors. B took A's shape and order, so
            // its leading dimension fits A as well.
            sum += std::fabs(A.data_[c * lda + r]);
        }
        // The test for the first column lets a NaN sum in, which the comparison alone would drop.
        if (c == 0 || sum > anorm) {
            anorm = sum;
        }
    }

    double rcond = 0.0;
    // Stays in place when n is below 1 and dgecon_ is skipped, so that case fails the check below.
    int info = -2;
    if (n >= 1) {
        // Has to come before finishInverse, which overwrites the factors in B.
        dgecon_("1", &n, B.data_, &lda, &anorm, &rcond, Work.data_, Iwork.data_, &info, 1);
    }
    if (info < 0) {
        print(kInvalidArgument, "Error using Inv: input argument %d invalid in gecon.", -info);
    }
    QV_CHECK("Inv", info == 0);
    // LAPACK returns the reciprocal: 0.01 becomes 100, and 0 becomes infinity without a division.
    const double condition = rcond == 0.0 ? std::numeric_limits<double>::infinity() : 1.0 / rcond;
    finishInverse(B, Ipiv, Work);
    return condition;
}

// Leaves the singular values of A in S as a column, largest first. Acopy is destroyed by the
// computation, and A stays intact.
void SingularValues(const QVMatrixBase<double> &A, QVMatrixBase<double> &Acopy, QVMatrixBase<double> &Work,
                    QVMatrixBase<double> &S) {
    const unsigned nrA = A.num_rows_;
    const unsigned ncA = A.num_cols_;
    const unsigned minnrnc = std::min(nrA, ncA);
    const unsigned maxnrnc = std::max(nrA, ncA);
    const unsigned ne = Work.max_num_rows_ * Work.max_num_cols_;
    QV_CHECK("SingularValues", &A != &Acopy);
    QV_CHECK("SingularValues", &A != &Work);
    QV_CHECK("SingularValues", &A != &S);
    QV_CHECK("SingularValues", &Acopy != &Work);
    QV_CHECK("SingularValues", &Acopy != &S);
    QV_CHECK("SingularValues", &Work != &S);
    QV_CHECK("SingularValues", ne >= 1);
    // Together with the next check this is the minimum workspace of dgesvd_. A 4 x 3 matrix needs
    // the larger of 3 * 3 + 4 = 13 and 5 * 3 = 15, so 15 entries.
    QV_CHECK_TEXT("SingularValues", ne >= 3 * minnrnc + maxnrnc, "ne >= 3*minnrnc + maxnrnc");
    QV_CHECK_TEXT("SingularValues", ne >= 5 * minnrnc, "ne >= 5*minnrnc");
    QV_CHECK("SingularValues", Acopy.max_num_rows_ >= nrA);
    QV_CHECK("SingularValues", Acopy.max_num_cols_ >= ncA);
    QV_CHECK("SingularValues", S.max_num_rows_ >= minnrnc);
    QV_CHECK("SingularValues", S.max_num_cols_ >= 1);
    Acopy = A;
    const bool columnMajor = A.storage_order_ == StorageOrder::ColumnMajor;
    // Row-major storage is handed over as the transposed matrix, which has the same singular
    // values, so nothing is rearranged. In both cases m is also the leading dimension.
    const int m = static_cast<int>(columnMajor ? nrA : ncA);
    const int n = static_cast<int>(columnMajor ? ncA : nrA);
    const int one = 1;
    const int lwork = static_cast<int>(ne);
    // Stands in for both vector matrices, which are not referenced when "N" is passed for them.
    double noVectors = 0.0;
    int info = 0;
    dgesvd_("N", "N", &m, &n, Acopy.data_, &m, S.data_, &noVectors, &one, &noVectors, &one, Work.data_, &lwork, &info,
            1, 1);
    if (info < 0) {
        print(kInvalidArgument, "Error using Svd: input argument %d invalid in gesvd.", -info);
    } else if (info > 0) {
        print(messages::kNumerical, "Error using Svd: gesvd failed to converge on %d superdiagonals.", info);
    }
    const unsigned optimal = optimalSize<unsigned>(Work.data_[0]);
    if (optimal > ne) {
        print(messages::kWorkspace,
              "Warning: Svd optimal workspace size %u is greater than provided workspace size %u; performance may "
              "suffer.",
              optimal, ne);
    }
    QV_CHECK("SingularValues", info == 0);
    AdoptLayout(Work, A);
    Work.FastResize(static_cast<int32_t>(Work.max_num_rows_), static_cast<int32_t>(Work.max_num_cols_));
    // Changes just the shape, so the values LAPACK wrote stay in order from the first slot.
    S.FastResize(static_cast<int32_t>(minnrnc), 1);
    AdoptLayout(S, A);
}

// Computes the upper factor R with A = R^T * R into B. Rows {4, 2} and {2, 5} give {2, 1} and {0,
// 2}. When ok comes back false, B holds no usable factor.
void Chol(const QVMatrixBase<double> &A, QVMatrixBase<double> &B, bool &ok) {
    QV_CHECK("Chol", A.num_rows_ == A.num_cols_);
    QV_CHECK("Chol", B.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Chol", B.max_num_cols_ >= A.num_cols_);
    B = A;
    // The triangle that is upper in B's own element view.
    const char *uplo = B.storage_order_ == StorageOrder::ColumnMajor ? "U" : "L";
    const int n = static_cast<int>(B.num_cols_);
    const int lda = B.lead_dim_;
    int info = 0;
    dpotrf_(uplo, &n, B.data_, &lda, &info, 1);
    ok = info == 0;
    // Input that is not positive definite is an expected outcome, so it is reported through ok
    // instead of ending the process.
    if (info > 0) {
        print(messages::kNumerical, "Error using Chol: matrix must be positive definite.");
        return;
    }
    if (info < 0) {
        print(kInvalidArgument, "Error using Chol: input argument %d invalid in potrf.", -info);
        return;
    }
    const int32_t base = B.index_base_;
    // dpotrf_ leaves the other triangle alone, so it still holds A's entries. Access goes through
    // B's element view, which makes the loop right for both storage orders.
    for (int32_t i = 1; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            B(base + i, base + j) = 0.0;
        }
    }
}

// Computes the upper factor R without forming Q; the scale factors of the reflectors stay in Tau.
void Qr(const QVMatrixBase<double> &A, QVMatrixBase<double> &Tau, QVMatrixBase<double> &Work, QVMatrixBase<double> &R) {
    QV_CHECK("Qr", &A != &Tau);
    QV_CHECK("Qr", &A != &Work);
    QV_CHECK("Qr", &A != &R);
    QV_CHECK("Qr", &Tau != &Work);
    QV_CHECK("Qr", &Tau != &R);
    QV_CHECK("Qr", &Work != &R);
    checkQrCapacities(A, Tau, Work, R);
    factorQr(A, Tau, Work, R);
    Tau.FastResize(static_cast<int32_t>(std::min(A.num_rows_, A.num_cols_)), 1);
    Work.FastResize(static_cast<int32_t>(Work.max_num_rows_), static_cast<int32_t>(Work.max_num_cols_));
    // Relies on the column-major storage, so it precedes the return to row-major.
    zeroBelowDiagonal(R);
    if (A.storage_order_ == StorageOrder::RowMajor) {
        restoreRowMajor({&Tau, &Work, &R});
    }
}

// Also forms the full square Q. For a 4 x 3 input Q is 4 x 4 and R stays 4 x 3.
void Qr(const QVMatrixBase<double> &A, QVMatrixBase<double> &Tau, QVMatrixBase<double> &Work, QVMatrixBase<double> &Q,
        QVMatrixBase<double> &R) {
    QV_CHECK("Qr", &A != &Tau);
    QV_CHECK("Qr", &A != &Work);
    QV_CHECK("Qr", &A != &Q);
    QV_CHECK("Qr", &A != &R);
    QV_CHECK("Qr", &Tau != &Work);
    QV_CHECK("Qr", &Tau != &Q);
    QV_CHECK("Qr", &Tau != &R);
    QV_CHECK("Qr", &Work != &Q);
    QV_CHECK("Qr", &Work != &R);
    QV_CHECK("Qr", &Q != &R);
    // Q first holds a copy shaped like A and then a square of A's row count, so it needs room for
    // both.
    QV_CHECK("Qr", Q.max_num_rows_ >= A.num_rows_);
    QV_CHECK("Qr", Q.max_num_rows_ >= A.num_cols_);
    QV_CHECK("Qr", Q.max_num_cols_ >= A.num_rows_);
    QV_CHECK("Qr", Q.max_num_cols_ >= A.num_cols_);
    checkQrCapacities(A, Tau, Work, R);
    factorQr(A, Tau, Work, R);

    // Q starts from the factored matrix, Householder vectors included.
    Q = R;
    const int m = static_cast<int>(A.num_rows_);
    const int k = static_cast<int>(std::min(A.num_rows_, A.num_cols_));
    const int lda = R.lead_dim_;
    const int lwork = capacity(Work);
    int info = 0;
    // Expands the k reflectors into m columns in place. For a 4 x 3 input it reads the three
    // copied columns and writes four, past the shape Q has at that moment but within the capacity
    // checked above.
    dorgqr_(&m, &m, &k, Q.data_, &lda, Tau.data_, Work.data_, &lwork, &info);
    if (info != 0) {
        print(kInvalidArgument, "Error using Qr: input argument %d invalid in orgqr.", -info);
    }
    checkWorkspace("Warning: Qr optimal workspace size %d is greater than provided workspace size %d; performance "
                   "may suffer.",
                   Work);
    QV_CHECK("Qr", info == 0);
    Tau.FastResize(k, 1);
    Work.FastResize(static_cast<int32_t>(Work.max_num_rows_), static_cast<int32_t>(Work.max_num_cols_));
    // Q still has A's shape from the copy. Its leading dimension is m before and after, so the
    // columns stay in place.
    Q.FastResize(m, m);
    // Must follow the copy into Q, since it erases the Householder vectors Q is built from.
    zeroBelowDiagonal(R);
    if (A.storage_order_ == StorageOrder::RowMajor) {
        restoreRowMajor({&Tau, &Work, &Q, &R});
    }
}

} // namespace qvmatrix

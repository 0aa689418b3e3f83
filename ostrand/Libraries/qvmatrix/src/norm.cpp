/*
 * Computes the norm of a matrix or vector that a text argument selects. Norm first checks its
 * arguments and answers 0 for an empty A, then hands single rows and columns to vectorNorm and
 * other shapes to the singular values, largestSum or the Frobenius loop. The caller supplies
 * Acopy, Work and S as scratch, and their contents may be overwritten. An unusable type is printed
 * as a message before a check fails.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {
namespace {

double vectorNorm(const QVMatrixBase<double> &A, const char *type) {
    const double *x = A.data_;
    const int32_t n = A.num_elements_;
    if (strcmp(type, "2") == 0) {
        double sum = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            const double square = x[k] * x[k];
            sum = sum + square;
        }
        return std::sqrt(sum);
    }
    if (strcmp(type, "1") == 0) {
        double sum = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            sum += std::fabs(x[k]);
        }
        return sum;
    }
    if (strcmp(type, "inf") == 0 || strcmp(type, "-inf") == 0) {
        const bool largest = type[0] != '-';
        // Reading x[0] needs at least one element, which holds because Norm returns earlier for an
        // empty A.
        double best = std::fabs(x[0]);
        for (int32_t k = 1; k < n; ++k) {
            const double v = std::fabs(x[k]);
            if (largest ? v > best : v < best) {
                best = v;
            }
        }
        return best;
    }
    double p = 0.0;
    const int ret = sscanf(type, "%lg", &p);
    // The range test is written as a negation so that NaN, for which p >= 1.0 is false, is
    // rejected as well.
    if (ret != 1 || !(p >= 1.0 && std::isfinite(p))) {
        // The message has to come before the checks below, because a failed check ends the
        // process.
        messages::print(messages::kInvalidArgument, "Error using Norm: invalid %s-norm.", type);
    }
    QV_CHECK("Norm", ret == 1);
    QV_CHECK("Norm", p >= 1.0 && std::isfinite(p));
    double sum = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        sum += std::pow(std::fabs(x[k]), p);
    }
    // For {3, -4, 0} and p = 3 the sum is 27 + 64 + 0 = 91, and the result is its cube root.
    return std::pow(sum, 1.0 / p);
}

// Largest sum of absolute values along rows (byRow) or columns; each sum lands in Acopy.
double largestSum(const QVMatrixBase<double> &A, QVMatrixBase<double> &Acopy, bool byRow) {
    const int32_t rows = static_cast<int32_t>(A.num_rows_);
    const int32_t cols = static_cast<int32_t>(A.num_cols_);
    const bool rowMajor = A.storage_order_ == StorageOrder::RowMajor;
    const auto at = [&](int32_t r, int32_t c) { return std::fabs(A.data_[rowMajor ? r * cols + c : r + c * rows]); };
    const int32_t outer = byRow ? rows : cols;
    const int32_t inner = byRow ? cols : rows;
    double best = 0.0;
    for (int32_t o = 0; o < outer; ++o) {
        // The sum starts from the first term, so inner must be at least 1; Norm has already
        // returned for empty matrices.
        double sum = byRow ? at(o, 0) : at(0, o);
        for (int32_t m = 1; m < inner; ++m) {
            sum += byRow ? at(o, m) : at(m, o);
        }
        Acopy.data_[o] = sum;
        if (o == 0 || sum > best) {
            best = sum;
        }
    }
    // For {{1, -2}, {3, 4}} the column sums are 4 and 6, giving 6, while the row sums are 3 and 7,
    // giving 7.
    return best;
}

} // namespace

double Norm(const QVMatrixBase<double> &A, QVMatrixBase<double> &Acopy, QVMatrixBase<double> &Work,
            QVMatrixBase<double> &S, const char *type) {
    QV_CHECK("Norm", &A != &Acopy);
    QV_CHECK("Norm", &A != &Work);
    QV_CHECK("Norm", &A != &S);
    QV_CHECK("Norm", &Acopy != &Work);
    QV_CHECK("Norm", &Acopy != &S);
    QV_CHECK("Norm", &Work != &S);
    QV_CHECK("Norm", Acopy.num_elements_ >= A.num_elements_);
    if (A.num_elements_ == 0) {
        return 0.0;
    }
    // Vectors branch off first, so "-inf" and numeric p work only for them, while "fro" works only
    // for matrices with several rows and columns.
    if (A.num_rows_ == 1 || A.num_cols_ == 1) {
        return vectorNorm(A, type);
    }
    if (strcmp(type, "2") == 0) {
        SingularValues(A, Acopy, Work, S);
        // The 2-norm is the largest singular value, so this depends on SingularValues storing that
        // one first.
        return S.data_[0];
    }
    if (strcmp(type, "1") == 0) {
        return largestSum(A, Acopy, false);
    }
    if (strcmp(type, "inf") == 0) {
        return largestSum(A, Acopy, true);
    }
    if (strcmp(type, "fro") == 0) {
        double sum = 0.0;
        for (int32_t k = 0; k < A.num_elements_; ++k) {
            const double square = A.data_[k] * A.data_[k];
            sum = sum + square;
        }
        return std::sqrt(sum);
    }
    messages::print(messages::kInvalidArgument, "Error using Norm: invalid %s-norm.", type);
    QV_CHECK("Norm", false);
    return 0.0;
}

} // namespace qvmatrix

// Our prototypes of the BLAS and LAPACK routines the library calls (32-bit integers; the
// Fortran routines take hidden lengths of their character arguments last).
#pragma once

#include <cstddef>

extern "C" {

// Takes scalars by value and the layout as its first argument, unlike the Fortran routines below.
void cblas_dgemm(int layout, int transa, int transb, int m, int n, int k, double alpha, const double *a, int lda,
                 const double *b, int ldb, double beta, double *c, int ldc);

// Arguments go by pointer, and matrices are read column-major. A negative info names the invalid
// argument by position; a positive one reports a zero pivot.
void dgetrf_(const int *m, const int *n, double *a, const int *lda, int *ipiv, int *info);
// Expects the factors and pivots that dgetrf_ left behind.
void dgetri_(const int *n, double *a, const int *lda, const int *ipiv, double *work, const int *lwork, int *info);
void dgecon_(const char *norm, const int *n, const double *a, const int *lda, const double *anorm, double *rcond,
             double *work, int *iwork, int *info, size_t norm_len);
// Works on the triangle uplo names and leaves the other one untouched.
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda, int *info, size_t uplo_len);
// Overwrites a, so callers pass a copy.
void dgesvd_(const char *jobu, const char *jobvt, const int *m, const int *n, double *a, const int *lda, double *s,
             double *u, const int *ldu, double *vt, const int *ldvt, double *work, const int *lwork, int *info,
             size_t jobu_len, size_t jobvt_len);
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau, double *work, const int *lwork,
             int *info);
void dorgqr_(const int *m, const int *n, const int *k, double *a, const int *lda, const double *tau, double *work,
             const int *lwork, int *info);
}

namespace qvmatrix::blas {
// Values of the CBLAS enumerations, kept as int to match the prototype above.
constexpr int kColMajor = 102;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;
} // namespace qvmatrix::blas

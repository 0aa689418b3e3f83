// A snapshot of a parent's elements selected by linear indices, which writes back into the
// parent when a matrix is assigned to it.
#pragma once

#include "qvmatrix/qvmatrix.h"

namespace qvmatrix {

// Takes the shape of the index set, so a 1 x 3 set gives a 1 x 3 result whatever the parent's
// shape.
template <unsigned a, unsigned b, class T = double> class QVSubVector : public QVMatrix<a, b, T> {
public:
    QVSubVector(QVMatrixBase<T> &P, const QVMatrix<a, b, int> &K) : parent_(&P) {
        indices_ = K;
        indices_.SetIndexBase(0);
        this->num_rows_ = indices_.num_rows_;
        this->num_cols_ = indices_.num_cols_;
        this->num_elements_ = indices_.num_elements_;
        this->storage_order_ = P.storage_order_;
        this->SetIndexBase(P.index_base_);
        for (int32_t k = 0; k < this->num_elements_; ++k) {
            // The index values count in P's index base, and P checks them.
            this->data_[k] = P(indices_.data_[k]);
        }
    }

    QVSubVector(const QVSubVector &) = default;
    ~QVSubVector() override = default;

    // Just the element counts must agree, so a 3 x 1 matrix can be assigned to a 1 x 3 selection;
    // elements pair up in packed order. A repeated index leaves the last value in the parent.
    QVSubVector &operator=(const QVMatrixBase<T> &A) {
        QV_CHECK("operator=", this->num_elements_ == A.num_elements_);
        for (int32_t k = 0; k < this->num_elements_; ++k) {
            const T value = A.data_[k];
            (*parent_)(indices_.data_[k]) = value;
            this->data_[k] = value;
        }
        return *this;
    }
    // Keeps selection-to-selection assignment writing to the parent instead of copying members.
    QVSubVector &operator=(const QVSubVector &A) { return operator=(static_cast<const QVMatrixBase<T> &>(A)); }

    // Not owned; it must outlive this object.
    QVMatrixBase<T> *parent_;
    QVMatrix<a, b, int> indices_;
};

template <class T>
template <unsigned a, unsigned b>
QVSubVector<a, b, T> QVMatrixBase<T>::operator()(const QVMatrix<a, b, int> &K) {
    return QVSubVector<a, b, T>(*this, K);
}

} // namespace qvmatrix

// Matrix streams into matrices of several capacities and both element types; whatever is
// accepted must read back and serialise within the matrix's own storage.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvmatrix/qvmatrix.h"

namespace {

// Offers the same bytes to four matrix shapes, each starting from a fresh in-memory archive. The
// archive reads the input through a cursor and merely counts what is written, so one class serves
// both directions. An accepted matrix is read by both index forms, switched to its other storage
// order and then serialised.
class Source : public QVArchive {
public:
    Source(const uint8_t *data, size_t size) : fData(data), fSize(size) {}
    bool WriteBytes(const void *, size_t count) override {
        fWritten += count;
        return true;
    }
    bool ReadBytes(void *bytes, size_t count) override {
        // fPos never passes fSize, so this subtraction cannot wrap. With fSize 10 and fPos 8, a
        // read of 3 fails, and every later non-empty read fails too.
        if (count > fSize - fPos) {
            fPos = fSize;
            return false;
        }
        std::memcpy(bytes, fData + fPos, count);
        fPos += count;
        return true;
    }
    size_t written() const { return fWritten; }

private:
    const uint8_t *fData;
    size_t fSize;
    size_t fPos = 0;
    size_t fWritten = 0;
};

template <class M> void exercise(const uint8_t *data, size_t size) {
    M matrix;
    Source source(data, size);
    if (!matrix.Deserialize(source)) {
        return;
    }
    const int base = matrix.index_base_;
    for (int i = 0; i < static_cast<int>(matrix.num_rows_); ++i) {
        for (int j = 0; j < static_cast<int>(matrix.num_cols_); ++j) {
            (void)matrix(base + i, base + j);
        }
    }
    for (int k = 0; k < matrix.num_elements_; ++k) {
        (void)matrix(base + k);
    }
    matrix.SetStorageOrder(matrix.storage_order_ == qvmatrix::StorageOrder::RowMajor
                               ? qvmatrix::StorageOrder::ColumnMajor
                               : qvmatrix::StorageOrder::RowMajor);
    // WriteBytes ignores its pointer and never touches fData, so a null source can be the sink.
    Source sink(nullptr, 0);
    (void)matrix.Serialize(sink);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    exercise<qvmatrix::QVMatrix<3, 3>>(data, size);
    exercise<qvmatrix::QVMatrix<12, 1>>(data, size);
    exercise<qvmatrix::QVMatrix<9, 9>>(data, size);
    exercise<qvmatrix::QVMatrix<3, 1, int>>(data, size);
    return 0;
}

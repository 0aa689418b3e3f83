/*
 * Converts reverse tables between nested vectors, a flat cell array and a headerless byte stream.
 * In each form the order is layer, row, cell; in bytes a cell is theta then phi, as little-endian
 * 16-bit values. A file holds two tables back to back, and since it carries no sizes, reader and
 * writer depend on the same table dimensions.
 */
#include "ReverseLUTFile.h"

#include "LittleEndian.h"
#include "LumoLog.h"
#include "platform/regular_file.h"

namespace lumo {

namespace {

constexpr size_t kCellBytes = 4;
// A reverse-table file is read only up to its known size; anything larger is not waited for.
constexpr uint64_t kMaxReadBytes = 1 << 20;

void appendInt16(std::string &bytes, int16_t value) {
    // Works on the unsigned value so that the shift brings in zeros: -170 is 0xFF56 and is written
    // as 56 FF.
    const auto u = static_cast<uint16_t>(value);
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
}

// Reads one channel from `bytes` at `offset`, appending rows and layers as they complete.
bool readChannel(const std::string &bytes, size_t &offset, ReverseLUT &out) {
    for (size_t l = 0; l < kNumOfLUT; ++l) {
        std::vector<std::vector<ReverseLUTCell>> layer;
        for (size_t j = 0; j < kRevLutSize; ++j) {
            std::vector<ReverseLUTCell> row;
            for (size_t k = 0; k < kRevLutSize; ++k) {
                // offset moves only after this test passes, so it never exceeds the size and the
                // unsigned subtraction cannot wrap. A short file leaves the finished layers in out
                // and drops the partial one.
                if (bytes.size() - offset < kCellBytes) {
                    return false;
                }
                const auto *at = reinterpret_cast<const uint8_t *>(bytes.data() + offset);
                row.push_back({bytes::readLE<int16_t>(at), bytes::readLE<int16_t>(at + 2)});
                offset += kCellBytes;
            }
            layer.push_back(std::move(row));
        }
        out.push_back(std::move(layer));
    }
    return true;
}

} // namespace

bool hasReverseLUTShape(const ReverseLUT &table) {
    if (table.size() != kNumOfLUT) {
        return false;
    }
    for (const auto &layer : table) {
        if (layer.size() != kRevLutSize) {
            return false;
        }
        for (const auto &row : layer) {
            if (row.size() != kRevLutSize) {
                return false;
            }
        }
    }
    return true;
}

// Appends without a header or shape check; two calls on one string give the layout that
// readReverseLUTsFromFile expects.
void appendReverseLUTBytes(const ReverseLUT &table, std::string &bytes) {
    for (const auto &layer : table) {
        for (const auto &row : layer) {
            for (const ReverseLUTCell &cell : row) {
                appendInt16(bytes, cell.theta);
                appendInt16(bytes, cell.phi);
            }
        }
    }
}

bool readReverseLUTsFromFile(const std::string &path, ReverseLUT &out5, ReverseLUT &out9) {
    generalLog().notice("readReverseLUTsFromFile starts");
    const platform::RegularFileRead file = platform::readRegularFile(path, kMaxReadBytes);
    if (file.status != platform::RegularFileRead::Status::Ok) {
        generalLog().notice("cannot open reverse LUT file");
        return false;
    }
    size_t offset = 0;
    // The second table starts where the first ended, and is not touched if the first is
    // incomplete. Both outputs are appended to, so they should be empty on entry; after false they
    // may hold part of a table. Bytes after the second table are ignored.
    return readChannel(file.bytes, offset, out5) && readChannel(file.bytes, offset, out9);
}

ReverseLUT reverseLUTFromLinearArray(const ReverseLUTCell *cells) {
    ReverseLUT table(kNumOfLUT);
    for (size_t l = 0; l < kNumOfLUT; ++l) {
        table[l].resize(kRevLutSize);
        for (size_t j = 0; j < kRevLutSize; ++j) {
            // Cell k of row j in layer l sits at kRevLutSize * (kRevLutSize * l + j) + k. No
            // length is passed, so the array must hold all kNumOfLUT layers.
            const ReverseLUTCell *row = cells + kRevLutSize * kRevLutSize * l + kRevLutSize * j;
            table[l][j].assign(row, row + kRevLutSize);
        }
    }
    return table;
}

} // namespace lumo

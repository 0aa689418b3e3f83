// The host link's frame reader over a pairing connection that hands out the input in pieces.
// The first byte sets the largest piece and whether a "nothing yet" comes between pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "HostLink.h"

namespace {

class PiecewiseConnection : public platform::brantle::Connection {
public:
    PiecewiseConnection(const uint8_t *data, size_t size, size_t piece, bool pauses)
        : fData(data), fSize(size), fPiece(piece), fPauses(pauses) {}
    int socket() const override { return -1; }
    long send(const uint8_t *, size_t count) override { return static_cast<long>(count); }
    long receive(uint8_t *buffer, size_t count) override {
        if (fPauses && (fTurn++ % 2) == 1) {
            return 0;
        }
        if (fAt == fSize) {
            return -1;
        }
        const size_t n = std::min({count, fPiece, fSize - fAt});
        std::memcpy(buffer, fData + fAt, n);
        fAt += n;
        return static_cast<long>(n);
    }
    void disconnect() override {}

private:
    const uint8_t *fData;
    size_t fSize;
    size_t fPiece;
    bool fPauses;
    size_t fAt = 0;
    unsigned fTurn = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    PiecewiseConnection connection(data + 1, size - 1, static_cast<size_t>(data[0] & 0x7F) + 1, data[0] & 0x80);
    const harrowd::HostFrameOptions options{std::chrono::milliseconds(50), std::chrono::milliseconds(0)};
    (void)harrowd::receiveHostMessage(connection, options);
    return 0;
}

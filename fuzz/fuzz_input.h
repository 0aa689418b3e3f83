// Reads a fuzz input as a stream of bytes, scalars, texts and byte strings; past its end every
// read gives zeros, so any input builds something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzing {

class Input {
public:
    Input(const uint8_t *data, size_t size) : fData(data), fSize(size) {}
    bool empty() const { return fSize == 0; }
    uint8_t byte() {
        if (fSize == 0) {
            return 0;
        }
        --fSize;
        return *fData++;
    }
    template <class T> T scalar() {
        uint8_t bytes[sizeof(T)] = {};
        for (auto &b : bytes) {
            b = byte();
        }
        T out;
        std::memcpy(&out, bytes, sizeof(T));
        return out;
    }
    // Printable ASCII, up to 11 characters.
    std::string text() {
        std::string out(byte() % 12, ' ');
        for (char &c : out) {
            c = static_cast<char>(0x20 + byte() % 0x5f);
        }
        return out;
    }
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> out(byte() % 24);
        for (auto &b : out) {
            b = byte();
        }
        return out;
    }

private:
    const uint8_t *fData;
    size_t fSize;
};

} // namespace fuzzing

// Crash logs for tests, laid out as the chip writes them: the crash code at 12, sections from 32
// (16-byte header: tag, unused word, version, size of the whole section).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumotest {

constexpr uint32_t kCrashStringTag = 0x43737472;
constexpr uint32_t kRegionsTag = 0x43636470;

struct Region {
    uint64_t address;
    uint32_t length;
};

class CrashLogBuilder {
public:
    explicit CrashLogBuilder(uint32_t crashCode) : fBytes(32, 0) { put(12, crashCode, 4); }

    // A section with any header fields; the body follows the 16-byte header.
    CrashLogBuilder &section(uint32_t tag, uint32_t version, uint32_t size, const std::vector<uint8_t> &body) {
        const size_t at = fBytes.size();
        fBytes.resize(at + 16, 0);
        put(at, tag, 4);
        put(at + 8, version, 4);
        put(at + 12, size, 4);
        fBytes.insert(fBytes.end(), body.begin(), body.end());
        return *this;
    }
    CrashLogBuilder &crashString(const std::string &text, uint32_t version = 0x101) {
        std::vector<uint8_t> body(4, 0); // the text starts at section offset 20
        body.insert(body.end(), text.begin(), text.end());
        return section(kCrashStringTag, version, static_cast<uint32_t>(16 + body.size()), body);
    }
    CrashLogBuilder &regions(const std::vector<Region> &regions, uint32_t version = 0x200) {
        std::vector<uint8_t> body;
        for (const Region &r : regions) {
            const size_t at = body.size();
            body.resize(at + 20, 0);
            for (size_t i = 0; i < 8; ++i) {
                body[at + i] = static_cast<uint8_t>(r.address >> (8 * i));
            }
            for (size_t i = 0; i < 4; ++i) {
                body[at + 16 + i] = static_cast<uint8_t>(r.length >> (8 * i));
            }
        }
        return section(kRegionsTag, version, static_cast<uint32_t>(16 + body.size()), body);
    }
    CrashLogBuilder &pad(size_t size) {
        fBytes.resize(size, 0);
        return *this;
    }
    CrashLogBuilder &put(size_t offset, uint64_t value, size_t width) {
        if (fBytes.size() < offset + width) {
            fBytes.resize(offset + width, 0);
        }
        for (size_t i = 0; i < width; ++i) {
            fBytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return fBytes; }

private:
    std::vector<uint8_t> fBytes;
};

} // namespace lumotest

// Regulatory data files: every one begins with a common 178-byte header and is guarded by a
// CRC-32 over the whole file, taken with the CRC field itself as zero. The utility reads and
// checks that header, checks the CRC, decompresses gzip files and answers questions about a
// file. It keeps no state; failures are a false (or 0) result and one log line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace fileutil {

inline constexpr size_t kHeaderSize = 178;
inline constexpr size_t kCrcOffset = 174;
// Decompressed output larger than this is refused (a whole global tile is 810,184 bytes).
inline constexpr size_t kMaxDecompressedBytes = 1 << 20;

struct Header {
    int32_t endian = 0; // 1 little-endian, 2 big-endian
    uint8_t headerVersion = 0;
    std::string type;
    uint16_t version = 0;
    std::string copyright;
    uint32_t timestamp = 0; // seconds since 2001-01-01 00:00:00 UTC; 0: none
    uint32_t expiration = 0;
    uint32_t dataSizeBytes = 0;
    uint32_t crc = 0;
    // The global tile file's extension.
    float binSize = 0;
    int8_t minLat = 0;
    int8_t maxLat = 0;
};

// A field of a data file in its byte order.
uint32_t read32(const uint8_t *p, bool bigEndian);

bool fileExists(const std::string &path);
int64_t fileSize(const std::string &path);
double fileAgeSeconds(const std::string &path);
bool getHeader(const std::string &path, Header &header);
// From an open file at its start; leaves it at offset 178.
bool getHeader(std::FILE *file, Header &header);
void printHeader(const Header &header);
bool isExpired(const std::string &path);
bool isCrcOkay(const std::string &path);
bool decompress(const std::string &src, const std::string &dst);

} // namespace fileutil

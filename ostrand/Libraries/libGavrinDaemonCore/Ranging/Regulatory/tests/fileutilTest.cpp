/*
 * Checks fileutil's header reading, CRC check, expiry, file facts and gzip decompression against
 * real files in a temporary state root. Headers are built byte by byte here, independently of the
 * code under test, given a CRC where needed and written to disk by the fixture. The tests compare
 * return values and, for most failures, the log line a CaptureSink collected, so a sink has to
 * exist before the call it observes.
 */
#include "fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_root.h"

namespace {

using platform::log::CaptureSink;
using Bytes = std::vector<uint8_t>;

// A header laid out by hand: endian byte, header version, 30-byte type, 16-bit version,
// 128-byte copyright, then timestamp, expiration, data size and CRC.
Bytes header(uint8_t endian, uint8_t headerVersion, uint16_t version, uint32_t timestamp = 0, uint32_t expiration = 0,
             uint32_t dataSize = 0, uint32_t crc = 0) {
    // The offsets below add up to 178: 2 + 30 + 2 + 128 + four 4-byte numbers. The zero fill also
    // pads and terminates the two texts.
    Bytes b(178, 0);
    b[0] = endian;
    b[1] = headerVersion;
    const std::string type = "GvGlobalTile", copyright = "(c) test";
    std::copy(type.begin(), type.end(), b.begin() + 2);
    std::copy(copyright.begin(), copyright.end(), b.begin() + 34);
    const bool big = endian == 2;
    // Writes the low width bytes of v at an offset. Version 0x0102 at 32 becomes 02 01 in little
    // endian and 01 02 in big endian; an endian byte other than 2, valid or not, gives little
    // endian.
    auto put = [&](size_t at, uint32_t v, int width) {
        for (int i = 0; i < width; ++i) {
            b[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    put(32, version, 2);
    put(162, timestamp, 4);
    put(166, expiration, 4);
    put(170, dataSize, 4);
    put(174, crc, 4);
    return b;
}

// Takes its argument by value, so the caller's stored CRC survives the zeroing. The inner crc32
// call with Z_NULL only yields zlib's starting value.
uint32_t crcWithFieldZero(Bytes b) {
    for (size_t i = 174; i < 178; ++i) {
        b[i] = 0;
    }
    return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

// Stores the CRC in little-endian order, so it suits headers made with endian 1. Call it last: a
// later change to the bytes makes the CRC stale.
void sealLittle(Bytes &b) {
    const uint32_t c = crcWithFieldZero(b);
    for (int i = 0; i < 4; ++i) {
        b[174 + i] = static_cast<uint8_t>(c >> (8 * i));
    }
}

class FileUtil : public ::testing::Test {
protected:
    std::string write(const std::string &name, const Bytes &bytes) {
        const std::string path = root.path() + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return path;
    }
    std::string gz(const std::string &name, const Bytes &bytes) {
        const std::string path = root.path() + "/" + name;
        gzFile f = gzopen(path.c_str(), "wb");
        // An empty vector may have a null data pointer, so nothing is written; gzclose still
        // finishes a valid gzip stream of zero bytes.
        if (!bytes.empty()) {
            gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
        }
        gzclose(f);
        return path;
    }
    platform::testing::TempStateRoot root;
};

TEST_F(FileUtil, HeaderFailuresNameTheirCause) {
    Bytes shortFile = header(1, 1, 1);
    shortFile.resize(177);
    struct Case {
        Bytes bytes;
        const char *line;
    };
    // Each entry breaks one thing and leaves the rest acceptable, so the expected cause is the
    // only one. The first text holds %s because the path is known only at run time.
    const std::vector<Case> cases = {
        {shortFile, "fileutil,getHeader,failed,file,%s,fileToSmall,size,177,expected,178"},
        {header(0, 1, 1), "fileutil,getHeader,failed,badEndianValue,0"},
        {header(3, 1, 1), "fileutil,getHeader,failed,badEndianValue,3"},
        {header(1, 0, 1), "fileutil,getHeader,failed,invalidHeaderVersion,0"},
        {header(2, 1, 0), "fileutil,getHeader,failed,invalidFileVersion,0"},
    };
    for (const Case &c : cases) {
        CaptureSink sink;
        const std::string path = write("h", c.bytes);
        fileutil::Header h;
        EXPECT_FALSE(fileutil::getHeader(path, h));
        std::string line = c.line;
        if (auto at = line.find("%s"); at != std::string::npos) {
            line.replace(at, 2, path);
        }
        EXPECT_TRUE(sink.contains(platform::log::Level::Error, line)) << line;
    }
    CaptureSink sink;
    fileutil::Header h;
    EXPECT_FALSE(fileutil::getHeader(root.path() + "/none", h));
    EXPECT_TRUE(sink.contains("fileutil,getHeader,failed,doesNotExist," + root.path() + "/none"));
    EXPECT_FALSE(fileutil::getHeader(static_cast<std::FILE *>(nullptr), h));
    EXPECT_TRUE(sink.contains("fileutil,getHeader,failed,attemptOnInvalidFileHandle"));
    // From an open file the count read is logged.
    std::FILE *f = std::fopen(write("short", shortFile).c_str(), "rb");
    EXPECT_FALSE(fileutil::getHeader(f, h));
    std::fclose(f);
    EXPECT_TRUE(sink.contains("fileutil,getHeader,failed,fileToSmall,size,177,expected,178"));
}

TEST_F(FileUtil, ByteOrderAppliesToNumbersOnly) {
    for (uint8_t endian : {1, 2}) {
        // No two bytes within a number are alike, so a swapped read shows: 0x0102 would come back
        // as 0x0201. The CRC is arbitrary, and getHeader must succeed all the same.
        Bytes b = header(endian, 7, 0x0102, 0x0A0B0C0D, 0x11121314, 0x21222324, 0x31323334);
        std::fill(b.begin() + 2, b.begin() + 32, 'T');   // 30 characters, no terminator
        std::fill(b.begin() + 34, b.begin() + 162, 'C'); // 128 characters, no terminator
        fileutil::Header h;
        const std::string path = write("h", b);
        ASSERT_TRUE(fileutil::getHeader(path, h));
        EXPECT_EQ(h.endian, endian);
        EXPECT_EQ(h.headerVersion, 7);
        EXPECT_EQ(h.version, 0x0102);
        EXPECT_EQ(h.timestamp, 0x0A0B0C0Du);
        EXPECT_EQ(h.expiration, 0x11121314u);
        EXPECT_EQ(h.dataSizeBytes, 0x21222324u);
        EXPECT_EQ(h.crc, 0x31323334u);
        // Exact lengths show that the reader stops at the field's end instead of searching for a
        // zero, which would run into the version or the timestamp.
        EXPECT_EQ(h.type, std::string(30, 'T'));
        EXPECT_EQ(h.copyright, std::string(128, 'C'));
        std::FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_TRUE(fileutil::getHeader(f, h));
        EXPECT_EQ(std::ftell(f), 178);
        std::fclose(f);
    }
}

TEST_F(FileUtil, CrcCoversTheWholeFileWithItsFieldAsZero) {
    Bytes headerOnly = header(1, 1, 1);
    sealLittle(headerOnly);
    EXPECT_TRUE(fileutil::isCrcOkay(write("178", headerOnly)));

    // The data size field stays 0 although 40000 bytes follow, so the check has to run to the end
    // of the file and not by that field.
    Bytes big = header(2, 1, 1);
    big.resize(178 + 40000, 0x5A); // more than two read buffers
    const uint32_t c = crcWithFieldZero(big);
    for (int i = 0; i < 4; ++i) {
        big[174 + i] = static_cast<uint8_t>(c >> (8 * (3 - i)));
    }
    EXPECT_TRUE(fileutil::isCrcOkay(write("big", big)));

    // Another stored CRC: the computed one stays, so the mismatch shows both.
    Bytes other = big;
    // Byte 177 is the lowest CRC byte in big-endian order, so the stored value becomes c ^ 0xFF
    // while the computed one remains c.
    other[177] ^= 0xFF;
    CaptureSink sink;
    const std::string path = write("other", other);
    EXPECT_FALSE(fileutil::isCrcOkay(path));
    char line[200];
    std::snprintf(line, sizeof line, "crcMismatch,onFile,%08x,calculated,%08x", c ^ 0xFFu, c);
    EXPECT_TRUE(sink.contains(line)) << line;

    Bytes damaged = big;
    damaged[30000] ^= 1;
    EXPECT_FALSE(fileutil::isCrcOkay(write("damaged", damaged)));
    EXPECT_FALSE(fileutil::isCrcOkay(root.path() + "/none"));
    EXPECT_TRUE(sink.contains("fileutil,isCrcOkay,getHeaderFailed," + root.path() + "/none"));
}

TEST_F(FileUtil, ExpiryAndFileFacts) {
    platform::testing::ScopedFakeClock clock;
    // Header times count seconds from this point, the start of 2001 in Unix time, so the fake
    // clock stands at 1000 on their scale.
    const int64_t y2001 = 978307200;
    clock->setWallTime({y2001 + 1000, 0});
    struct Case {
        uint32_t timestamp, expiration;
        bool expired;
    };
    // Expiry needs timestamp + expiration below the current 1000: 900 + 100 is 1000 and still
    // valid, 899 + 100 is 999 and expired. With both fields zero the sum would also be past, yet
    // such a file must not expire.
    for (const Case &c : std::vector<Case>{{0, 0, false}, {900, 100, false}, {899, 100, true}, {1000, 0, false}}) {
        EXPECT_EQ(fileutil::isExpired(write("e", header(1, 1, 1, c.timestamp, c.expiration))), c.expired)
            << c.timestamp << " " << c.expiration;
    }
    const std::string missing = root.path() + "/none";
    EXPECT_FALSE(fileutil::fileExists(missing));
    EXPECT_EQ(fileutil::fileSize(missing), 0);
    EXPECT_EQ(fileutil::fileAgeSeconds(missing), 0);
    EXPECT_FALSE(fileutil::isExpired(missing));
    const std::string path = write("f", Bytes(300));
    EXPECT_EQ(fileutil::fileSize(path), 300);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file's time comes from the system, not the fake clock, so the clock is set relative to
    // it; equal nanoseconds make the age exactly 10.
    clock->setWallTime({st.st_mtim.tv_sec + 10, st.st_mtim.tv_nsec});
    EXPECT_DOUBLE_EQ(fileutil::fileAgeSeconds(path), 10.0);
}

TEST_F(FileUtil, DecompressEndsAtTheStreamsEnd) {
    const std::string dst = root.path() + "/out";
    // Multiples of the 16384-byte buffer included: the empty read at the end ends the stream.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{32768}, size_t{1} << 20}) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) {
            // i * 7 repeats every 256 bytes and i / 256 shifts each such block by one, so a lost
            // or repeated block is noticed.
            bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
        }
        ASSERT_TRUE(fileutil::decompress(gz("in.gz", bytes), dst)) << size;
        std::ifstream in(dst, std::ios::binary);
        const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, bytes) << size;
        struct stat st {};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(FileUtil, DecompressFailuresNameTheirCause) {
    const std::string dst = root.path() + "/out";
    CaptureSink sink;
    // A run of equal bytes compresses to far less than the limit, so it is the decompressed size
    // that is refused.
    const std::string big = gz("big.gz", Bytes((size_t{1} << 20) + 1, 1));
    EXPECT_FALSE(fileutil::decompress(big, dst));
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "fileutil,decompress,tooLarge," + big));

    Bytes damaged;
    {
        Bytes varied(50000);
        for (size_t i = 0; i < varied.size(); ++i) {
            varied[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        }
        const std::string whole = gz("whole.gz", varied);
        std::ifstream in(whole, std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // gzopen writes a 10-byte header, so starting at 20 leaves it intact: opening succeeds and
        // the failure comes from reading.
        for (size_t i = 20; i < 60; ++i) {
            damaged[i] = 0xFF; // no valid deflate block
        }
    }
    const std::string cut = write("damaged.gz", damaged);
    EXPECT_FALSE(fileutil::decompress(cut, dst));
    EXPECT_TRUE(sink.contains("fileutil,decompress,cantReadCompressedFile," + cut));

    EXPECT_FALSE(fileutil::decompress(root.path() + "/none.gz", dst));
    EXPECT_TRUE(sink.contains("fileutil,decompress,cantOpenSrcFile," + root.path() + "/none.gz"));

    // A link at the destination is never followed.
    const std::string target = write("target", Bytes{1, 2, 3});
    const std::string link = root.path() + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(fileutil::decompress(gz("small.gz", Bytes(10, 9)), link));
    EXPECT_TRUE(sink.contains("fileutil,decompress,cantOpenDstFile," + link));
    // Still three bytes: the refused call neither truncated nor wrote the link's target.
    EXPECT_EQ(fileutil::fileSize(target), 3);
}

} // namespace

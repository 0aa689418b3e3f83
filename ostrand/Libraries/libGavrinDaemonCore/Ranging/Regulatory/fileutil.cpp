/*
 * Reads and checks the fixed header of a data file, verifies its checksum and expiration, and
 * unpacks gzip files. The path form of getHeader vets the file, then hands an open handle to the
 * form that decodes the bytes; isExpired and isCrcOkay both start from it. The functions share no
 * mutable state and open files afresh on each call. Failures come back as false or 0, and callers
 * that need the cause find it in the log where one is written.
 */
#include "fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "LumoLog.h"
#include "platform/clock.h"

namespace fileutil {
namespace {

// 11323 days of 86400 seconds. It shifts the 1970-based wall clock to the 2001-based count that
// header timestamps are compared in.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr size_t kBufferSize = 16384;

const platform::log::Channel &log() { return lumo::generalLog(); }

double wallNow() {
    const platform::clock::WallTime wall = platform::clock::wallTime();
    return static_cast<double>(wall.seconds) + static_cast<double>(wall.nanoseconds) / 1e9;
}

// Bytes 01 02 give 0x0102 when big is set and 0x0201 otherwise.
uint16_t read16(const uint8_t *p, bool big) {
    return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// A NUL-padded text field; one that fills its width has no terminator.
std::string text(const uint8_t *p, size_t width) {
    // The width test comes before the byte test, so a full field never causes a read past its end.
    size_t n = 0;
    while (n < width && p[n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char *>(p), n);
}

} // namespace

// Each byte that is shifted is widened to unsigned first; as a plain int, a top byte of 0x80 or
// more would overflow the sign bit when shifted by 24.
uint32_t read32(const uint8_t *p, bool big) {
    return big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
               : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

bool fileExists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An empty file and one that cannot be examined both give 0; fileExists tells them apart.
int64_t fileSize(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// A modification time ahead of the wall clock gives a negative age, and 0 also stands for a file
// that cannot be examined.
double fileAgeSeconds(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return wallNow() - (static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// Decodes from the handle's current position, so the caller must have it at the start of the file.
// Fields are filled in as they are checked, so after a false return the header may be partly
// written and must not be used.
bool getHeader(std::FILE *file, Header &header) {
    if (file == nullptr) {
        log().error("fileutil,getHeader,failed,attemptOnInvalidFileHandle");
        return false;
    }
    uint8_t b[kHeaderSize];
    const size_t n = std::fread(b, 1, sizeof b, file);
    if (n < sizeof b) {
        log().error("fileutil,getHeader,failed,fileToSmall,size,%lu,expected,%d", static_cast<unsigned long>(n),
                    static_cast<int>(kHeaderSize));
        return false;
    }
    header.endian = b[0];
    if (header.endian != 1 && header.endian != 2) {
        log().error("fileutil,getHeader,failed,badEndianValue,%d", header.endian);
        return false;
    }
    // The first byte decides how every later multi-byte field is read, so it has to be validated
    // before any of them.
    const bool big = header.endian == 2;
    header.headerVersion = b[1];
    if (header.headerVersion == 0) {
        log().error("fileutil,getHeader,failed,invalidHeaderVersion,%d", int{header.headerVersion});
        return false;
    }
    header.type = text(b + 2, 30);
    header.version = read16(b + 32, big);
    if (header.version == 0) {
        log().error("fileutil,getHeader,failed,invalidFileVersion,%d", int{header.version});
        return false;
    }
    header.copyright = text(b + 34, 128);
    header.timestamp = read32(b + 162, big);
    header.expiration = read32(b + 166, big);
    header.dataSizeBytes = read32(b + 170, big);
    header.crc = read32(b + 174, big);
    return true;
}

bool getHeader(const std::string &path, Header &header) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log().error("fileutil,getHeader,failed,doesNotExist,%s", path);
        return false;
    }
    // Signed arithmetic on off_t; a file of exactly kHeaderSize bytes, a header with no data,
    // passes.
    if (st.st_size <= static_cast<off_t>(kHeaderSize) - 1) {
        log().error("fileutil,getHeader,failed,file,%s,fileToSmall,size,%lu,expected,%d", path,
                    static_cast<unsigned long>(st.st_size), static_cast<int>(kHeaderSize));
        return false;
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        log().error("fileutil,getHeader,failed,file,%s,failedToOpen", path);
        return false;
    }
    const bool ok = getHeader(file, header);
    std::fclose(file);
    return ok;
}

void printHeader(const Header &h) {
    log().notice("endian,%d,headerVersion,%d,type,%s,version,%d,copyright,%s,timestamp,%u,expiration,%u,"
                 "dataSizeBytes,%u,crc,%u",
                 h.endian, int{h.headerVersion}, h.type, int{h.version}, h.copyright, h.timestamp, h.expiration,
                 h.dataSizeBytes, h.crc);
}

// The expiration is a lifetime counted from the timestamp: with timestamp 1000 and expiration 500,
// the file expires once the 2001-based clock passes 1500, not at 1500 itself. Subtracting in
// double avoids the 32-bit wrap that adding the two fields could cause. A zero timestamp never
// expires, and an unreadable header also gives false, so false alone does not show that the file
// is usable.
bool isExpired(const std::string &path) {
    Header header;
    if (!getHeader(path, header) || header.timestamp == 0) {
        return false;
    }
    return wallNow() - kSecondsFrom1970To2001 - static_cast<double>(header.timestamp) >
           static_cast<double>(header.expiration);
}

// The checksum covers the whole file, header included. The file is opened a second time so that
// reading starts again at byte 0, after getHeader has closed its own handle.
bool isCrcOkay(const std::string &path) {
    Header header;
    if (!getHeader(path, header)) {
        log().error("fileutil,isCrcOkay,getHeaderFailed,%s", path);
        return false;
    }
    printHeader(header);
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        log().error("fileutil,isCrcOkay,file,%s,cantOpen", path);
        return false;
    }
    // With a null buffer, zlib returns the starting value for a running checksum.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::vector<uint8_t> buffer(kBufferSize);
    size_t offset = 0;
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        // The CRC field enters as zero.
        for (size_t i = kCrcOffset; i < kCrcOffset + 4; ++i) {
            // Here i is a position in the file, and subtracting offset turns it into a buffer
            // index. Testing each byte separately keeps this right even if the field were split
            // across two reads.
            if (i >= offset && i < offset + n) {
                buffer[i - offset] = 0;
            }
        }
        crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
        offset += n;
        // A short read means end of file or an error. A file that is an exact multiple of the
        // buffer size takes one more pass with n at 0, which leaves the checksum unchanged.
        if (n < buffer.size()) {
            break;
        }
    }
    // The error flag belongs to the stream, so it must be fetched before fclose. Without it, a
    // failed read would be reported as a checksum mismatch.
    const bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) {
        log().error("fileutil,isCrcOkay,file,%s,readFailed", path);
        return false;
    }
    const auto computed = static_cast<uint32_t>(crc);
    if (computed != header.crc) {
        log().error("fileutil,isCrcOkay,file,%s,crcMismatch,onFile,%08x,calculated,%08x", path, header.crc, computed);
        return false;
    }
    return true;
}

// zlib passes input without a gzip header through unchanged, so a plain source is copied as it
// stands. The destination is truncated on opening and keeps whatever was written before a failure,
// so its contents count only when this returns true.
bool decompress(const std::string &src, const std::string &dst) {
    gzFile in = ::gzopen(src.c_str(), "rb");
    if (in == nullptr) {
        log().error("fileutil,decompress,cantOpenSrcFile,%s", src);
        return false;
    }
    // Never through a link someone left at the destination, and private to the daemon.
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        log().error("fileutil,decompress,cantOpenDstFile,%s", dst);
        ::gzclose(in);
        return false;
    }
    std::vector<uint8_t> buffer(kBufferSize);
    size_t total = 0;
    bool ok = false;
    for (;;) {
        if (::gzeof(in)) {
            // The end of the input is not the end of the stream when the stream was cut short.
            int error = Z_OK;
            ::gzerror(in, &error);
            if (error != Z_OK && error != Z_STREAM_END) {
                log().error("fileutil,decompress,cantReadCompressedFile,%s", src);
                break;
            }
            log().debug("fileutil,decompress,src,%s,dst,%s,done", src, dst);
            // The one place that reports success; every other way out of the loop leaves ok false.
            ok = true;
            break;
        }
        const int n = ::gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
        // A read that comes up empty at the end of the stream ends it (the end shows only
        // after a short read); any other empty or failed read is an error.
        if (n == 0 && ::gzeof(in)) {
            continue;
        }
        if (n <= 0) {
            log().error("fileutil,decompress,cantReadCompressedFile,%s", src);
            break;
        }
        // Checked before the write, so the output never grows past the limit, however far a small
        // source expands. A total exactly at the limit is still accepted.
        if (total + static_cast<size_t>(n) > kMaxDecompressedBytes) {
            log().error("fileutil,decompress,tooLarge,%s", src);
            break;
        }
        total += static_cast<size_t>(n);
        size_t written = 0;
        while (written < static_cast<size_t>(n)) {
            // write may take fewer bytes than asked, so the loop resumes at the first unwritten
            // byte; an interrupted call is simply repeated.
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n) - written);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                break;
            }
            written += static_cast<size_t>(w);
        }
        // The break above leaves only the inner loop, so a shortfall here is what marks a failed
        // write and ends the outer one.
        if (written < static_cast<size_t>(n)) {
            log().error("fileutil,decompress,cantWriteDecompressedFile,%s", dst);
            break;
        }
    }
    ::close(out);
    ::gzclose(in);
    return ok;
}

} // namespace fileutil

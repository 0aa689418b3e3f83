/*
 * Appends records to a file, each framed as a Protocol Buffers length-delimited field: tag byte,
 * varint length, then the bytes. open first closes any earlier file, and if it fails the stream
 * stays closed and append returns false. append sends a whole frame in one write and cuts off a
 * partial one, so that the file keeps ending on a record boundary.
 */
#include "platform/record_output_stream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "platform/log.h"

namespace platform {
namespace {

constexpr uint8_t kRecordFieldTag = 0x0A; // field 1, length-delimited

// Writes seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02, and 0 becomes a single zero byte.
void appendVarint(std::string &out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

} // namespace

RecordOutputStream::RecordOutputStream(const std::string &path, int mode) { open(path, mode); }

RecordOutputStream::~RecordOutputStream() { close(); }

bool RecordOutputStream::open(const std::string &path, int mode) {
    close();
    fPath = path;
    if (mode != kModeAppend) {
        log::platformChannel().error("RecordOutputStream: unknown open mode %d for %s", mode, path);
        return false;
    }
    int fd;
    do {
        // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a path whose
        // last part is a symbolic link, and a new file is accessible to its owner only.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        log::platformChannel().error("RecordOutputStream: cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    fFd = fd;
    return true;
}

bool RecordOutputStream::append(std::string_view record) {
    if (fFd < 0) {
        return false;
    }
    // A container message longer than this cannot be parsed back.
    if (record.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 16) {
        log::platformChannel().error("RecordOutputStream: record of %zu bytes too large for %s", record.size(), fPath);
        return false;
    }
    std::string frame;
    // Six bytes cover the tag and a varint of at most five bytes, enough for lengths below 2^31.
    frame.reserve(record.size() + 6);
    frame.push_back(static_cast<char>(kRecordFieldTag));
    appendVarint(frame, record.size());
    frame.append(record);

    ssize_t written;
    do {
        written = ::write(fFd, frame.data(), frame.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(frame.size())) {
        return true;
    }
    // Saved now because lseek and ftruncate may overwrite errno; a short write sets none, hence 0.
    const int error = written < 0 ? errno : 0;
    if (written > 0) {
        // A torn record would make the rest of the file unreadable: cut it off again. The file
        // offset stands just past the bytes this write appended.
        const off_t end = ::lseek(fFd, 0, SEEK_CUR);
        // If 7 bytes of a 12-byte frame reach a file of 100 bytes, the offset is 107 and the file
        // is cut back to 100.
        if (end < written || ::ftruncate(fFd, end - written) != 0) {
            log::platformChannel().error("RecordOutputStream: cannot remove a partial record from %s: %s", fPath,
                                         std::strerror(errno));
        }
    }
    log::platformChannel().error("RecordOutputStream: short write to %s (%zd of %zu bytes): %s", fPath, written,
                                 frame.size(), error != 0 ? std::strerror(error) : "no space");
    return false;
}

// Resetting the descriptor makes a second call harmless, which open and the destructor rely on.
void RecordOutputStream::close() {
    if (fFd >= 0) {
        ::close(fFd);
        fFd = -1;
    }
}

} // namespace platform

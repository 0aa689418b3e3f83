// An append-only file of records. Each record goes to the file as field 1 of a container
// message (tag 0x0A, varint length, the bytes), in one write, so the file as a whole always
// parses as one message with a repeated field of the records. Not safe for concurrent use:
// callers serialise their appends.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class RecordOutputStream {
public:
    // Write only, created with mode 0600 when missing, appended to when present, never through a
    // symbolic link.
    static constexpr int kModeAppend = 0;

    RecordOutputStream() = default;
    // Opens at once; isOpen() tells whether that worked.
    RecordOutputStream(const std::string &path, int mode);
    ~RecordOutputStream();
    RecordOutputStream(const RecordOutputStream &) = delete;
    RecordOutputStream &operator=(const RecordOutputStream &) = delete;

    // Closes a file already open first. False (logged) for an unknown mode or a file that cannot
    // be opened; the path is kept either way. The path is used as given (callers resolve it
    // under the state root).
    bool open(const std::string &path, int mode);
    // False when the stream is closed or the write failed; a failed write leaves nothing of the
    // record in the file.
    bool append(std::string_view record);
    // Each append reaches the kernel at once: there is nothing to push, and no sync is asked.
    void flush() {}
    void close();

    bool isOpen() const { return fFd >= 0; }
    const std::string &path() const { return fPath; }

private:
    int fFd = -1;
    std::string fPath;
};

} // namespace platform

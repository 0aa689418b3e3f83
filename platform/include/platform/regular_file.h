// Reading files at paths that anyone may have put something else at: a FIFO, a device or a folder
// there is refused with an error that names it, never waited on or passed off as a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct RegularFileRead {
    enum class Status { Ok, Missing, Unreadable, TooLarge };
    Status status = Status::Missing;
    std::string bytes; // with Ok
    std::string error; // why, with every other status
    // The opened file's owner and permission bits, with Ok and TooLarge.
    uint32_t owner = 0;
    uint32_t mode = 0;
};

// Opens without blocking, refuses what is not a regular file, then reads it whole; a file larger
// than maxSize is refused unread.
RegularFileRead readRegularFile(const std::string &path, uint64_t maxSize);

// Why a file that readRegularFile read is not to be trusted as configuration: it is owned by
// neither root nor `ownUid`, or is writable by group or others. Nothing when it may be trusted.
std::optional<std::string> untrustedFileReason(const RegularFileRead &read, uint32_t ownUid);

// The size of the regular file at the path; nothing, and `error` says why, when it is missing,
// cannot be opened or is not a regular file.
std::optional<uint64_t> regularFileSize(const std::string &path, std::string *error = nullptr);

} // namespace platform

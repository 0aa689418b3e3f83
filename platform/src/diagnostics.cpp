/*
 * Runs diagnostic reporters from a command line and packs files into a compressed tar archive.
 * extensionMain parses each argument into an identity, sets up a controller from the factory with
 * it and prints one JSON line per component. MutableArchive works in two steps: addURL checks a
 * path and remembers it, and archiveAsTempFileWithTemplate later opens the files, writing headers
 * and contents through a GzipFile into a new temporary file. Failures there are returned as error
 * values with a code, the path and a reason. The temporary directory is a process-wide setting
 * under its own mutex.
 */
#include "platform/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "platform/json.h"
#include "platform/log.h"

namespace platform::diagnostics {
namespace {

struct TemporaryDirectory {
    std::mutex mutex;
    std::string path;
};

TemporaryDirectory &temporary() {
    // Created on first use and not destroyed, so code that runs during exit can still lock its
    // mutex.
    static auto *t = new TemporaryDirectory;
    return *t;
}

Value archiveError(int code, const std::string &path, const std::string &reason) {
    auto info = std::make_shared<Dictionary>(Dictionary{{"path", Value(path)}, {"reason", Value(reason)}});
    return Value(ErrorValue{MutableArchive::kErrorDomain, code, info});
}

// A ustar header for a regular file of this name, mode, size and time.
bool tarHeader(const std::string &name, const struct stat &st, uint8_t (&header)[512]) {
    // The name field has 100 bytes. A name of exactly that length fills it and has no terminating
    // zero, which the format allows.
    if (name.empty() || name.size() > 100) {
        return false;
    }
    std::memset(header, 0, sizeof header);
    // width - 1 octal digits and a terminating zero; the callers' values fit.
    auto octal = [&](size_t offset, size_t width, uint64_t value) {
        // Fills in digits from the right and pads with '0'. For mode 0644 and width 8, bytes 100
        // to 106 become "0000644" and byte 107 is zero.
        for (size_t i = width - 1; i-- > 0; value >>= 3) {
            header[offset + i] = static_cast<uint8_t>('0' + (value & 7));
        }
        header[offset + width - 1] = 0;
    };
    std::memcpy(header, name.data(), name.size());
    octal(100, 8, st.st_mode & 07777);
    // Seven octal digits hold 21 bits; the mask cuts larger ids down to what fits.
    octal(108, 8, st.st_uid & 07777777);
    octal(116, 8, st.st_gid & 07777777);
    octal(124, 12, static_cast<uint64_t>(st.st_size));
    // Times before 1970 would be negative, which the octal field cannot express, so they become 0.
    octal(136, 12, static_cast<uint64_t>(st.st_mtime > 0 ? st.st_mtime : 0));
    // Type flag of a regular file.
    header[156] = '0';
    // Six bytes, so the string's terminating zero is copied as well; the format wants it there.
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The checksum is taken with its own eight bytes counted as spaces. It covers the whole
    // header, so the other fields must be complete before this point.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : header) {
        sum += b;
    }
    // Six digits and a zero fill bytes 148 to 154; the space after them ends the field in the
    // customary form.
    octal(148, 7, sum);
    header[155] = ' ';
    return true;
}

// Compresses what it is given and writes it to a descriptor that it does not own. After the first
// failure fOk stays false, and later calls fail without writing. finish() has to come last, since
// it ends the gzip stream.
class GzipFile {
public:
    explicit GzipFile(int fd) : fFd(fd) {
        // 15 is the largest window, and the added 16 makes zlib write a gzip header and trailer in
        // place of its own.
        fOk = deflateInit2(&fStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        // Kept apart from fOk, which a failed write can clear later while the stream still has to
        // be released.
        fInitialised = fOk;
    }
    ~GzipFile() {
        if (fInitialised) {
            deflateEnd(&fStream);
        }
    }
    bool write(const uint8_t *bytes, size_t count) { return pump(bytes, count, Z_NO_FLUSH); }
    bool finish() { return pump(nullptr, 0, Z_FINISH); }

private:
    bool pump(const uint8_t *bytes, size_t count, int flush) {
        if (!fOk) {
            return false;
        }
        fStream.next_in = const_cast<Bytef *>(bytes);
        fStream.avail_in = static_cast<uInt>(count);
        do {
            uint8_t out[65536];
            fStream.next_out = out;
            fStream.avail_out = sizeof out;
            const int rc = deflate(&fStream, flush);
            if (rc == Z_STREAM_ERROR) {
                return fOk = false;
            }
            const size_t produced = sizeof out - fStream.avail_out;
            // write() may take only part of the data, so this goes on from where it stopped.
            for (size_t done = 0; done < produced;) {
                const ssize_t n = ::write(fFd, out + done, produced - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return fOk = false;
                }
                done += static_cast<size_t>(n);
            }
        } while (fStream.avail_out == 0 || (flush == Z_FINISH && fStream.avail_in > 0));
        return true;
    }

    int fFd;
    z_stream fStream{};
    bool fOk = false;
    bool fInitialised = false;
};

std::string baseName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends one file; the file is checked again as it is opened, so a swap after addURL is caught.
bool appendFile(GzipFile &gz, const std::string &path, std::optional<Value> &error) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = archiveError(errno, path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    uint8_t header[512];
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= MutableArchive::kMaxFileSize &&
              tarHeader(baseName(path), st, header) && gz.write(header, sizeof header);
    if (!ok) {
        ::close(fd);
        error = archiveError(EINVAL, path, "not a regular file that can be archived");
        return false;
    }
    uint64_t remaining = static_cast<uint64_t>(st.st_size);
    uint8_t buf[65536];
    while (remaining > 0) {
        // Reads no further than the size in the header, so a file that grows meanwhile is cut at
        // that size. One that shrinks is an error, because the data would no longer match its
        // header.
        const ssize_t n = ::read(fd, buf, std::min<uint64_t>(sizeof buf, remaining));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || !gz.write(buf, static_cast<size_t>(n))) {
            ::close(fd);
            error = archiveError(n < 0 ? errno : EIO, path, n == 0 ? "shorter than when added" : "read failed");
            return false;
        }
        remaining -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    static const uint8_t zeros[512] = {};
    // Contents fill whole blocks of 512. A file of 1300 bytes leaves 276 in its last block and
    // gets 236 zeros; for 1024 the outer remainder turns 512 into 0.
    const size_t pad = (512 - static_cast<size_t>(st.st_size) % 512) % 512;
    if (!gz.write(zeros, pad)) {
        error = archiveError(EIO, path, "write failed");
        return false;
    }
    return true;
}

} // namespace

Reporter::~Reporter() = default;
ReporterController::~ReporterController() = default;

std::string temporaryDirectory() {
    std::lock_guard<std::mutex> lock(temporary().mutex);
    return temporary().path;
}

void setTemporaryDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(temporary().mutex);
    temporary().path = std::move(directory);
}

// Splits at the first colon only: "a:b:c" gives type "a" and identifier "b:c". "a" has no
// identifier, "a:" has an empty one, and ":b" has no type.
ComponentIdentity parseIdentity(std::string_view argument) {
    ComponentIdentity identity;
    const size_t colon = argument.find(':');
    const std::string_view type = argument.substr(0, colon);
    if (!type.empty()) {
        identity.type = std::string(type);
    }
    if (colon != std::string_view::npos) {
        identity.identifier = std::string(argument.substr(colon + 1));
    }
    return identity;
}

std::string reportLine(const ComponentIdentity &identity, bool present, const Dictionary &attributes) {
    auto text = [](const std::optional<std::string> &s) { return *json::encode(s ? Value(*s) : Value()); };
    std::string error;
    auto encoded = json::encode(Value(attributes), &error);
    // Attributes that cannot be encoded do not suppress the report: the reason is logged and the
    // line carries null for them.
    if (!encoded) {
        log::platformChannel().error("diagnostics: the attributes of %s cannot be written: %s",
                                     identity.type.value_or("(no type)"), error);
    }
    std::string line = "{\"type\":" + text(identity.type) + ",\"identifier\":" + text(identity.identifier);
    line += std::string(",\"present\":") + (present ? "true" : "false");
    return line + ",\"attributes\":" + encoded.value_or("null") + "}";
}

// Returns 2 when there are no arguments, 1 when the factory's object is no Reporter, and otherwise
// 0. A failure ends the run, but lines printed before it remain.
int extensionMain(int argc, char **argv, const PrincipalFactory &principal) {
    if (argc < 2) {
        std::cerr << "usage: " << (argc > 0 && argv[0] ? argv[0] : "extension") << " TYPE[:IDENTIFIER]...\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const ComponentIdentity identity = parseIdentity(argv[i] ? argv[i] : "");
        std::shared_ptr<ReporterController> controller = principal();
        // The cast gives null for a null controller too, so both cases end in the same message.
        auto *reporter = dynamic_cast<Reporter *>(controller.get());
        if (!reporter) {
            std::cerr << "the principal class answers no report\n";
            return 1;
        }
        // The reporter gets its identity and context before it is asked anything, so its answers
        // can depend on them.
        controller->setComponentIdentity(identity);
        reporter->setupWithContext(Context{});
        const bool present = reporter->isPresent();
        Dictionary attributes;
        reporter->populateAttributes(attributes);
        std::cout << reportLine(identity, present, attributes) << std::endl;
    }
    return 0;
}

std::shared_ptr<MutableArchive> MutableArchive::archive() { return std::make_shared<MutableArchive>(); }

bool MutableArchive::addURL(const std::string &path, std::optional<Value> &error) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so links fail the regular file test below instead of
    // being followed.
    if (::lstat(path.c_str(), &st) != 0) {
        error = archiveError(errno, path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = archiveError(EINVAL, path, "not a regular file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        error = archiveError(EFBIG, path, "larger than 64 MiB");
        return false;
    }
    // The same limit as in tarHeader, checked here so that the caller learns of it when adding the
    // file.
    if (baseName(path).size() > 100) {
        error = archiveError(ENAMETOOLONG, path, "name longer than 100 bytes");
        return false;
    }
    // Only the path is kept. The contents are read when the archive is written, so they are those
    // of that moment.
    fPaths.push_back(path);
    return true;
}

std::optional<std::string> MutableArchive::archiveAsTempFileWithTemplate(const std::string &nameTemplate,
                                                                         const std::string &directory,
                                                                         const std::string &suffix,
                                                                         std::optional<Value> &error) {
    // A '/' in either part of the name would put the file somewhere other than directly in the
    // folder.
    if (directory.empty() || nameTemplate.find('/') != std::string::npos || suffix.find('/') != std::string::npos) {
        error = archiveError(EINVAL, directory + "/" + nameTemplate, "no folder, or a name with a '/'");
        return std::nullopt;
    }
    std::string path = directory + "/" + nameTemplate + "-XXXXXX" + suffix;
    // Replaces the six X's in path itself, so path afterwards names the real file. The suffix
    // length tells mkstemps where the X's end, as in "report-XXXXXX.tar.gz".
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size())); // mode 0600
    if (fd < 0) {
        error = archiveError(errno, path, std::strerror(errno));
        return std::nullopt;
    }
    bool ok;
    {
        GzipFile gz(fd);
        ok = true;
        for (const std::string &file : fPaths) {
            if (!appendFile(gz, file, error)) {
                ok = false;
                break;
            }
        }
        // Two blocks of zeros mark the end of a tar archive. They belong inside the compressed
        // data, hence before finish().
        static const uint8_t end[1024] = {};
        if (ok && !(gz.write(end, sizeof end) && gz.finish())) {
            error = archiveError(EIO, path, "write failed");
            ok = false;
        }
    }
    // Some write errors appear only when the data is forced to disk or the file is closed, so both
    // results count before the archive is reported as written.
    if (ok && ::fsync(fd) != 0) {
        error = archiveError(errno, path, std::strerror(errno));
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = archiveError(errno, path, std::strerror(errno));
        ok = false;
    }
    // A half-written archive is removed. After success the file is left in place, and deleting it
    // is up to the caller.
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

} // namespace platform::diagnostics

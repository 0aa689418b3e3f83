/*
 * Sends and receives length-prefixed frames over a socket: four bytes of length, lowest byte
 * first, then the payload. read and write both try the socket without blocking and turn to waitFor
 * only when it is not ready. One deadline, fixed at the start, covers the whole frame. A failed
 * read or write can leave the stream inside a frame, after which the next bytes need not be a
 * length.
 */
#include "platform/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace platform::frame {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes; false on timeout.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        // The time left is cut to whole milliseconds, so 1 is added to keep poll from giving up
        // before the deadline. A wait above 60000 ms is done in slices, which also keeps the value
        // within int.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // let the read or write report it
        }
    }
}

enum class Got { Done, Closed, TimedOut, Failed };

// Reads exactly `count` bytes into `out` (appending), in pieces.
Got readExactly(int fd, size_t count, Data &out, Clock::time_point deadline, std::string &error) {
    constexpr size_t kPiece = 64 * 1024;
    size_t got = 0;
    // A count of 0 is Done at once without touching the socket, so an empty payload is valid.
    while (got < count) {
        // The buffer is extended one piece at a time, so a large announced length alone does not
        // allocate that much. 150000 bytes are asked for as 65536, 65536 and 18928 if each recv
        // fills its piece.
        const size_t piece = std::min(kPiece, count - got);
        const size_t at = out.size();
        out.resize(at + piece);
        const ssize_t n = ::recv(fd, out.data() + at, piece, MSG_DONTWAIT);
        if (n > 0) {
            out.resize(at + static_cast<size_t>(n));
            got += static_cast<size_t>(n);
            continue;
        }
        // Taken back before the checks below, so out holds just the bytes received.
        out.resize(at);
        if (n == 0) {
            return Got::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::string("recv: ") + std::strerror(errno);
            return Got::Failed;
        }
        if (!waitFor(fd, POLLIN, deadline)) {
            return Got::TimedOut;
        }
    }
    return Got::Done;
}

} // namespace

// 300 is 0x012C and is sent as 2C 01 00 00.
std::array<uint8_t, 4> encodeLength(uint32_t length) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

uint32_t decodeLength(std::span<const uint8_t, 4> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

ReadResult read(int fd, std::chrono::nanoseconds timeout, uint32_t maxPayload) {
    using Status = ReadResult::Status;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    ReadResult result;
    Data prefix;
    switch (readExactly(fd, 4, prefix, deadline, result.error)) {
    case Got::Done:
        break;
    case Got::Closed:
        // An end before the first byte falls between frames and is Closed; after one to three
        // bytes the frame is cut short and the status is Failed.
        result.status = prefix.empty() ? Status::Closed : Status::Failed;
        result.error = prefix.empty() ? "the peer closed the connection" : "the stream ended inside the length";
        return result;
    case Got::TimedOut:
        result.status = Status::TimedOut;
        result.error = "no complete length in time";
        return result;
    case Got::Failed:
        result.status = Status::Failed;
        return result;
    }
    result.length = decodeLength(std::span<const uint8_t, 4>(prefix.data(), 4));
    // Checked before the payload is read, so none of it is allocated and it stays in the socket.
    if (result.length > maxPayload) {
        result.status = Status::TooLong;
        result.error =
            "a payload of " + std::to_string(result.length) + " bytes, more than " + std::to_string(maxPayload);
        return result;
    }
    switch (readExactly(fd, result.length, result.payload, deadline, result.error)) {
    case Got::Done:
        result.status = Status::Ok;
        return result;
    case Got::Closed:
        result.status = Status::Failed;
        result.error = "the stream ended after " + std::to_string(result.payload.size()) + " of " +
                       std::to_string(result.length) + " payload bytes";
        break;
    case Got::TimedOut:
        result.status = Status::TimedOut;
        result.error = "the payload was not complete in time";
        break;
    case Got::Failed:
        result.status = Status::Failed;
        break;
    }
    // Cleared only after the message above has used the size; a partial payload is not handed out.
    result.payload.clear();
    return result;
}

bool write(int fd, std::span<const uint8_t> payload, std::chrono::nanoseconds timeout, std::string *error,
           uint32_t maxPayload) {
    auto fail = [&](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return false;
    };
    // This check comes before the first send, so nothing goes out, and the cast below cannot lose
    // bits.
    if (payload.size() > maxPayload) {
        return fail("a payload of " + std::to_string(payload.size()) + " bytes, more than " +
                    std::to_string(maxPayload));
    }
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    const auto prefix = encodeLength(static_cast<uint32_t>(payload.size()));
    for (std::span<const uint8_t> part : {std::span<const uint8_t>(prefix), payload}) {
        size_t sent = 0;
        while (sent < part.size()) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could end
            // the process.
            const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(std::string("send: ") + std::strerror(errno));
            }
            if (!waitFor(fd, POLLOUT, deadline)) {
                return fail("the frame was not sent in time");
            }
        }
    }
    return true;
}

} // namespace platform::frame

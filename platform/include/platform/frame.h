// Length-prefixed frames on a stream socket: a 4-byte little-endian payload length, then the
// payload. No magic, version or checksum; the reader bounds the length before reading on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/value.h"

namespace platform::frame {

inline constexpr uint32_t kMaxPayload = 0xA00000;

std::array<uint8_t, 4> encodeLength(uint32_t length);
uint32_t decodeLength(std::span<const uint8_t, 4> bytes);

struct ReadResult {
    enum class Status {
        Ok,       // payload holds the frame's payload
        Closed,   // the peer ended the stream before the frame began
        TooLong,  // the length is above the bound; nothing more was read
        TimedOut, // the frame was not complete in time
        Failed,   // the stream ended inside the frame, or a read failed
    };
    Status status = Status::Failed;
    Data payload;
    uint32_t length = 0; // the announced length, once read
    std::string error;   // why, with every status but Ok
};

// Reads one frame from a socket, waiting at most `timeout` for all of it.
ReadResult read(int fd, std::chrono::nanoseconds timeout, uint32_t maxPayload = kMaxPayload);

// Writes one frame to a socket within the timeout; false, and `error` says why, when the payload
// is above the bound, the peer has gone or time ran out.
bool write(int fd, std::span<const uint8_t> payload, std::chrono::nanoseconds timeout, std::string *error = nullptr,
           uint32_t maxPayload = kMaxPayload);

} // namespace platform::frame

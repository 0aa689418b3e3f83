// Remote interprocess messaging: message dictionaries over a connected TCP socket. Each message
// is a frame (platform/frame.h): a u32 little-endian length, at most kMaxFrameBytes, and a keyed
// archive of one dictionary under "root". No descriptors travel.
//
// A connection reads on a thread of its own and delivers each message, then at its end one error
// event, in order on the queue it was given. A peer silent for longer than the idle timeout is
// ended like one that closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/dispatch.h"
#include "platform/unix_socket.h"
#include "platform/value.h"

namespace platform::rqm::remote {

inline constexpr uint32_t kMaxFrameBytes = 0xA00000;

enum class Error { ConnectionInvalid, ConnectionInterrupted };
// "connection invalid", "connection interrupted".
const char *describe(Error error);

using Event = std::variant<Dictionary, Error>;
using EventHandler = std::function<void(const Event &event)>;

struct Options {
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    uint32_t maxFrameBytes = kMaxFrameBytes;
    // Longest wait for a reply to go out.
    std::chrono::nanoseconds sendTimeout = std::chrono::seconds(30);
};

// One frame's payload; nothing when the dictionary cannot be archived or is above the bound.
std::optional<Data> encodeFrame(const Dictionary &dictionary, uint32_t maxFrameBytes = kMaxFrameBytes,
                                std::string *error = nullptr);
// The dictionary of a frame's payload; nothing for anything else.
std::optional<Dictionary> decodeFrame(std::span<const uint8_t> payload, std::string *error = nullptr);

// Writes one message; false when it could not go out within the timeout.
bool sendFrame(int fd, const Dictionary &dictionary, std::chrono::nanoseconds timeout,
               uint32_t maxFrameBytes = kMaxFrameBytes, std::string *error = nullptr);

enum class ReadStatus { Ok, Ended, TimedOut, Bad };
// Reads one message, waiting at most the timeout for all of it.
ReadStatus readFrame(int fd, Dictionary &dictionary, std::chrono::nanoseconds timeout,
                     uint32_t maxFrameBytes = kMaxFrameBytes, std::string *error = nullptr);

// The reply dictionary for a message: empty, to be filled.
Dictionary createReply(const Dictionary &message);

class Connection {
public:
    // Wraps a connected socket; the connection is idle until activate. Nothing for a bad socket.
    static std::shared_ptr<Connection> create(UniqueFd fd, std::shared_ptr<DispatchQueue> queue, Options options = {});
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int socket() const;
    void setEventHandler(EventHandler handler);
    void activate();
    bool send(const Dictionary &message);
    // Ends the connection: no event is delivered afterwards.
    void cancel();

    struct State;

private:
    explicit Connection(std::shared_ptr<State> state);
    std::shared_ptr<State> fState;
};

} // namespace platform::rqm::remote

// Interprocess messaging between processes of one machine: a service listens at
// <root>/var/run/ostrand/rqm/<name>.sock (folder 0700, socket 0600) and sees each client as a
// peer connection that carries messages. A message is a u32 little-endian length and a keyed
// archive (platform/archive.h) of one dictionary under "root", at most kMaxMessageBytes, with up
// to kMaxDescriptors descriptors passed alongside its first byte.
//
// Events come as one of three kinds: a new peer connection (on a listener), a message (on a peer
// connection) or the error "connection invalid", which a peer connection delivers once, when its
// peer has ended or sent something that is not a message, and after which it is silent. The
// handlers of one listener or peer run one at a time, on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/power.h"
#include "platform/unix_socket.h"
#include "platform/value.h"

namespace platform::rqm {

inline constexpr uint32_t kMaxMessageBytes = 1 << 20;
inline constexpr size_t kMaxDescriptors = 4;
inline constexpr const char *kServiceFolder = "/var/run/ostrand/rqm";
inline constexpr const char *kMessageKey = "root";

// The resolved socket of a service; nothing for a name that is empty, starts with "." or holds
// "/" (no path is made from such a name).
std::optional<std::string> servicePath(const std::string &name);

struct Message {
    Dictionary dictionary;
    std::vector<UniqueFd> descriptors;
};

enum class Error { ConnectionInvalid };

class PeerConnection;
using Event = std::variant<std::shared_ptr<PeerConnection>, std::shared_ptr<Message>, Error>;
using EventHandler = std::function<void(const Event &event)>;

enum class EventType { PeerConnection, Dictionary, Error };
EventType typeOf(const Event &event);
const char *typeName(EventType type);
inline bool isConnectionInvalid(const Event &event) {
    return std::holds_alternative<Error>(event) && std::get<Error>(event) == Error::ConnectionInvalid;
}

// The message's archive; nothing when the dictionary cannot be archived or is above the bound.
std::optional<Data> encodeMessage(const Dictionary &dictionary, std::string *error = nullptr,
                                  uint32_t maxBytes = kMaxMessageBytes);
// The dictionary of an archive; nothing for anything else.
std::optional<Dictionary> decodeMessage(std::span<const uint8_t> payload, std::string *error = nullptr);

// Sends one message with its descriptors on a connected socket, waiting at most the timeout.
bool sendMessage(int fd, const Dictionary &dictionary, std::span<const int> descriptors,
                 std::chrono::nanoseconds timeout, std::string *error = nullptr);

enum class ReadStatus { Ok, Ended, Bad };
// Reads one message from a connected socket, waiting at most the timeout once it has begun.
// Ended: the peer closed before a message began. Bad: anything else that is not a whole message
// (descriptors received with it are closed).
ReadStatus readMessage(int fd, Message &message, std::chrono::nanoseconds timeout, std::string *error = nullptr);

// A client's connection to a service, connected within the timeout.
std::optional<UniqueFd> connectService(const std::string &name, std::chrono::nanoseconds timeout,
                                       std::string *error = nullptr);

class PeerConnection {
public:
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;

    // Set before resume.
    void setEventHandler(EventHandler handler);
    // Starts reading messages.
    void resume();
    // Stops reading; once it returns no handler of this peer runs any more (unless called from
    // one, which finishes).
    void cancel();
    // Sends a message back to the peer.
    bool send(const Dictionary &dictionary, std::span<const int> descriptors = {});

    struct State;

private:
    friend class Listener;
    explicit PeerConnection(std::shared_ptr<State> state);
    std::shared_ptr<State> fState;
};

struct ListenerOptions {
    // Longest wait for the rest of a message once its first byte came.
    std::chrono::nanoseconds messageTimeout = std::chrono::seconds(5);
};

class Listener {
public:
    // The listener of the named service, suspended; nothing (and `error` says why) when the name
    // is not a service name, another process serves it, or its socket cannot be made. A socket
    // left by an ended server is replaced.
    static std::shared_ptr<Listener> create(const std::string &name, std::string *error = nullptr,
                                            ListenerOptions options = {});
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    const std::string &path() const;
    void setEventHandler(EventHandler handler);
    void resume();
    // Stops accepting and cancels every peer connection; removes the socket.
    void cancel();

    struct State;

private:
    explicit Listener(std::shared_ptr<State> state);
    std::shared_ptr<State> fState;
};

// While a transaction is open the process is busy; through the platform's transaction recorder.
TransactionHandle beginTransaction(const std::string &name);
void endTransaction(const TransactionHandle &transaction);

} // namespace platform::rqm

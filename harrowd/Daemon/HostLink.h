// The daemon's host link: the service listener, the pairing check-in of each host connection,
// and on each connection one framed request read, processed and answered.
//
// A host frame is a u32 little-endian payload length (at most kMaxHostFrame) and the payload
// convertDictionaryToData writes. A request dictionary with "SerializedObject" is version 1 (an
// archived WLMessageRequest); any other goes whole to the version-0 processor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "WLMessageProcessor.h"
#include "platform/brantle.h"
#include "platform/dispatch.h"
#include "platform/read_source.h"
#include "platform/rqm.h"
#include "platform/value.h"

namespace harrowd {

inline constexpr uint32_t kMaxHostFrame = 0xA00000;
inline constexpr uint64_t kLargeBoardMessageSize = 0x4600000;

// The boards that take the larger message bound.
inline constexpr std::array<std::string_view, 4> kLargeMessageBoards = {"QB-101", "QB-102", "QB-201", "QB-202"};

// 0x4600000 for a board of kLargeMessageBoards, else 0xA00000, computed at the first call: every
// later call returns that first value, whatever model it is given.
uint64_t maxMessageSizeForModel(const std::string &model);

struct HostFrameOptions {
    // How long one frame may take in all; a host silent for longer is dropped.
    std::chrono::nanoseconds frameDeadline = std::chrono::seconds(30);
    // The longest single wait for the host's socket before a receive or send is tried again.
    std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);
};

// The request of one frame; nothing when the frame did not arrive whole in time, is above the
// bound, or is not a dictionary archive.
std::optional<platform::Dictionary> receiveHostMessage(platform::brantle::Connection &connection,
                                                       const HostFrameOptions &options = {});
// The payload length sent, or 0 when nothing was given, the archive is above the bound, or the
// frame did not go out whole in time.
uint32_t sendHostResponse(platform::brantle::Connection &connection,
                          const std::optional<platform::Dictionary> &response, const HostFrameOptions &options = {});

// The reply to one request, from a processor of its own.
platform::Dictionary replyToHostRequest(const platform::Dictionary &request, WLMessageProcessor &processor);

struct HostLinkOptions {
    HostFrameOptions frames;
    // Host connections served at once; a further check-in is disconnected.
    size_t maxConnections = 8;
    // A processor for each request; the shared plug-in manager's without one.
    std::function<std::unique_ptr<WLMessageProcessor>()> makeProcessor;
    // Where requests are handled; the global executor without one.
    std::shared_ptr<platform::ConcurrentExecutor> executor;
};

class HostLink : public std::enable_shared_from_this<HostLink> {
public:
    // The listener of the service, not yet resumed; nothing when it cannot be created.
    static std::shared_ptr<HostLink> create(const std::string &service, HostLinkOptions options = {},
                                            std::string *error = nullptr);
    ~HostLink();

    void resume();
    // Stops listening (tests); connections being served finish.
    void cancel();

    size_t activeConnections() const;

    void handleNewConnection(const platform::rqm::Event &event);
    void checkInHost(const platform::rqm::Event &message);
    void handleHostRequest(const std::shared_ptr<platform::DispatchReadSource> &source,
                           const std::shared_ptr<platform::brantle::Connection> &connection);
    void closeHostConnection(const std::shared_ptr<platform::brantle::Connection> &connection,
                             const platform::TransactionHandle &transaction);

private:
    HostLink(std::shared_ptr<platform::rqm::Listener> listener, HostLinkOptions options);

    std::shared_ptr<platform::rqm::Listener> fListener;
    HostLinkOptions fOptions;
    mutable std::mutex fMutex;
    size_t fActive = 0;
};

} // namespace harrowd

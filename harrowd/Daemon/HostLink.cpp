/*
 * Accepts host connections for one service, reads a single length-prefixed request from each and
 * writes back a single length-prefixed reply. Control moves through event handlers: a listener
 * event yields a peer connection, a peer's message carries the check-in info, and a successful
 * check-in gets a read source whose handler receives, processes and answers. That handler ends by
 * cancelling the source, and the cancel handler does the teardown, so a served request, a bad
 * frame and a caught exception leave by the same way. The count of active connections is shared
 * between handlers and changes only under the mutex.
 */
#include "HostLink.h"

#include <algorithm>
#include <poll.h>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessages.h"
#include "platform/frame.h"
#include "platform/plugin.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Dictionary;
using platform::Value;
using Clock = std::chrono::steady_clock;

// Upper bound of one payload receive and of one send. A 2500-byte payload goes out as 1024, 1024
// and 452 bytes when the host takes each piece whole.
constexpr size_t kChunk = 1024;

const platform::log::Channel &frameworkLog() { return platform::plugin::getLogHandle(1); }

// Gives an absolute point on the steady clock: retries do not restart the allowance, and a change
// of the wall clock does not move it.
Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Waits for the host's socket (at most one poll interval); false once the frame's time is up.
bool waitForHost(const platform::brantle::Connection &connection, short events, Clock::time_point deadline,
                 const HostFrameOptions &options) {
    // One clock reading serves both the check and the subtraction, so the time left is positive
    // once the check has passed.
    const auto now = Clock::now();
    if (now >= deadline) {
        return false;
    }
    // Takes the shorter of the poll interval and the time left: with 300 ms left and an interval
    // of 1 s, the wait is 300 ms.
    const auto wait = std::min(std::chrono::duration_cast<Clock::duration>(options.pollInterval), deadline - now);
    // The result of the poll is not needed: after readiness, a timeout or an interruption the
    // caller tries its receive or send again and learns the state from that. Rounding up matters,
    // as 0.4 ms cut down to 0 would turn the last stretch into a busy loop.
    pollfd p{connection.socket(), events, 0};
    (void)::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    // True means that time was left when the wait began, not that the socket is ready.
    return true;
}

enum class Received { Done, Failed, TimedOut };

// Fills `buffer` whole: a receive of 0 (nothing yet) waits for the host and tries again.
Received receiveExactly(platform::brantle::Connection &connection, uint8_t *buffer, size_t count,
                        Clock::time_point deadline, const HostFrameOptions &options) {
    size_t got = 0;
    while (got < count) {
        // A negative result ends the frame, 0 means nothing was there yet, and a positive one may
        // be less than was asked for, hence the offset and the loop.
        const long n = connection.receive(buffer + got, count - got);
        if (n < 0) {
            return Received::Failed;
        }
        if (n == 0) {
            if (!waitForHost(connection, POLLIN, deadline, options)) {
                return Received::TimedOut;
            }
            continue;
        }
        // The clamp keeps got at or below count whatever number is returned.
        got += std::min(static_cast<size_t>(n), count - got);
    }
    return Received::Done;
}

// Sends `bytes` whole; false when the host has gone or time ran out.
bool sendAll(platform::brantle::Connection &connection, const uint8_t *bytes, size_t count, Clock::time_point deadline,
             const HostFrameOptions &options) {
    size_t sent = 0;
    while (sent < count) {
        // A partial send resumes at the first unsent byte: if 600 of 1024 bytes were taken, the
        // next piece starts at offset 600.
        const long n = connection.send(bytes + sent, std::min(kChunk, count - sent));
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            if (!waitForHost(connection, POLLOUT, deadline, options)) {
                return false;
            }
            continue;
        }
        sent += std::min(static_cast<size_t>(n), count - sent);
    }
    return true;
}

bool hasKey(const Dictionary &dictionary, const char *key) { return dictionary.find(key) != dictionary.end(); }

} // namespace

uint64_t maxMessageSizeForModel(const std::string &model) {
    // The search runs once, even when the first calls are concurrent. Names are compared whole, so
    // a model that merely begins with a listed board gets kMaxHostFrame.
    static const uint64_t size =
        std::find(kLargeMessageBoards.begin(), kLargeMessageBoards.end(), model) != kLargeMessageBoards.end()
            ? kLargeBoardMessageSize
            : kMaxHostFrame;
    return size;
}

std::optional<Dictionary> receiveHostMessage(platform::brantle::Connection &connection,
                                             const HostFrameOptions &options) {
    // One deadline covers prefix and payload together: 10 s spent waiting for the prefix leave 20
    // of the default 30 for the rest.
    const auto deadline = deadlineAfter(options.frameDeadline);
    std::array<uint8_t, 4> lengthBytes{};
    if (receiveExactly(connection, lengthBytes.data(), lengthBytes.size(), deadline, options) != Received::Done) {
        frameworkLog().notice("Failed to receive the size of the message.\n");
        return std::nullopt;
    }
    const uint32_t length = platform::frame::decodeLength(lengthBytes);
    // The length is only the host's claim, so it is bounded before the reserve below; a prefix of
    // 0xFFFFFFFF would otherwise ask for almost 4 GiB. A length of exactly kMaxHostFrame passes.
    if (length > kMaxHostFrame) {
        frameworkLog().notice("Size of message is too long: %u.\n", length);
        return std::nullopt;
    }
    frameworkLog().notice("Start receiving from the brantle connection. Buffer size = %lu\n",
                          static_cast<unsigned long>(length));
    platform::Data payload;
    payload.reserve(length);
    std::array<uint8_t, kChunk> chunk{};
    // A length of 0 skips the loop, and the empty payload goes to convertDataToDictionary like any
    // other.
    size_t remaining = length;
    while (remaining > 0) {
        const size_t want = std::min(remaining, kChunk);
        const long n = connection.receive(chunk.data(), want);
        if (n < 0) {
            frameworkLog().notice("Failed to receive the message: the connection ended after %lu bytes.\n",
                                  static_cast<unsigned long>(payload.size()));
            return std::nullopt;
        }
        if (n == 0) {
            if (!waitForHost(connection, POLLIN, deadline, options)) {
                frameworkLog().notice("Failed to receive the message: nothing arrived in time after %lu bytes.\n",
                                      static_cast<unsigned long>(payload.size()));
                return std::nullopt;
            }
            continue;
        }
        // Must not exceed want: a larger value would read past the chunk in the insert and wrap
        // remaining, which is unsigned, to a huge number.
        const size_t got = std::min(static_cast<size_t>(n), want);
        payload.insert(payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        remaining -= got;
    }
    frameworkLog().notice("Done receiving from the brantle connection. Total received size = %lu\n",
                          static_cast<unsigned long>(payload.size()));
    return convertDataToDictionary(payload);
}

uint32_t sendHostResponse(platform::brantle::Connection &connection, const std::optional<Dictionary> &response,
                          const HostFrameOptions &options) {
    if (!response) {
        frameworkLog().notice("response pointer is NULL\n");
        return 0;
    }
    const auto data = convertDictionaryToData(response);
    // The archive is tested for presence before its size is read. The log line shows 0 when there
    // is no archive, and caps a huge size at UINT32_MAX so that the cast does not wrap.
    if (!data || data->size() > kMaxHostFrame) {
        frameworkLog().notice("Size of message is too long: %u.\n",
                              data ? static_cast<uint32_t>(std::min<size_t>(data->size(), UINT32_MAX)) : 0u);
        return 0;
    }
    // Nothing is lost in the narrowing, because the size is at most kMaxHostFrame here.
    const auto length = static_cast<uint32_t>(data->size());
    const auto deadline = deadlineAfter(options.frameDeadline);
    const auto lengthBytes = platform::frame::encodeLength(length);
    // The prefix goes first, since the reader learns from it how many payload bytes follow. Both
    // sends share the one deadline.
    if (!sendAll(connection, lengthBytes.data(), lengthBytes.size(), deadline, options)) {
        frameworkLog().notice("Failed to send the size of the message.\n");
        return 0;
    }
    frameworkLog().notice("Start sending to the brantle connection. Buffer size = %lu\n",
                          static_cast<unsigned long>(length));
    // A frame cut short is a failure: the host cannot tell it from a whole one.
    if (!sendAll(connection, data->data(), data->size(), deadline, options)) {
        frameworkLog().notice("Failed to send the message to the brantle connection.\n");
        return 0;
    }
    frameworkLog().notice("Done sending to the brantle connection. Total sent size = %lu\n",
                          static_cast<unsigned long>(length));
    return length;
}

Dictionary replyToHostRequest(const Dictionary &request, WLMessageProcessor &processor) {
    using platform::plugin::WLMessageRequest;
    using platform::plugin::WLMessageResponse;
    // The key's presence alone selects version 1. If its value is not data, the unarchiver is
    // given an empty optional.
    if (hasKey(request, kSerializedObjectKey)) {
        const Value &serialized = request.at(kSerializedObjectKey);
        std::optional<platform::Data> data;
        if (serialized.data()) {
            data = *serialized.data();
        }
        // Stays empty when decoding fails or yields another class. The processor is called even
        // then, so the host still receives an archived reply.
        std::optional<WLMessageRequest> message;
        if (auto object =
                OBKeyedUnarchiverRQM::unarchiveDataToObject(data, platform::plugin::WLMessage::supportedClasses())) {
            if (const auto *decoded = std::get_if<WLMessageRequest>(&*object)) {
                message = *decoded;
            } else {
                frameworkLog().error("Some other class type: %@\n", platform::archive::summary(*object));
            }
        }
        std::optional<WLMessageResponse> response;
        processor.processMessagev1(message, response);
        // Without a response a default Value is archived in its place, so a version-1 request is
        // answered with an archive either way.
        const platform::archive::Object object =
            response ? platform::archive::Object(*response) : platform::archive::Object(Value());
        frameworkLog().notice("Response: %@\n", platform::archive::summary(object));
        return OBKeyedArchiverRQM::archiveObjectToDict(object);
    }
    std::optional<Dictionary> response;
    // A non-zero status is only logged; whatever dictionary the processor left in the slot is
    // still the reply.
    if (processor.processMessage(Value(request), &response) != 0) {
        frameworkLog().error("Process message failed.\n");
    }
    // WLMessageProcessor itself fills an empty slot, so this serves a processor from makeProcessor
    // that overrides processMessage and leaves it empty.
    if (!response) {
        return Dictionary{{kStatusKey, statusValue(kStatusNoResponse)}, {kErrorKey, Value(kNoResponseError)}};
    }
    frameworkLog().notice("Response:\n");
    for (const auto &[key, value] : *response) {
        // The entry under kDataKey is kept out of the log but stays in the reply.
        if (key != kDataKey) {
            frameworkLog().notice("key = %@, value = %@", platform::escapedPrefix(key, 64), platform::summary(value));
        }
    }
    return *response;
}

std::shared_ptr<HostLink> HostLink::create(const std::string &service, HostLinkOptions options, std::string *error) {
    auto listener = platform::rqm::Listener::create(service, error);
    if (!listener) {
        return nullptr;
    }
    // Both defaults are filled in before construction, so the handlers use the executor and
    // makeProcessor without testing for null.
    if (!options.executor) {
        options.executor = platform::ConcurrentExecutor::global();
    }
    if (!options.makeProcessor) {
        options.makeProcessor = [] { return std::make_unique<WLMessageProcessor>(); };
    }
    // The constructor is private, which rules out make_shared. Shared ownership is required, as
    // resume and checkInHost take weak and shared references to this object.
    return std::shared_ptr<HostLink>(new HostLink(std::move(listener), std::move(options)));
}

HostLink::HostLink(std::shared_ptr<platform::rqm::Listener> listener, HostLinkOptions options)
    : fListener(std::move(listener)), fOptions(std::move(options)) {}

HostLink::~HostLink() { fListener->cancel(); }

void HostLink::resume() {
    frameworkLog().notice("Handle connection\n");
    // This object owns the listener, so a strong capture in the listener's handler would form a
    // cycle and the destructor would never run. An event that comes after destruction is dropped.
    std::weak_ptr<HostLink> weak = weak_from_this();
    fListener->setEventHandler([weak](const platform::rqm::Event &event) {
        if (auto self = weak.lock()) {
            self->handleNewConnection(event);
        }
    });
    fListener->resume();
}

void HostLink::cancel() { fListener->cancel(); }

size_t HostLink::activeConnections() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fActive;
}

void HostLink::handleNewConnection(const platform::rqm::Event &event) {
    frameworkLog().notice("Got a connection %p", static_cast<const void *>(&event));
    const auto *peer = std::get_if<std::shared_ptr<platform::rqm::PeerConnection>>(&event);
    if (!peer || !*peer) {
        WL_LOG(4, "Failed to get a connection: %p\n", platform::rqm::typeName(platform::rqm::typeOf(event)));
        return;
    }
    std::weak_ptr<HostLink> weak = weak_from_this();
    (*peer)->setEventHandler([weak](const platform::rqm::Event &message) {
        if (auto self = weak.lock()) {
            self->checkInHost(message);
        }
    });
    (*peer)->resume();
}

void HostLink::checkInHost(const platform::rqm::Event &message) {
    frameworkLog().notice("Got an rqm message\n");
    // Sorted out first, so that a connection's invalidation is not reported as a failed check-in.
    if (platform::rqm::isConnectionInvalid(message)) {
        frameworkLog().notice("Got an invalid connection\n");
        return;
    }
    const auto *received = std::get_if<std::shared_ptr<platform::rqm::Message>>(&message);
    std::optional<platform::brantle::CheckInInfo> info;
    if (!received || !*received || platform::brantle::copyCheckInInfo(**received, info) != 0 || !info) {
        WL_LOG(4, "Failed to get brantle checkin info\n");
        return;
    }
    std::shared_ptr<platform::brantle::Connection> connection;
    const int code =
        platform::brantle::secureCheckIn({{platform::brantle::kCheckInConnectionInfoKey, *info}}, 0, connection);
    if (code != 0 || !connection) {
        WL_LOG(4, "Could not checkin with brantle: %d\n", code);
        return;
    }
    {
        // Check and increment share one lock, so two check-ins at the same moment cannot both take
        // the last place. With the default of 8, a ninth is disconnected. After the increment each
        // path has to give the place back exactly once.
        std::lock_guard<std::mutex> lock(fMutex);
        if (fActive >= fOptions.maxConnections) {
            WL_LOG(4, "Too many host connections (%lu): this one is disconnected\n",
                   static_cast<unsigned long>(fActive));
            connection->disconnect();
            return;
        }
        ++fActive;
    }
    auto source = platform::DispatchReadSource::create(connection->socket(), fOptions.executor);
    // No cancel handler is installed yet, so this path disconnects and lowers the count itself.
    if (!source) {
        WL_LOG(4, "Could not create brantle source");
        connection->disconnect();
        std::lock_guard<std::mutex> lock(fMutex);
        --fActive;
        return;
    }
    // Begun only once the source exists, so the failure path above has no transaction to end;
    // closeHostConnection ends this one.
    auto transaction = platform::rqm::beginTransaction(kServiceName);
    std::weak_ptr<platform::DispatchReadSource> weakSource = source;
    // The strong reference keeps this object alive while a connection is served, since
    // closeHostConnection still has to lower fActive. The event handler holds the source weakly,
    // so it does not add to the source's own lifetime.
    auto self = shared_from_this();
    source->setEventHandler([self, weakSource, connection] {
        if (auto s = weakSource.lock()) {
            self->handleHostRequest(s, connection);
        }
    });
    // The source keeps itself until its cancel handler has run.
    source->setCancelHandler(
        [self, connection, transaction, source] { self->closeHostConnection(connection, transaction); });
    // Comes last, so that both handlers are in place before the first event can arrive.
    source->resume();
}

void HostLink::handleHostRequest(const std::shared_ptr<platform::DispatchReadSource> &source,
                                 const std::shared_ptr<platform::brantle::Connection> &connection) {
    // A std::exception must not leave before the cancel at the end, or the connection, its
    // transaction and its place in fActive would stay taken.
    try {
        if (auto request = receiveHostMessage(*connection, fOptions.frames)) {
            frameworkLog().notice("Start processing the message received.\n");
            auto processor = fOptions.makeProcessor();
            const Dictionary reply = replyToHostRequest(*request, *processor);
            if (sendHostResponse(*connection, reply, fOptions.frames) == 0) {
                WL_LOG(4, "Failed to send message to the host");
            }
        } else {
            WL_LOG(4, "Didn't get an error from brantle but the message is NULL");
        }
    } catch (const std::exception &e) {
        WL_LOG(4, "A request failed: %s", e.what());
    }
    // Reached after success and failure alike, which limits a connection to one request. Teardown
    // is left to the cancel handler.
    source->cancel();
}

void HostLink::closeHostConnection(const std::shared_ptr<platform::brantle::Connection> &connection,
                                   const platform::TransactionHandle &transaction) {
    frameworkLog().notice("hcs cancel handler is called");
    connection->disconnect();
    platform::rqm::endTransaction(transaction);
    // The count drops last, so a place becomes free only after its connection was disconnected.
    std::lock_guard<std::mutex> lock(fMutex);
    --fActive;
}

} // namespace harrowd

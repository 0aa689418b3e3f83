/*
 * Turns the frames of remote connections into calls on a message processor and sends the answers
 * back. An accepted connection goes through adopt, which enters it in fConnections and routes its
 * events to handleEvent; that drops it on an error, holds it at the token check until admitted,
 * and then sends whatever handleMessage returns. The map is used without a lock, so code that
 * touches it must run on fQueue, as the event handlers do and as stopMessaging arranges with sync.
 * The free functions above the class supply what it needs: the allowed query keys, the boot
 * environment and the token.
 */
#include "WLMessaging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "WLConversions.h"
#include "WLLog.h"
#include "WLMessages.h"
#include "platform/device.h"
#include "platform/plist.h"
#include "platform/plugin.h"
#include "platform/process_log.h"
#include "platform/value_summary.h"

namespace harrowd {
namespace {

using platform::Dictionary;
using platform::Value;
namespace remote = platform::rqm::remote;

// Bounds how much of a client's own text, such as a command or a query key, reaches the log.
constexpr size_t kShownBytes = 64;
constexpr const char *kSerializedMessageKey = "SerializedMessage";
constexpr const char *kCommandKey = "Command";
constexpr const char *kQueryKey = "Query";
constexpr const char *kQueryFailure = "Failed to read sarnel key.";

// A value of another kind counts as absent, so callers can dereference the typed accessor once the
// pointer is not null. The pointer aims into `message` and lasts no longer than that entry.
const Value *typed(const Dictionary &message, const char *key, Value::Kind kind) {
    const auto it = message.find(key);
    return it != message.end() && it->second.kind() == kind ? &it->second : nullptr;
}

// A response that cannot be encoded becomes empty data, so the reply still carries its key.
Value archivedResponse(const Dictionary &response) {
    return Value(convertDictionaryToData(response).value_or(platform::Data()));
}

// Compares in time that depends on the lengths only.
bool sameSecret(const platform::Data &given, const platform::Data &expected) {
    // The length flag is needed because missing bytes are compared as 0: given {s, 3} and expected
    // {s, 3, 0}, each XOR is 0 and only the differing size makes the result false.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Differences are gathered with OR instead of leaving at the first one. For example 'd'
        // (0x64) against 'c' (0x63) leaves 0x07, which later equal bytes cannot clear.
        difference |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return difference == 0;
}

} // namespace

const std::vector<std::string> &queryableKeys() {
    // Allocated once and not freed, so the list stays usable while other statics are destroyed at
    // exit.
    static const auto *keys = new std::vector<std::string>{"SerialNumber",      "ReleaseType",  "HardwarePlatform",
                                                           "EnclosureColour",   "BuildVersion", "ProductVersion",
                                                           "HardwareModelName", "ChipUniqueID", "ProductType"};
    return *keys;
}

// Unwraps two layers: the runner's response dictionary holds the command's output as a string, and
// that string is a plist whose "boot-args" entry is the result. A missing or wrongly typed value
// at either layer gives nothing.
std::optional<std::string> readBootArgs(const RunnerLimits &limits) {
    std::optional<Dictionary> response;
    WLPipeUtil::WLPipeUtilExecCommand("/usr/sbin/nvram", {"-x", "boot-args"}, &response, nullptr, limits);
    const Value *output = response ? typed(*response, kOutputKey, Value::Kind::String) : nullptr;
    platform::systemLog().notice("Output: %@", output ? platform::summary(*output) : std::string("none"));
    if (!output) {
        return std::nullopt;
    }
    const auto plist = platform::plist::decode(*output->string());
    platform::systemLog().notice("plist is %@", platform::summary(plist));
    if (!plist || !plist->dictionary()) {
        return std::nullopt;
    }
    const Value *bootArgs = typed(*plist->dictionary(), "boot-args", Value::Kind::String);
    return bootArgs ? std::optional<std::string>(*bootArgs->string()) : std::nullopt;
}

int detectDeviceEnvironment(const RunnerLimits &limits) {
    const auto bootArgs = readBootArgs(limits);
    if (!bootArgs) {
        return 0;
    }
    // A plain substring search, so the position does not matter: "quiet rd=md0 debug=1" matches at
    // offset 6 and gives 1. A longer word containing the same text would match too.
    if (bootArgs->find("rd=md0") != std::string::npos) {
        platform::systemLog().notice("Ramdisk");
        return 1;
    }
    platform::systemLog().notice("NonUI");
    return 2;
}

std::optional<platform::Data> readTokenFile(const std::string &path, std::string *error) {
    auto fail = [error](std::string why) -> std::optional<platform::Data> {
        if (error) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open before its type is checked. Using fstat on the descriptor makes the
    // checks apply to the very file that is read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size > 4096) {
        return fail(path + " is not a small regular file");
    }
    // Any group or other bit is enough to refuse, not just the read bits: 0644 and 0610 both fail,
    // 0600 passes.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        return fail(path + " may be read by others: make it 0600");
    }
    platform::Data token(static_cast<size_t>(st.st_size));
    // One read must deliver the whole size seen by fstat; a short read counts as a failure instead
    // of giving a truncated token.
    if (::read(fd.get(), token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
        return fail(path + ": cannot be read");
    }
    // Only line ends at the tail go, so "secret\n" becomes the six bytes of "secret" while spaces
    // are kept. The empty check comes afterwards so that a file of nothing but newlines is refused
    // as well.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
    }
    if (token.empty()) {
        return fail(path + " is empty");
    }
    return token;
}

// Filling in the default here lets handleMessage call the factory without testing it. The factory
// runs once for each message that needs a processor.
WLMessaging::WLMessaging(MessagingOptions options) : fOptions(std::move(options)) {
    if (!fOptions.makeProcessor) {
        fOptions.makeProcessor = [] { return std::make_unique<WLMessageProcessor>(); };
    }
}

WLMessaging::~WLMessaging() { stopMessaging(); }

// The object must already be owned by a shared_ptr, or weak_from_this is empty and accepted
// connections are not adopted. The handler holds a weak pointer because this object owns the host
// connection that is given the handler; a strong one could keep both alive.
bool WLMessaging::startMessaging() {
    fHostConnection = std::make_shared<WLHostConnection>(fOptions.listen);
    fQueue = platform::DispatchQueue::create(kMessagingService);
    std::weak_ptr<WLMessaging> weak = weak_from_this();
    return fHostConnection->acceptConnectionsForService(kMessagingService, fQueue,
                                                        [weak](const std::shared_ptr<remote::Connection> &connection) {
                                                            if (auto self = weak.lock()) {
                                                                self->adopt(connection);
                                                            }
                                                        });
}

// The accept loop ends first, so it does not hand over more connections while the map is emptied.
// It may be called before startMessaging, when both pointers are null.
void WLMessaging::stopMessaging() {
    if (fHostConnection) {
        fHostConnection->stop();
    }
    // A sync from the queue onto itself would wait for itself forever. That case can arise through
    // the destructor, when a handler on the queue releases the last reference.
    if (fQueue && !fQueue->isCurrent()) {
        fQueue->sync([this] {
            for (auto &[raw, served] : fConnections) {
                served.connection->cancel();
            }
            fConnections.clear();
        });
    }
}

void WLMessaging::adopt(const std::shared_ptr<remote::Connection> &connection) {
    WL_LOG(2, "Got rqm remote connection: 0x%lx.",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(connection.get())));
    std::weak_ptr<WLMessaging> weak = weak_from_this();
    // Weak, because the connection keeps this handler and a strong pointer to itself would form a
    // cycle.
    std::weak_ptr<remote::Connection> weakConnection = connection;
    // Events already arrive on the messaging queue.
    connection->setEventHandler([weak, weakConnection](const remote::Event &event) {
        WL_LOG(2, "Got an event on rqm remote connection.");
        auto self = weak.lock();
        auto live = weakConnection.lock();
        if (self && live) {
            self->handleEvent(event, live);
        }
    });
    WL_LOG(2, "Done with set_event_handler for remote connection.");
    // The entry must exist before activate, since handleEvent ignores connections it does not
    // find. Without a configured token the connection starts out admitted.
    fConnections[connection.get()] = Served{connection, !fOptions.token.has_value()};
    connection->activate();
    WL_LOG(2, "remote coonnection activated.");
}

// The pointer is moved out before the erase, so the connection outlives its map entry and cancel
// runs when the map no longer lists it. Dropping an unknown connection does nothing.
void WLMessaging::drop(remote::Connection *connection) {
    const auto it = fConnections.find(connection);
    if (it != fConnections.end()) {
        auto kept = std::move(it->second.connection);
        fConnections.erase(it);
        kept->cancel();
    }
}

void WLMessaging::handleEvent(const remote::Event &event, const std::shared_ptr<remote::Connection> &connection) {
    WL_LOG(2, "Received something from remote rqm connection.");
    if (const auto *error = std::get_if<remote::Error>(&event)) {
        handleError(*error);
        drop(connection.get());
        return;
    }
    const Dictionary &message = std::get<Dictionary>(event);
    const auto it = fConnections.find(connection.get());
    // An event can still arrive after its connection was dropped; it is ignored.
    if (it == fConnections.end()) {
        return;
    }
    if (!it->second.admitted) {
        const Value *token = typed(message, kTokenKey, Value::Kind::Data);
        // The token must be the message's only entry, so a first message that adds a command to it
        // is refused too. Reading *fOptions.token is valid here because adopt leaves `admitted`
        // false only when a token is set.
        if (message.size() != 1 || !token || !sameSecret(*token->data(), *fOptions.token)) {
            WL_LOG(4, "A connection did not present the token: closed.");
            drop(connection.get());
            return;
        }
        // Admission sends no reply; the client may send its first request straight after the
        // token.
        it->second.admitted = true;
        return;
    }
    // An exception costs the client its reply but not its connection, and does not escape into the
    // queue.
    try {
        if (auto reply = handleMessage(message)) {
            WL_LOG(2, "Server replying.");
            connection->send(*reply);
        }
    } catch (const std::exception &e) {
        WL_LOG(4, "A message could not be answered: %s", e.what());
    }
}

// The first key present with the right type decides the kind, in the order below, and later keys
// are ignored. With both SerializedMessage and Query, only the former is answered. A message that
// matches none gets the bare reply.
std::optional<Dictionary> WLMessaging::handleMessage(const Dictionary &message) {
    Dictionary reply = remote::createReply(message);
    if (const Value *serialized = typed(message, kSerializedMessageKey, Value::Kind::Data)) {
        auto processor = fOptions.makeProcessor();
        const auto request = convertDataToDictionary(*serialized->data());
        std::optional<Dictionary> response;
        const bool hasCommand = request && request->find(kCommandKey) != request->end();
        if (hasCommand) {
            const int code = processor->processMessage(Value(*request), &response);
            if (code != 0 || !response) {
                WL_LOG(4, "Process message failed.");
            }
        } else {
            WL_LOG(4, "Cannot find command from in-coming message.");
        }
        // A nonzero code alone does not replace the response: the processor's own failure answer
        // is sent if it gave one. The substitute is for a request without a command or a processor
        // that left nothing.
        if (!hasCommand || !response) {
            response = createResponse(kStatusNoResponse, std::string(kNoResponseError), std::string(), std::nullopt);
        }
        reply[kSerializedMessageKey] = archivedResponse(*response);
        return reply;
    }
    if (const Value *command = typed(message, kCommandKey, Value::Kind::String)) {
        WL_LOG(2, "Received a calvo command: %s", platform::escapedPrefix(*command->string(), kShownBytes));
        reply["done"] = Value(true);
        return reply;
    }
    if (const Value *query = typed(message, kQueryKey, Value::Kind::String)) {
        const std::string &key = *query->string();
        const std::string shown = platform::escapedPrefix(key, kShownBytes);
        WL_LOG(2, "Got a query: %s", shown);
        // Starts as the refusal, so a key outside the list and an allowed key without a value look
        // the same to the client; only the log tells them apart.
        Dictionary response = createResponse(kStatusRefused, std::string(kQueryFailure), std::string(), std::nullopt);
        const auto &keys = queryableKeys();
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            WL_LOG(2, "Reading sarnel key %@ is not allowed.", shown);
        } else if (auto answer = platform::deviceProperties()->query(key)) {
            response = createResponse(kStatusSuccess, std::string(), std::string(), *answer);
        } else {
            WL_LOG(2, "Cannot read sarnel key %@", shown);
        }
        reply[kSerializedMessageKey] = archivedResponse(response);
        return reply;
    }
    if (typed(message, kSerializedObjectKey, Value::Kind::Data)) {
        auto processor = fOptions.makeProcessor();
        std::optional<platform::plugin::WLMessageRequest> request;
        if (auto object =
                OBKeyedUnarchiverRQM::unarchiveRQMObject(message, platform::plugin::WLMessage::supportedClasses())) {
            // An object of another class leaves `request` empty, just like a failed decode, and
            // the processor is still called to answer it.
            if (auto *decoded = std::get_if<platform::plugin::WLMessageRequest>(&*object)) {
                request = std::move(*decoded);
            }
        }
        if (request) {
            // The boot arguments are read anew for each decoded request. Results 2 and 0 both
            // become "NonUI", so unreadable boot arguments are not reported separately.
            request->setDeviceEnvironment(detectDeviceEnvironment(fOptions.runner) == 1 ? "Ramdisk" : "NonUI");
        }
        std::optional<platform::plugin::WLMessageResponse> response;
        processor->processMessagev1(request, response);
        WL_LOG(2, "Archiving Message Received from RQM Pluging");
        // Without a response an empty value is archived, so the reply still has the version-1
        // form.
        OBKeyedArchiverRQM::archiveObject(
            response ? platform::archive::Object(*response) : platform::archive::Object(Value()), reply);
        return reply;
    }
    WL_LOG(2, "Invalid message from host.");
    return reply;
}

void WLMessaging::handleError(remote::Error error) {
    if (error == remote::Error::ConnectionInvalid) {
        WL_LOG(4, "Connection to client is invalid.");
    } else {
        WL_LOG(4, "Connection to client interrupted.");
    }
}

} // namespace harrowd

// The plug-in framework: plug-in services are processes that answer requests, each at a
// Unix-domain socket of a compile-time table of names; the manager hands out clients by name.
//
// A connection carries one exchange: the client sends one frame (platform/frame.h) holding the
// request under the archive's root key, and the server answers with one frame holding
// "success" (a boolean) and, when the plug-in gave one, the response under the root key. Both
// archives admit WLMessage::supportedClasses. Only root and the process's own user may connect;
// a client talks only to a server running as root or as its own user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive.h"
#include "platform/log.h"
#include "platform/plugin_message.h"

namespace platform::plugin {

struct WLMessage {
    // Array, dictionary, number, string, null and the two message classes.
    static archive::ClassSet supportedClasses();
};

// A plug-in service and its socket, an absolute path taken under the state root.
struct Endpoint {
    std::string name;
    std::string socketPath;
};
using EndpointTable = std::vector<Endpoint>;

// The services of this system: "quenta.Tamsel" at /var/run/ostrand/rqm/plugins/quenta.Tamsel.sock.
const EndpointTable &builtInEndpoints();
// The resolved socket of a listed name; nothing for any other name (no path is made from one).
std::optional<std::string> socketPath(const EndpointTable &table, std::string_view name);

inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr const char *kSuccessKey = "success";

class HXPluginClient {
public:
    virtual ~HXPluginClient();
    // Delivers the request and waits for the answer: on return the slot holds the plug-in's
    // response, or is as it was when none came (no service, a refusal, a failure or the timeout).
    virtual void sendMessage(const WLMessageRequest &request, std::optional<WLMessageResponse> &response) = 0;
};

class HXPluginManager {
public:
    // The built-in table and kDefaultTimeout.
    static HXPluginManager &sharedManager();

    explicit HXPluginManager(EndpointTable table = builtInEndpoints(),
                             std::chrono::nanoseconds timeout = kDefaultTimeout);

    // The client of the named service: an absent or unlisted name gets a client that answers
    // nothing, at once.
    std::shared_ptr<HXPluginClient> getClient(const std::optional<std::string> &name) const;

    std::chrono::nanoseconds timeout() const { return fTimeout; }

private:
    EndpointTable fTable;
    std::chrono::nanoseconds fTimeout;
};

// Called once per request with the outcome; on any thread, at any time.
using Completion = std::function<void(bool success, std::optional<WLMessageResponse> response)>;

class HarrowPluginServerInterface {
public:
    virtual ~HarrowPluginServerInterface();
    virtual void handleMessage(const WLMessageRequest &request, Completion completion) = 0;
};

// The base of a plug-in service: resume serves requests by calling handleMessage on worker
// threads and carries each completion's response back to the client.
class HarrowPluginServer : public HarrowPluginServerInterface {
public:
    struct Options {
        EndpointTable endpoints = builtInEndpoints();
        // How long a client may take to send its request, and the answer to go out.
        std::chrono::nanoseconds requestTimeout = kDefaultTimeout;
        size_t workers = 4;
        // Serve until SIGTERM, which the caller has blocked (platform/signal_source.h).
        bool stopOnSIGTERM = true;
    };

    explicit HarrowPluginServer(std::string serviceName);
    HarrowPluginServer(std::string serviceName, Options options);
    ~HarrowPluginServer() override;
    HarrowPluginServer(const HarrowPluginServer &) = delete;
    HarrowPluginServer &operator=(const HarrowPluginServer &) = delete;

    const std::string &serviceName() const { return fServiceName; }

    // Serves until SIGTERM or stop, then waits for the requests being handled and removes its
    // socket. False at once when the service is unlisted or its socket cannot be made.
    bool resume();
    // Ends resume; from any thread, also before resume.
    void stop();
    // True once resume listens (false after the timeout).
    bool waitUntilListening(std::chrono::nanoseconds timeout) const;

private:
    struct Shared;
    void serve(int fd);

    std::string fServiceName;
    Options fOptions;
    std::shared_ptr<Shared> fShared;
};

// The server's request reader: one frame whose archive holds a WLMessageRequest at its root.
// Nothing, and `error` says why, for anything else.
std::optional<WLMessageRequest> readRequest(int fd, std::chrono::nanoseconds timeout, std::string *error = nullptr);

// The framework's log handles: 1 is the framework log; any other index the plain system log.
const log::Channel &getLogHandle(int index);

} // namespace platform::plugin

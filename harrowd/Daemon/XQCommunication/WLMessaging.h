// The remote front end: answers the messages of every remote connection on one serial queue:
// version-0 requests, bare commands (acknowledged only), queries of nine device properties, and
// version-1 requests, which carry the device's boot environment to the plug-in.
//
// With a token, each connection's first message must be {"Token": <the token>}; any other
// first message closes the connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "WLConnection.h"
#include "WLMessageProcessor.h"
#include "WLPipeUtil.h"
#include "platform/value.h"

namespace harrowd {

inline constexpr const char *kMessagingService = "com.quenta.calvod.messaging";
inline constexpr const char *kTokenKey = "Token";

// The device-property keys a query may read, in order.
const std::vector<std::string> &queryableKeys();

// The boot arguments, through the command runner's "/usr/sbin/nvram -x boot-args"; nothing when
// they cannot be read.
std::optional<std::string> readBootArgs(const RunnerLimits &limits = RunnerLimits());
// 1 Ramdisk (the boot arguments hold "rd=md0"), 2 NonUI, 0 when they cannot be read.
int detectDeviceEnvironment(const RunnerLimits &limits = RunnerLimits());

// The token of a file that only its owner may read (trailing newlines dropped); nothing, and
// `error` says why, for a file that others may read, an empty one or one that cannot be read.
std::optional<platform::Data> readTokenFile(const std::string &path, std::string *error = nullptr);

struct MessagingOptions {
    ListenOptions listen;
    std::optional<platform::Data> token;
    RunnerLimits runner;
    std::function<std::unique_ptr<WLMessageProcessor>()> makeProcessor;
};

class WLMessaging : public std::enable_shared_from_this<WLMessaging> {
public:
    explicit WLMessaging(MessagingOptions options = {});
    ~WLMessaging();

    // Listens; false when the listening socket cannot be made.
    bool startMessaging();
    // Stops listening and closes every connection.
    void stopMessaging();

    const std::shared_ptr<WLHostConnection> &hostConnection() const { return fHostConnection; }
    const std::shared_ptr<platform::DispatchQueue> &queue() const { return fQueue; }

    void handleEvent(const platform::rqm::remote::Event &event,
                     const std::shared_ptr<platform::rqm::remote::Connection> &connection);
    std::optional<platform::Dictionary> handleMessage(const platform::Dictionary &message);
    void handleError(platform::rqm::remote::Error error);

private:
    void adopt(const std::shared_ptr<platform::rqm::remote::Connection> &connection);
    void drop(platform::rqm::remote::Connection *connection);

    MessagingOptions fOptions;
    std::shared_ptr<WLHostConnection> fHostConnection;
    std::shared_ptr<platform::DispatchQueue> fQueue;
    struct Served {
        std::shared_ptr<platform::rqm::remote::Connection> connection;
        bool admitted = false;
    };
    // Touched on the queue only.
    std::map<platform::rqm::remote::Connection *, Served> fConnections;
};

} // namespace harrowd

// One service's proxy on a bus connection of its own, with an event-loop thread, the exported
// client object, and the calls the service clients make. Every reply handler and every incoming
// callback runs on the event-loop thread in message order and is posted, in that order, to the
// client's queue.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/client/GVBusCodec.h"
#include "platform/client/GVServiceClient.h"
#include "platform/log.h"

namespace platform::client {

const log::Channel &clientLog();

class CallbackSink;
class RangingClientExport;
class AidedRangingClientExport;

class ServiceConnection {
public:
    enum class Export { Nothing, RangingClient, AidedRangingClient };

    static std::unique_ptr<ServiceConnection> open(const ServiceClientOptions &options, std::string serviceName,
                                                   Export exported, std::weak_ptr<GVRangingClientProtocol> client,
                                                   std::string *error);
    ~ServiceConnection();

    const std::string &serviceName() const { return fServiceName; }
    const std::shared_ptr<DispatchQueue> &queue() const { return fQueue; }

    // A call answered (b, a(sxa{sv})); a bus failure reaches the reply as (false, GVBusCallError).
    template <class... In> void callWithReply(const char *member, GVReplyBlock reply, const In &...args) {
        auto deliver = [queue = fQueue, reply = std::move(reply)](bool success, std::optional<ErrorValue> error) {
            queue->async([reply, success, error = std::move(error)] {
                if (reply) {
                    reply(success, error);
                }
            });
        };
        call(
            member, fTimeout, deliver,
            [deliver](const sdbus::Error *error, bool success, const BusErrors &errors) {
                if (error) {
                    deliver(false, GVBusCallError(error->getName(), error->getMessage()));
                    return;
                }
                auto decoded = decodeReply(success, errors);
                deliver(decoded.first, std::move(decoded.second));
            },
            args...);
    }

    // A call without reply arguments; a bus failure is logged.
    template <class... In> void callOneWay(const char *member, const In &...args) {
        std::string name = member;
        auto failed = [name](bool, std::optional<ErrorValue> error) {
            if (error) {
                clientLog().error("%s failed: %@", name, *error);
            }
        };
        call(
            member, fTimeout, failed,
            [failed](const sdbus::Error *error) {
                if (error) {
                    failed(false, GVBusCallError(error->getName(), error->getMessage()));
                }
            },
            args...);
    }

    // A call whose reply is one value. `onReply` runs on the event-loop thread with the value, or
    // without one when the bus failed the call (logged); it posts what the client sees.
    template <class Out, class... In>
    void callReturning(const char *member, std::chrono::microseconds timeout, std::function<void(const Out *)> onReply,
                       const In &...args) {
        std::string name = member;
        auto failed = [name, onReply](bool, std::optional<ErrorValue> error) {
            if (error) {
                clientLog().error("%s failed: %@", name, *error);
            }
            onReply(nullptr);
        };
        call(
            member, timeout, failed,
            [name, onReply](const sdbus::Error *error, const Out &out) {
                if (error) {
                    clientLog().error("%s failed: %@", name, GVBusCallError(error->getName(), error->getMessage()));
                    onReply(nullptr);
                    return;
                }
                onReply(&out);
            },
            args...);
    }

    std::chrono::microseconds timeout() const { return fTimeout; }

private:
    ServiceConnection() = default;

    template <class Failed, class Handler, class... In>
    void call(const char *member, std::chrono::microseconds timeout, const Failed &failed, Handler handler,
              const In &...args) {
        try {
            fProxy->callMethodAsync(member)
                .onInterface(fServiceName)
                .withTimeout(timeout)
                .withArguments(args...)
                .uponReplyInvoke(std::move(handler));
        } catch (const sdbus::Error &e) {
            failed(false, GVBusCallError(e.getName(), e.getMessage()));
        } catch (const std::exception &e) {
            failed(false, GVBusCallError("org.freedesktop.DBus.Error.Failed", e.what()));
        }
    }

    std::string fServiceName;
    std::shared_ptr<DispatchQueue> fQueue;
    std::chrono::microseconds fTimeout{};
    // Destroyed in reverse: the exported object and the proxies before the connection.
    std::unique_ptr<sdbus::IConnection> fConnection;
    std::unique_ptr<sdbus::IProxy> fProxy;
    std::unique_ptr<CallbackSink> fSink;
    std::unique_ptr<RangingClientExport> fRangingExport;
    std::unique_ptr<AidedRangingClientExport> fAidedExport;
};

} // namespace platform::client

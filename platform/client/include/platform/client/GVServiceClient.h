// The client library: one ranging service on a bus, seen as its server protocol. Each client
// opens a bus connection of its own, exports the client object at the service's path, and runs
// every reply block and every callback on its queue, in the order the messages arrived, so a
// callback sent after a reply reaches the client after that reply. Callbacks are taken only from
// the current owner of the service's name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"
#include "platform/ipc_dbus.h"

namespace platform::client {

using BusAddress = ipc::BusAddress;

// How long a call waits for its reply: above the daemon's 5 s wait for a registration.
inline constexpr std::chrono::milliseconds kCallTimeout{10000};

// The bus path of a service: its name with "/" for ".".
std::string GVServiceObjectPath(const std::string &serviceName);

// The error a reply block receives when the bus itself fails the call (no service, refused,
// timed out): the bus error's name as the domain, its message as the localized description.
ErrorValue GVBusCallError(const std::string &name, const std::string &message);

class ServiceConnection;

struct ServiceClientOptions {
    BusAddress bus = BusAddress::session();
    // Where replies and callbacks run; a queue of the client's own when empty.
    std::shared_ptr<DispatchQueue> queue;
    std::chrono::milliseconds callTimeout = kCallTimeout;
};

class GVRangingServiceClient : public GVRangingServerProtocol {
public:
    // Null, with the reason in `error`, when the bus cannot be reached.
    static std::shared_ptr<GVRangingServiceClient> create(const ServiceClientOptions &options,
                                                          std::weak_ptr<GVRangingClientProtocol> client,
                                                          std::string *error = nullptr);
    ~GVRangingServiceClient() override;

    void connectWithClientInfo(const Dictionary &clientInfo) override;
    void configureForP2PRanging(const GVRemoteDevice &remoteDevice, const Dictionary &options,
                                GVReplyBlock reply) override;
    void startP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;
    void stopP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;

private:
    explicit GVRangingServiceClient(std::unique_ptr<ServiceConnection> connection);
    std::unique_ptr<ServiceConnection> fConnection;
};

class GVBeaconRangingServiceClient : public GVBeaconRangingProtocol {
public:
    static std::shared_ptr<GVBeaconRangingServiceClient> create(const ServiceClientOptions &options,
                                                                std::weak_ptr<GVRangingClientProtocol> client,
                                                                std::string *error = nullptr);
    ~GVBeaconRangingServiceClient() override;

    void connectWithClientInfo(const Dictionary &clientInfo) override;
    void startBeaconing(int64_t subtype, const Dictionary &options, GVReplyBlock reply) override;
    void stopBeaconing(int64_t subtype, GVReplyBlock reply) override;
    void pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) override;
    void clearBeaconWhitelist(GVReplyBlock reply) override;

private:
    explicit GVBeaconRangingServiceClient(std::unique_ptr<ServiceConnection> connection);
    std::unique_ptr<ServiceConnection> fConnection;
};

class GVAidedRangingServiceClient : public GVAidedRangingServerProtocol {
public:
    static std::shared_ptr<GVAidedRangingServiceClient> create(const ServiceClientOptions &options,
                                                               std::weak_ptr<GVAidedRangingClientProtocol> client,
                                                               std::string *error = nullptr);
    ~GVAidedRangingServiceClient() override;

    void connectWithClientInfo(const Dictionary &clientInfo) override;
    void runWithConfiguration(const Dictionary &configuration, GVReplyBlock reply) override;
    void requestInitialCollaborationDataWithCompletionHandler(std::function<void(const Data &)> completion) override;
    void receivedData(const Data &data, const GVRemoteDevice &peer) override;
    void suspend() override;
    void resume() override;

private:
    explicit GVAidedRangingServiceClient(std::unique_ptr<ServiceConnection> connection);
    std::unique_ptr<ServiceConnection> fConnection;
};

class GVCompanionRangingServiceClient : public GVCompanionRangingServerProtocol {
public:
    static std::shared_ptr<GVCompanionRangingServiceClient> create(const ServiceClientOptions &options,
                                                                   std::weak_ptr<GVRangingClientProtocol> client,
                                                                   std::string *error = nullptr);
    ~GVCompanionRangingServiceClient() override;

    void connectWithClientInfo(const Dictionary &clientInfo) override;
    void configureForCompanionRanging(const GVRemoteDevice &remoteDevice, const Dictionary &options,
                                      GVReplyBlock reply) override;
    void startCompanionRanging(const GVRemoteDevice &remoteDevice, const Dictionary &options,
                               GVReplyBlock reply) override;
    void stopCompanionRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;

private:
    explicit GVCompanionRangingServiceClient(std::unique_ptr<ServiceConnection> connection);
    std::unique_ptr<ServiceConnection> fConnection;
};

// The daemon never calls a diagnostics client, so nothing is exported. A reply that does not
// come (the bus failed the call) is logged and answered with nothing or false.
class GVDiagnosticsServiceClient : public GVDiagnosticsServerProtocol {
public:
    static std::shared_ptr<GVDiagnosticsServiceClient> create(const ServiceClientOptions &options,
                                                              std::string *error = nullptr);
    ~GVDiagnosticsServiceClient() override;

    void getChipInfo(std::function<void(const std::optional<GVChipInfo> &)> reply) override;
    void getPreflightInfo(std::function<void(const std::optional<Dictionary> &)> reply) override;
    void hasFailedLumoUpdate(GVBoolReplyBlock reply) override;
    // The call waits the timeout longer than other calls.
    void sendHelloSync(uint64_t timeoutMs, std::function<void(const std::optional<GVHelloResponse> &)> reply) override;
    void getPowerStatsSync(uint64_t timeoutMs,
                           std::function<void(const std::optional<GVGetPowerStatsResponse> &)> reply) override;
    void triggerLogCollection(int64_t type, GVBoolReplyBlock reply) override;
    // An absent argument is answered false without a call: the bus form has no absent value.
    void setRegulatoryMcc(const std::optional<std::string> &mcc, GVBoolReplyBlock reply) override;
    void setRegulatoryIsoCountry(const std::optional<std::string> &isoCountry, GVBoolReplyBlock reply) override;
    void setRegulatoryAccessoryState(const std::optional<Value> &state, GVBoolReplyBlock reply) override;
    void setLumoGlobalConfigParams(const std::optional<Dictionary> &params, GVBoolReplyBlock reply) override;

private:
    explicit GVDiagnosticsServiceClient(std::unique_ptr<ServiceConnection> connection);
    std::unique_ptr<ServiceConnection> fConnection;
};

} // namespace platform::client

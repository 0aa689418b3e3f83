#pragma once
// The one object between the daemon's client side and the ranging library: it builds the ranging
// stack, passes requests from client objects to the service provider after checking that the
// caller owns the ticket it names, and hands each solution and status the service provider
// reports on the sensor queue to the adapter of the ticket's owner.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "GVChipDiagnostics.h"
#include "GVRangingManagerClient.h"
#include "GVRangingStack.h"
#include "HeaderlessDatalessSupport.h"

class GVRangingManager : public lumo::LumoServiceProviderClient,
                         public HeaderlessDatalessSupport,
                         public GVChipDiagnostics {
public:
    using Ticket = lumo::serviceattributes::Ticket;
    using ClientPtr = std::shared_ptr<GVRangingManagerClient>;
    using WeakClient = std::weak_ptr<GVRangingManagerClient>;
    using ErrorHandler = std::function<void(const std::optional<platform::ErrorValue> &)>;
    using Completion = std::function<void(const std::optional<platform::ErrorValue> &)>;

    // The daemon's manager over its real stack, built on the first call.
    static GVRangingManager &instance();

    // Builds the stack and starts its service provider on a supported device.
    explicit GVRangingManager(const GVRangingStackFactory &makeStack);
    ~GVRangingManager() override;
    GVRangingManager(const GVRangingManager &) = delete;
    GVRangingManager &operator=(const GVRangingManager &) = delete;

    void setSystemErrorHandler(ErrorHandler handler);

    void connect(const ClientPtr &client);
    void disconnect(const ClientPtr &client);
    void probe(const WeakClient &client);
    std::optional<Ticket> registerForService(const WeakClient &client, const lumo::LumoServiceRequest &request);
    bool unregisterForService(const WeakClient &client, Ticket ticket);
    bool startUserTriggeredRanging(const WeakClient &client, Ticket ticket,
                                   const lumo::LumoStartRangingOptions &options);
    bool stopRanging(const WeakClient &client, Ticket ticket);

    void pushBeaconWhitelist(const std::vector<lumo::LumoDeviceDescriptor> &beacons, const Completion &completion);
    void clearBeaconWhitelist(const Completion &completion);

    bool getChipInfo(Lumo::LumoChipInfo &info) override;
    std::unique_ptr<platform::Value> getPreflightInfo() override;
    bool hasFailedLumoUpdate() override;
    std::optional<Lumo::HelloResponse> sendHelloSync(int64_t timeoutMs) override;
    std::optional<Lumo::GetPowerStatsResponse> getPowerStats(int64_t timeoutMs) override;
    bool triggerLogCollection(Lumo::LogDumpReason reason, const std::string &text) override;

    std::shared_ptr<GVConfigurationManager> configurationManager();

    // The service provider's calls, on the sensor queue.
    void handleServiceResponse(const lumo::LumoServiceResponse &response) override;
    void handleServiceStatusUpdate(const lumo::LumoServiceStatusUpdate &update) override;
    void handleInfrastructureReset(int32_t booted) override;
    void pushRangeTimestampEvent(const lumo::RangeTimestampEvent &event) override;

    // Trace points around each solution's delivery.
    static constexpr uint32_t kTraceSolutionStart = 0x2B730028;
    static constexpr uint32_t kTraceSolutionDelivered = 0x2B73002C;

private:
    enum class Operation { Unregister, Start, Stop };

    void defaultErrorHandler(const std::optional<platform::ErrorValue> &error);
    void cleanupAfterClientDisconnection(const ClientPtr &client);
    bool ticketOperation(Operation operation, const WeakClient &client, Ticket ticket,
                         const lumo::LumoStartRangingOptions *options);
    void handlePossibleRequestInvalidation(const lumo::LumoServiceRequestStatusUpdate &update);
    void speculativeCleanup(Ticket ticket);
    void forwardStatusUpdateToClient(const lumo::LumoServiceRequestStatusUpdate &update);
    void forwardSolutionToClient(const lumo::LumoSolution &solution);
    // True when the update is the invalidation of a ticket's earlier holder, which was handed out
    // again before the invalidation arrived: it is consumed here and reaches nobody.
    bool takeStaleInvalidation(const lumo::LumoServiceRequestStatusUpdate &update);

    std::recursive_mutex fMutex;
    ErrorHandler fErrorHandler;
    std::set<ClientPtr> fConnectedClients; // ordered by pointer value
    std::unordered_map<Ticket, ClientPtr> fRequestToClientMap;
    std::unordered_map<ClientPtr, std::set<Ticket>> fClientToRequestsMap;
    // Tickets handed out again while their earlier holder's invalidation was still on its way:
    // how many such invalidations each still has to come.
    std::map<Ticket, int> fStaleInvalidations;
    std::unique_ptr<GVRangingStack> fStack;
};

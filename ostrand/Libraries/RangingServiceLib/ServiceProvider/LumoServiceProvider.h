// The front of the ranging library: registers, starts, stops and cancels requests through the
// scheduler, turns the scheduler's updates into client responses and service states, cancels
// requests whose channel the regulatory rules no longer allow, and passes solutions on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "LumoProtobufLoggerInterface.h"
#include "ProxyObjects/Provider.h"
#include "ProxyObjects/ProxyObjectConsumerBase.h"
#include "Scheduler/LumoScheduler.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "SolutionProvider/LumoSolutionProvider.h"
#include "platform/dispatch.h"

namespace lumo {

enum class LumoServiceProviderState : int32_t { Unknown = 0, Ready = 1, Off = 2, Error = 3 };

struct LumoServiceResponse {
    enum class Type : int32_t { Unspecified = 0, Solution = 1, StatusUpdate = 2 };

    serviceattributes::Ticket ticket_id = 0;
    Type type = Type::Unspecified;
    std::optional<LumoSolution> lumo_solution;
    std::optional<LumoServiceRequestStatusUpdate> status_update;
};

struct LumoServiceStatusUpdate {
    LumoServiceProviderState state = LumoServiceProviderState::Unknown;
};

struct LumoServiceError {
    int64_t code = 0; // of the daemon's error domain
    std::string message;
};

struct LumoServiceResult {
    std::variant<bool, LumoServiceRequestInternal> value = false;
    std::optional<LumoServiceError> error;
};

// Every call arrives on the client's dispatch queue.
class LumoServiceProviderClient {
public:
    virtual ~LumoServiceProviderClient() = default;
    virtual void handleServiceResponse(const LumoServiceResponse &response) = 0;
    virtual void handleServiceStatusUpdate(const LumoServiceStatusUpdate &update) = 0;
    // 1 after the infrastructure booted, 0 after the always-on processor's jobs were reset.
    virtual void handleInfrastructureReset(int32_t booted) = 0;
};

// Bluetooth, coexistence, motion, regulatory, chip; not owned.
using LumoProviders =
    std::tuple<proxyobjects::BluetoothProvider *, proxyobjects::CoexProvider *, proxyobjects::MotionProvider *,
               proxyobjects::RegulatoryProvider *, proxyobjects::LumoProvider *>;

class LumoServiceProvider {
public:
    enum class NewRequestState : int32_t { Pending = 0, Accepted = 1, Denied = 2, NotReady = 3 };

    static constexpr std::chrono::nanoseconds kDefaultRegistrationWait = std::chrono::seconds(5);

    // Throws std::runtime_error when the proxy objects cannot be set up.
    LumoServiceProvider(const proxyobjects::ProxyObjects &proxies, const LumoProviders &providers,
                        LumoServiceProviderClient *client, std::shared_ptr<platform::DispatchQueue> clientQueue,
                        std::shared_ptr<protobuf::LoggerInterface> logger,
                        std::shared_ptr<LumoSolutionProviderFactory> solutionFactory,
                        std::chrono::nanoseconds registrationWait = kDefaultRegistrationWait,
                        std::chrono::nanoseconds readinessWait = LumoScheduler::kDefaultReadinessWait);
    ~LumoServiceProvider();
    LumoServiceProvider(const LumoServiceProvider &) = delete;
    LumoServiceProvider &operator=(const LumoServiceProvider &) = delete;

    void start();
    void stop();

    // Blocks until the scheduler accepted or denied the request, at most the registration wait.
    // Never call it on the provider's queue.
    LumoServiceResult registerForService(const LumoServiceRequest &request);
    LumoServiceResult sendUserTriggerStart(serviceattributes::Ticket ticket, const LumoStartRangingOptions &options);
    LumoServiceResult sendUserTriggerStop(serviceattributes::Ticket ticket);
    LumoServiceResult unregisterForService(serviceattributes::Ticket ticket);

    bool validateServiceRequest();

    LumoServiceProviderState state() const { return fState.load(); }

private:
    void ConfigureProxyObjects();
    void post(const char *what, platform::Block block);
    void postToClient(const char *what, std::function<void(LumoServiceProviderClient &)> call);

    // Registrations are told apart by a serial of their own: tickets come round again once the
    // table empties, so a late outcome for an earlier holder of a ticket must not pass for the
    // current one's.
    using Registration = uint64_t;

    void ingestServiceRequest(const LumoServiceRequestInternal &request, Registration registration);
    void emitServiceResponse(const LumoServiceResponse &response);
    void emitStatusResponse(const LumoServiceRequestStatusUpdate &update);
    void _handleSolution(const LumoSolution &solution);

    void _handleSchedulerUpdate(const LumoSchedulerUpdate &update);
    void _handleServiceRequestStatus(const LumoServiceRequestStatusUpdate &update);
    void _handleInfrastructureEvent(LumoInfrastructureEvent event);
    void onRegulatoryConfigurationUpdate();
    void cancelRequestsOnDisallowedChannels(const std::vector<Lumo::LumoChannelConfig> &allowed);
    // The registration that an acceptance or denial of the ticket answers: the oldest one handed
    // to the scheduler with that ticket (the scheduler answers them in order).
    std::optional<Registration> takeAnsweredRegistration(serviceattributes::Ticket ticket);
    // Stores the outcome when it answers the registration being waited for; needs fMutex held.
    bool decideLocked(std::optional<Registration> registration, NewRequestState outcome);
    void decide(std::optional<Registration> registration, NewRequestState outcome);
    void deny(serviceattributes::Ticket ticket, std::optional<Registration> registration);

    void serviceAcceptedRoutine(serviceattributes::Ticket ticket);
    void serviceCancelRoutine(serviceattributes::Ticket ticket);
    void rangingStartRoutine(serviceattributes::Ticket ticket);
    void rangingStopRoutine(serviceattributes::Ticket ticket);
    void jobStartRoutine(serviceattributes::Ticket ticket);
    void jobStopRoutine(serviceattributes::Ticket ticket);

    std::mutex fMutex;
    std::condition_variable fCondition;
    std::mutex fQueueMutex; // guards fQueue, which the destructor empties first
    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::shared_ptr<platform::DispatchQueue> fClientQueue;
    std::shared_ptr<ServiceRequestsDatabase> fServiceRequestsDatabase;
    LumoServiceProviderClient *fServiceClient;
    LumoScheduler fScheduler;
    LumoSolutionProvider fSolutionProvider;
    proxyobjects::ProxyObjects fProxyObjects;
    LumoProviders fProviders;
    std::atomic<NewRequestState> fNewRequestSuccess{NewRequestState::Pending};
    std::atomic<LumoServiceProviderState> fState{LumoServiceProviderState::Off};
    std::atomic<int32_t> fIgnoreInvalidationTicket{-1};
    // Under fMutex: the registration being waited for (0: none), the next serial, and the latest
    // registration handed each ticket (at most one per ticket value).
    Registration fPendingRegistration = 0;
    Registration fNextRegistration = 1;
    std::unordered_map<serviceattributes::Ticket, Registration> fTicketRegistrations;
    // On the provider queue: registrations handed to the scheduler and not answered yet.
    std::deque<std::pair<serviceattributes::Ticket, Registration>> fUnansweredRegistrations;
    const std::chrono::nanoseconds fRegistrationWait;
};

} // namespace lumo

// Turns the service provider's requests into commands for the chip and keeps the request
// database in step with what the proxy objects report. All work but the probe and the proxy
// setup runs on the scheduler's own serial queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ProxyObjects/ProxyObjectConsumerBase.h"
#include "Scheduler/LumoRemotePeerScheduler.h"
#include "ServiceProvider/ServiceRequestsDatabase.h"
#include "platform/dispatch.h"

namespace lumo {

struct LumoSchedulerUpdate {
    enum class Type : int32_t {
        Unspecified = 0,
        ServiceRequestStatus = 1,
        InfrastructureStatus = 2,
        RegulatoryConfigurationChanged = 3,
    };

    Type type = Type::Unspecified;
    std::optional<LumoServiceRequestStatusUpdate> service_request_status_update;
    std::optional<LumoInfraStatusUpdate> infra_status_update;

    bool operator==(const LumoSchedulerUpdate &) const = default;
};

class LumoScheduler : public proxyobjects::ProxyObjectConsumerBase {
public:
    using UpdateCallback = std::function<void(const LumoSchedulerUpdate &)>;

    static constexpr std::chrono::nanoseconds kDefaultReadinessWait = std::chrono::seconds(10);

    // Throws std::runtime_error without a database or a callback.
    LumoScheduler(UpdateCallback callback, std::shared_ptr<ServiceRequestsDatabase> database,
                  std::chrono::nanoseconds readinessWait = kDefaultReadinessWait);
    ~LumoScheduler() override;
    LumoScheduler(const LumoScheduler &) = delete;
    LumoScheduler &operator=(const LumoScheduler &) = delete;

    bool SetupProxyObjects(const proxyobjects::ProxyObjects &proxies);

    // Waits for the chip infrastructure to be ready, then probes the other proxies. Blocks;
    // never call it on the scheduler's queue, which delivers the Ready it waits for.
    bool probe();

    void handleServiceRequestAsync(const LumoServiceRequestInternal &request);
    void handleStartServiceAsync(serviceattributes::Ticket ticket, const LumoStartRangingOptions &options);
    void handleStopServiceAsync(serviceattributes::Ticket ticket);
    void handleCancelServiceAsync(serviceattributes::Ticket ticket);

    // Called by the proxies with their mutex held: these only copy and post.
    void handleEvent(const AOPLumoEvent &event) override;
    void handleEvent(const LumoBluetoothEvent &event) override;
    void handleEvent(const LumoCoexEvent &event) override;
    void handleEvent(const LumoSecureElementEvent &event) override;
    void handleEvent(const RegulatoryEvent &event) override;
    void handleEvent(const LumoPeerMessage &event) override;

private:
    template <class Work> void post(Work work);

    bool validateServiceRequest(const LumoServiceRequestInternal &request);
    void handleNewServiceRequestInternal(const LumoServiceRequestInternal &request);
    void handleStartServiceInternal(serviceattributes::Ticket ticket, const LumoStartRangingOptions &options);
    void handleStopServiceInternal(serviceattributes::Ticket ticket);
    void handleCancelServiceInternal(serviceattributes::Ticket ticket);
    bool scheduleRemotePeer(RemoteScheduling::Command command, const LumoServiceRequestInternal &request);

    void handleEventInternal(const AOPLumoEvent &event);
    void handleEventInternal(const LumoBluetoothEvent &event);
    void handleEventInternal(const LumoCoexEvent &event);
    void handleEventInternal(const LumoSecureElementEvent &event);
    void handleEventInternal(const RegulatoryEvent &event);
    void handleServiceRequestStatusUpdate(const LumoServiceRequestStatusUpdate &update);
    void handleSchedulerError(const AOPLumoError &error);
    void handleLumoInfrastructureStatusUpdate(const LumoInfraStatusUpdate &update);
    bool setNewLumoMacAddress(const std::array<uint8_t, 6> &address);

    bool sendMessageToAOPLumoProxy(const AOPLumoCommandMessage &message);
    bool sendMessageToAOPLumoProxy(const AOPLumoPropertyMessage &message);
    bool sendMessageToMotionProxy(const LumoMotionMessage &message);
    bool sendMessageToCoexProxy(LumoCoexMessage::Type kind, std::optional<bool> channel9);
    bool sendMessageToTransportProxy(const LumoPeerMessage &message);
    template <std::size_t Index, class Message> bool sendTo(const Message &message);

    void report(const LumoSchedulerUpdate &update);
    void reportStatus(serviceattributes::Ticket ticket, LumoServiceRequestStatus status);

    std::mutex fMutex;
    proxyobjects::ProxyObjects fProxyObjects{};
    std::shared_ptr<platform::DispatchQueue> fQueue;
    std::shared_ptr<ServiceRequestsDatabase> fRequestsDatabase;
    UpdateCallback fCallback;
    std::atomic<bool> fProxiesReady{false};
    std::atomic<bool> fInfrastructureReady{false};
    std::condition_variable fReadyCondition;
    LumoRemotePeerScheduler fRemotePeerScheduler;
    const std::chrono::nanoseconds fReadinessWait;
};

} // namespace lumo

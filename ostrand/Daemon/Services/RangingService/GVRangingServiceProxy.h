#pragma once
// The daemon's object of one client connection to the peer-to-peer ranging service: a configure
// call becomes one registered ranging job of the ranging manager, whose ticket the proxy keeps,
// start and stop drive that job, and the manager's callbacks go back to the client through the
// connection's outgoing-message cap.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "GVOBRQMConnection.h"
#include "GVRangingManager.h"
#include "GVService.h"
#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"

class GVRangingServiceProxy : public GVClientProxy,
                              public GVRangingClientProtocol,
                              public GVRangingServerProtocol,
                              public std::enable_shared_from_this<GVRangingServiceProxy> {
public:
    // Both the connection and the queue are required.
    static std::shared_ptr<GVRangingServiceProxy> create(std::shared_ptr<platform::ipc::Connection> connection,
                                                         std::shared_ptr<platform::DispatchQueue> queue,
                                                         GVRangingManager &manager);
    ~GVRangingServiceProxy() override;
    GVRangingServiceProxy(const GVRangingServiceProxy &) = delete;
    GVRangingServiceProxy &operator=(const GVRangingServiceProxy &) = delete;

    // GVClientProxy
    void activate() override;
    void terminate() override;
    std::optional<platform::Dictionary> clientInfo() const override;

    // GVRangingServerProtocol
    void connectWithClientInfo(const platform::Dictionary &clientInfo) override;
    void configureForP2PRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                                GVReplyBlock reply) override;
    void startP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;
    void stopP2PRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;

    // GVRangingClientProtocol: each goes on to the client unchanged.
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;
    void remoteDevice(const GVRemoteDevice &remoteDevice, int64_t state) override;

    // The ticket of the connection's registered job; 0 for none.
    uint16_t p2pServiceId() const;
    const std::shared_ptr<GVRangingManagerClient> &rangingManagerClient() const { return fRangingManagerClient; }
    GVOBRQMConnection &connectionWrapper() { return *fConnWrapper; }

private:
    GVRangingServiceProxy(std::shared_ptr<platform::ipc::Connection> connection,
                          std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &manager);
    // Hands the call to the client's object through the cap.
    void sendToClient(std::function<void(GVRangingClientProtocol &)> call);
    void setP2PServiceId(uint16_t ticket);

    std::unique_ptr<GVOBRQMConnection> fConnWrapper;
    std::shared_ptr<GVRangingManagerClient> fRangingManagerClient;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    GVRangingManager &fManager;
    mutable std::mutex fMutex; // guards the ticket and the client information
    uint16_t fP2PServiceId = 0;
    std::optional<platform::Dictionary> fClientInfo;
    bool fTerminated = false;
};

#pragma once
// The per-connection object of the companion service: the daemon ranges as responder in a
// peer-to-peer session with one companion device, named by its UUID and Lumo MAC address, which
// the client configures, starts and stops.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "GVService.h"
#include "GVOBRQMConnection.h"
#include "GVRangingManager.h"
#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"

class GVCompanionRangingClientProxy : public GVClientProxy,
                                      public GVRangingClientProtocol,
                                      public GVCompanionRangingServerProtocol,
                                      public std::enable_shared_from_this<GVCompanionRangingClientProxy> {
public:
    static std::shared_ptr<GVCompanionRangingClientProxy> create(std::shared_ptr<platform::ipc::Connection> connection,
                                                                 const std::shared_ptr<platform::DispatchQueue> &queue,
                                                                 GVRangingManager &rangingManager);
    ~GVCompanionRangingClientProxy() override;

    // GVClientProxy
    void activate() override;
    void terminate() override;
    std::optional<platform::Dictionary> clientInfo() const override;

    // GVCompanionRangingServerProtocol; options with no entries count as none given.
    void connectWithClientInfo(const platform::Dictionary &clientInfo) override;
    void configureForCompanionRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                                      GVReplyBlock reply) override;
    void configureForCompanionRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary *options,
                                      const GVReplyBlock &reply);
    void startCompanionRanging(const GVRemoteDevice &remoteDevice, const platform::Dictionary &options,
                               GVReplyBlock reply) override;
    void stopCompanionRanging(const GVRemoteDevice &remoteDevice, GVReplyBlock reply) override;

    // GVRangingClientProtocol, from the client adapter
    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override;

    uint16_t p2pServiceId() const { return fP2pServiceId; }
    bool rangingRequested() const { return fRangingRequested; }
    bool rangingStarted() const { return fRangingStarted; }
    std::optional<lumo::LumoDeviceDescriptor> peerDescriptor() const;

    // The ranging library's name of a companion: its UUID and the first 8 bytes of its Lumo MAC
    // address (zero-filled when shorter).
    static lumo::LumoDeviceDescriptor peerDescriptorFor(const GVRemoteDevice &companion);

private:
    GVCompanionRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection,
                                  GVRangingManager &rangingManager);

    bool stopLocalRanging(platform::ErrorValue *error);
    void teardownCompanionRangingSession();
    // Hooks for telling the companion itself; nothing to tell it yet.
    void commandCompanionToStartRanging(const platform::Data &uuid);
    void commandCompanionToStopRanging(const platform::Data &uuid);
    void logCommand(const char *command) const;

    GVRangingManager &fRangingManager;
    std::unique_ptr<GVOBRQMConnection> fConnWrapper;
    std::shared_ptr<GVRangingManagerClient> fRangingManagerClient;
    mutable std::mutex fLock; // the client info, the companion and its descriptor
    std::optional<platform::Dictionary> fClientInfo;
    uint16_t fP2pServiceId = 0;
    std::optional<GVRemoteDevice> fCompanion;
    std::optional<lumo::LumoDeviceDescriptor> fPeerDescriptor;
    bool fRangingRequested = false;
    std::atomic<bool> fRangingStarted{false};
};

#pragma once
// The per-connection object of the beacon service: a point-to-share initiator job started and
// stopped by the client, a beacon allow-list pushed to the chip (the first push also registers
// the point-to-share responder job that listens for the beacons), and the metrics of each
// initiator session: the latency of every responder first heard, sent as analytics when the
// session ends.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "GVService.h"
#include "GVOBRQMConnection.h"
#include "GVRangingManager.h"
#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"

// The beacon subtypes of startBeaconing and stopBeaconing.
enum GVBeaconRangingSubtype : int64_t {
    GVBeaconRangingSubtypePointToShare = 1,
};

class GVBeaconRangingClientProxy : public GVClientProxy,
                                   public GVRangingClientProtocol,
                                   public GVBeaconRangingProtocol,
                                   public std::enable_shared_from_this<GVBeaconRangingClientProxy> {
public:
    // The queue is not kept: the connection delivers the client's calls on it.
    static std::shared_ptr<GVBeaconRangingClientProxy> create(std::shared_ptr<platform::ipc::Connection> connection,
                                                              const std::shared_ptr<platform::DispatchQueue> &queue,
                                                              GVRangingManager &rangingManager);
    ~GVBeaconRangingClientProxy() override;

    // GVClientProxy
    void activate() override;
    void terminate() override;
    std::optional<platform::Dictionary> clientInfo() const override;

    // GVBeaconRangingProtocol
    void connectWithClientInfo(const platform::Dictionary &clientInfo) override;
    void startBeaconing(int64_t subtype, const platform::Dictionary &options, GVReplyBlock reply) override;
    void stopBeaconing(int64_t subtype, GVReplyBlock reply) override;
    void pushBeaconWhitelist(const std::vector<GVRemoteDevice> &beacons, GVReplyBlock reply) override;
    void clearBeaconWhitelist(GVReplyBlock reply) override;

    // GVRangingClientProtocol, from the client adapter
    uint32_t implementedCallbacks() const override {
        return GVRangingClientCallbackDidReceiveNewSolutions | GVRangingClientCallbackRangingRequestDidUpdateStatus;
    }
    void didFailWithError(const platform::ErrorValue &error) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;

    uint16_t initiatorTicketId() const { return fInitiatorTicketId; }
    uint16_t responderTicketId() const;
    bool terminated() const { return fTerminated; }
    uint16_t pointToShareInitiatorServiceId() const { return fPointToShareInitiatorServiceId; }
    void setPointToShareInitiatorServiceId(uint16_t id) { fPointToShareInitiatorServiceId = id; }

    // The allow-list entry of a beacon: its 6-byte advertising address reversed; nothing when
    // the beacon has no such address.
    static std::optional<lumo::LumoDeviceDescriptor> whitelistEntry(const GVRemoteDevice &beacon);

private:
    GVBeaconRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection, GVRangingManager &rangingManager);

    void enablePTSInitiating(const platform::Dictionary &options, const GVReplyBlock &reply);
    void disablePTSInitiating(const GVReplyBlock &reply);
    bool createBeaconListenerJob(platform::ErrorValue *error);
    void logCommand(const char *command) const;

    GVRangingManager &fRangingManager;
    std::unique_ptr<GVOBRQMConnection> fConnWrapper;
    std::shared_ptr<GVRangingManagerClient> fRangingManagerClient;
    // The listener job's check and creation. Held across calls into the manager, so never taken
    // on the manager's callback path.
    mutable std::mutex fLock;
    // The client info, the session's time and responders; never held across a call out.
    mutable std::mutex fSessionLock;
    std::optional<platform::Dictionary> fClientInfo;
    std::atomic<uint16_t> fInitiatorTicketId{0};
    uint16_t fResponderTicketId = 0;
    std::atomic<bool> fTerminated{false};
    double fInitiationTime = 0;
    std::map<uint64_t, double> fResponders; // peer address -> latency in seconds
    uint16_t fPointToShareInitiatorServiceId = 0;
};

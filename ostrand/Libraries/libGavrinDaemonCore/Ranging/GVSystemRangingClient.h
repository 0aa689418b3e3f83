#pragma once
// A client of the ranging manager that owns a point-to-share responder job for the system
// rather than for a connected process: it registers the job, checks and logs the job's
// superframe statistics and logs its request statuses. It is connected to the manager for as
// long as it lives; the manager drops its job when it goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "GVRangingManager.h"
#include "GVRangingManagerClient.h"

class GVSystemRangingClient : public GVRangingClientProtocol,
                              public GVSuperframeStatsReceiving,
                              public std::enable_shared_from_this<GVSystemRangingClient> {
public:
    // Connects to the manager, which must outlive the client.
    static std::shared_ptr<GVSystemRangingClient> create(GVRangingManager &rangingManager);
    ~GVSystemRangingClient() override;
    GVSystemRangingClient(const GVSystemRangingClient &) = delete;
    GVSystemRangingClient &operator=(const GVSystemRangingClient &) = delete;

    // Registers the point-to-share responder job; call it once in the client's life.
    void createSystemJobs();
    uint16_t P2SResponderTicket() const { return fP2SResponderTicket.load(); }

    uint32_t implementedCallbacks() const override {
        return GVRangingClientCallbackDidReceiveNewSolutions | GVRangingClientCallbackRangingRequestDidUpdateStatus;
    }
    void didReceiveSuperframeStats(const std::shared_ptr<GVSuperframeStats> &stats) override;
    void didFailWithError(const platform::ErrorValue &error) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;

private:
    explicit GVSystemRangingClient(GVRangingManager &rangingManager);

    GVRangingManager &fRangingManager;
    std::shared_ptr<GVRangingManagerClient> fRangingManagerClient;
    std::atomic<uint16_t> fP2SResponderTicket{0};
};

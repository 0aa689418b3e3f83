#pragma once
// The per-connection object of the aided service: multi-device ranging whose daemons talk only
// through their clients. Each device registers one MultiSession request for its device index
// (1 coordinates the session, 2 and 3 take part) and starts or stops it on the 3-byte control
// packets its client carries: the coordinator's client starts and stops the session with
// resume and suspend, which announce Start and Stop to the peers through sendDataToPeers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "GVService.h"
#include "GVOBRQMConnection.h"
#include "GVRangingManager.h"
#include "platform/client/GVProtocols.h"
#include "platform/dispatch.h"

// Byte 0 of a peer packet; the daemon sends opcode, 0, 0.
enum class GVAidedPeerMessageOpcode : uint8_t { Greetings = 1, Start = 2, Leaving = 3, Stop = 4 };

// A received peer packet: its opcode, or why it is refused.
struct GVAidedPeerPacket {
    enum class Verdict { Accepted, IllegalSize, IllegalOpcode };
    Verdict verdict = Verdict::IllegalSize;
    uint8_t opcode = 0; // byte 0 where there is one
};
// 1 to 3 bytes with an opcode of 1 to 4 are accepted; only byte 0 is read.
GVAidedPeerPacket GVClassifyAidedPeerPacket(const platform::Data &data);

inline constexpr uint16_t kGVSessionCoordinatorDeviceIndex = 1;
inline constexpr uint16_t kGVMaximumDeviceIndex = 3;

class GVAidedRangingClientProxy : public GVClientProxy,
                                  public GVAidedRangingClientProtocol,
                                  public GVAidedRangingServerProtocol,
                                  public std::enable_shared_from_this<GVAidedRangingClientProxy> {
public:
    // Commands arrive on `queue`, which also runs the coordinator's scheduled work.
    static std::shared_ptr<GVAidedRangingClientProxy> create(std::shared_ptr<platform::ipc::Connection> connection,
                                                             std::shared_ptr<platform::DispatchQueue> queue,
                                                             GVRangingManager &rangingManager);
    ~GVAidedRangingClientProxy() override;

    // GVClientProxy
    void activate() override;
    void terminate() override;
    std::optional<platform::Dictionary> clientInfo() const override;

    // GVAidedRangingServerProtocol
    void connectWithClientInfo(const platform::Dictionary &clientInfo) override;
    void runWithConfiguration(const platform::Dictionary &configuration, GVReplyBlock reply) override;
    void requestInitialCollaborationDataWithCompletionHandler(
        std::function<void(const platform::Data &)> completion) override;
    // A peer missing is what an in-process caller may pass as null.
    void receivedData(const platform::Data &data, const GVRemoteDevice &peer) override;
    void receivedData(const std::optional<platform::Data> &data, const std::optional<GVRemoteDevice> &peer);
    void suspend() override;
    void resume() override;

    // GVAidedRangingClientProtocol, from the client adapter and the proxy itself
    uint32_t implementedCallbacks() const override {
        return GVRangingClientCallbackDidReceiveNewSolutions | GVRangingClientCallbackRangingRequestDidUpdateStatus;
    }
    void didFailWithError(const platform::ErrorValue &error) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;
    void sendDataToPeers(const platform::Data &data) override;

    uint16_t serviceTicketId() const;
    uint16_t deviceIndex() const { return fDeviceIndex; }
    bool sessionOngoing() const { return fSessionOngoing; }
    bool terminated() const { return fTerminated; }
    const lumo::RangeEnableParameters &debugOptions() const { return fDebugOptions; }
    std::optional<lumo::LumoStartRangingOptions> startOptions() const { return fStartOptions; }

    // Reads the device index and the fixed session options; false with the error otherwise.
    bool tryAcceptingConfiguration(const platform::Dictionary &configuration, platform::ErrorValue *error);

private:
    GVAidedRangingClientProxy(std::shared_ptr<platform::ipc::Connection> connection,
                              std::shared_ptr<platform::DispatchQueue> queue, GVRangingManager &rangingManager);

    bool startRanging();
    void stopRanging();
    void startSessionAsCoordinator();
    void stopSessionAsCoordinator();
    bool isSessionCoordinator() const { return fDeviceIndex == kGVSessionCoordinatorDeviceIndex; }
    void teardownLocalSession();
    void announceStartSession();
    void announceStopSession();
    void announceLeavingSession();
    void logCommand(const char *command) const;

    GVRangingManager &fRangingManager;
    std::unique_ptr<GVOBRQMConnection> fConnWrapper;
    std::shared_ptr<GVRangingManagerClient> fRangingManagerClient;
    mutable std::mutex fLock; // the ticket and the client info
    uint16_t fServiceTicketId = 0;
    std::optional<lumo::LumoStartRangingOptions> fStartOptions;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    std::optional<platform::Dictionary> fClientInfo;
    std::atomic<bool> fTerminated{false};
    uint16_t fDeviceIndex = 0;
    lumo::RangeEnableParameters fDebugOptions;
    std::atomic<bool> fSessionOngoing{false};
};

#pragma once
// A forwarder of client callbacks to a weakly held client object. The required callbacks go on
// whenever the client is still there; the optional ones only when it implements them.

#include <memory>

#include "platform/client/GVProtocols.h"

class GVRangingClientExportedObject : public GVAidedRangingClientProtocol {
public:
    explicit GVRangingClientExportedObject(std::weak_ptr<GVRangingClientProtocol> rangingClient);

    std::weak_ptr<GVRangingClientProtocol> rangingClient() const { return fRangingClient; }
    void setRangingClient(std::weak_ptr<GVRangingClientProtocol> client) { fRangingClient = std::move(client); }

    uint32_t implementedCallbacks() const override { return GVRangingClientCallbackAll; }
    void didFailWithError(const platform::ErrorValue &error) override;
    void rangingServiceDidUpdateState(uint64_t state) override;
    void didReceiveNewSolutions(const std::vector<GVLumoSolution> &solutions) override;
    void rangingRequestDidUpdateStatus(uint64_t status) override;
    void remoteDevice(const GVRemoteDevice &device, int64_t state) override;
    // Passed on only to a client that implements the aided protocol.
    void sendDataToPeers(const platform::Data &data) override;

private:
    std::weak_ptr<GVRangingClientProtocol> fRangingClient;
};

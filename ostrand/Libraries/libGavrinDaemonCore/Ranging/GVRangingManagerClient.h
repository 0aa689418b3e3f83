#pragma once
// The ranging manager's adapter to one client object: it turns service states, request statuses,
// solutions, superframe statistics and errors into the client interface's values and calls the
// object, which it holds weakly (a client object that has gone is simply not called).

#include <cstdint>
#include <memory>
#include <string>

#include "GVSuperframeStats.h"
#include "LumoSolution.h"
#include "ServiceProvider/LumoServiceProvider.h"
#include "platform/client/GVClientTypes.h"
#include "platform/client/GVProtocols.h"

// A client object that takes superframe statistics implements this beside the client protocol;
// the adapter finds it at run time, as a dynamic perform would.
class GVSuperframeStatsReceiving {
public:
    virtual ~GVSuperframeStatsReceiving() = default;
    virtual void didReceiveSuperframeStats(const std::shared_ptr<GVSuperframeStats> &stats) = 0;
};

class GVRangingManagerClient : public std::enable_shared_from_this<GVRangingManagerClient> {
public:
    explicit GVRangingManagerClient(std::weak_ptr<GVRangingClientProtocol> client);
    ~GVRangingManagerClient();
    GVRangingManagerClient(const GVRangingManagerClient &) = delete;
    GVRangingManagerClient &operator=(const GVRangingManagerClient &) = delete;

    void rangingServiceDidUpdateState(const lumo::LumoServiceStatusUpdate &update);
    void rangingRequestDidUpdateStatus(const lumo::LumoServiceRequestStatusUpdate &update);
    void toRQMCompatibleType(const lumo::LumoSolution &solution);
    void didFailWithError(int64_t code, const std::string &message);

    // The values the client interface carries.
    static uint64_t serviceStateValue(lumo::LumoServiceProviderState state);
    static uint64_t requestStatusValue(lumo::LumoServiceRequestStatus status);
    static int32_t antennaType(uint8_t winningTxAntennaMask);
    static GVLumoSolution rawVariant(const lumo::LumoSolution &solution);
    static GVLumoSolution fusedVariant(const lumo::LumoSolution &solution);

private:
    const std::weak_ptr<GVRangingClientProtocol> fClient;
};

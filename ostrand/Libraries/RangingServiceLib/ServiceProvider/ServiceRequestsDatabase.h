// The one table of registered ranging requests, keyed by the ticket it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "LumoServiceAttributes.h"
#include "ServiceProvider/LumoServiceRequest.h"

namespace lumo {

enum class ServiceRequestState : int32_t { Inactive = 0, Active = 1 };

// A request as stored and scheduled.
struct LumoServiceRequestInternal {
    serviceattributes::Ticket ticket_id;
    LumoServiceRequest request;
    std::optional<LumoStartRangingOptions> start_options; // set by the first user-triggered start

    bool operator==(const LumoServiceRequestInternal &) const = default;
};

// What the coexistence manager is told about the radio's use.
struct LumoRadioActivity {
    uint16_t onDuration = 0;
    uint16_t cycleLength = 0;
    uint16_t numberOfCycles = 0;
    uint16_t frameFormat = 0;
    uint16_t useCaseNum = 0;

    bool operator==(const LumoRadioActivity &) const = default;
};

class ReadOnlyServiceRequestDatabase {
public:
    virtual ~ReadOnlyServiceRequestDatabase() = default;
    virtual std::optional<LumoServiceRequestInternal> getServiceRequest(serviceattributes::Ticket ticket) const = 0;
};

// Safe from any thread. The functions given to applyToEntry and forEachEntry run under the
// database's (non-recursive) mutex and must not call the database again.
class ServiceRequestsDatabase : public ReadOnlyServiceRequestDatabase {
public:
    struct Entry {
        ServiceRequestState state;
        LumoServiceRequestInternal internal_request;

        bool operator==(const Entry &) const = default;
    };

    ServiceRequestsDatabase();

    // None only when every ticket is in use.
    std::optional<LumoServiceRequestInternal> insertServiceRequest(const LumoServiceRequest &request);
    bool deleteServiceRequest(serviceattributes::Ticket ticket);
    bool updateServiceRequestState(serviceattributes::Ticket ticket, ServiceRequestState state);

    std::optional<Entry> getEntry(serviceattributes::Ticket ticket) const;
    std::optional<LumoServiceRequestInternal> getServiceRequest(serviceattributes::Ticket ticket) const override;
    bool applyToEntry(serviceattributes::Ticket ticket, const std::function<void(Entry &)> &function);
    void forEachEntry(const std::function<void(Entry &)> &function);

    uint32_t countActiveServiceRequests() const;
    uint32_t countActiveResponderRoleRequests() const;
    uint32_t countActiveInitiatorRoleRequests() const;
    uint32_t countActiveSensorFusionRequests() const;
    uint32_t countInactiveServiceRequests() const;
    std::vector<LumoServiceRequestInternal> getActiveServiceRequests() const;

    LumoRadioActivity computeRadioActivity() const;

private:
    uint32_t countEntries(const std::function<bool(const Entry &)> &predicate) const;

    mutable std::mutex fMutex;
    std::unordered_map<serviceattributes::Ticket, Entry> fEntries;
    std::atomic<uint64_t> fTicketCounter{1};
};

} // namespace lumo

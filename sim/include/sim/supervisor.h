// The simulated chip supervisor on the always-on processor: the "lumo-supervisor" service with
// its user client (properties, commands, the job table) and the HID service of its 146-byte
// reports. Reports leave from the supervisor's own queue and reach each subscriber on the
// subscriber's queue, never from inside a command call.
//
// Job commands follow one table (kJobSteps in supervisor.cpp): a create reports nothing, a start
// job status 1 then 3, a stop 4 then 2, a cancel 4, 2 and 5 of a running job and 5 of a stopped
// one; a command the table does not give for the job's state is refused with the error record of
// that command's failure. A create packet is checked field by field as the daemon's packet
// builder lays it out and a beacon allow list holds at most 25 addresses: a refused create
// answers the validation error record (status 7) with the offending field's offset as its first
// argument. Property 209 at 1 hands the chip to the supervisor: the chip's driver refuses the
// host's commands until it is 0 again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/hid.h"
#include "platform/registry.h"
#include "sim/faults.h"

namespace sim {

class Chip;

class Supervisor {
public:
    static constexpr uint32_t kSetProperty = 1;
    static constexpr uint32_t kGetProperty = 2;
    static constexpr uint32_t kCommand = 3;
    static constexpr size_t kReportSize = 146;
    static constexpr size_t kCreatePacketSize = 263;
    static constexpr size_t kTriggerSize = 24;

    // One ranging job as created and triggered by the host.
    struct Job {
        uint16_t ticketId = 0;
        std::vector<uint8_t> createPacket;
        std::vector<uint8_t> trigger; // the latest start
        bool ranging = false;
        // The cycle interval the job's own range-enable command asks for; 0: none given.
        uint32_t intervalMs = 0;
        uint64_t cycles = 0;
    };

    // Where a ranging job's cycles come from: each cycle may produce reports (146 bytes each).
    class CycleSource {
    public:
        virtual ~CycleSource() = default;
        virtual std::vector<std::vector<uint8_t>> cycle(const Job &job, uint64_t index) = 0;
    };

    // Registers the services. The chip answers the hello and power-statistics commands; without
    // one those commands fail as an unresponsive chip would.
    static std::shared_ptr<Supervisor> create(std::shared_ptr<Chip> chip);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    const std::shared_ptr<platform::hid::Service> &hidService() const { return fShared->service; }
    void setCycleSource(std::shared_ptr<CycleSource> source);

    // Standing faults (sim/faults.h), changed in one step.
    SupervisorFaults faults() const;
    void updateFaults(const std::function<void(SupervisorFaults &)> &change);
    // A happening: a report as it stands, sent through the same path as the supervisor's own.
    void sendReport(std::vector<uint8_t> bytes);

    // Observation.
    std::optional<Job> job(uint16_t ticketId) const;
    size_t jobCount() const;
    std::optional<std::vector<uint8_t>> property(uint32_t type) const;
    // The types of the most recent commands, oldest first; no more than this are kept.
    static constexpr size_t kCommandHistory = 64;
    std::vector<uint32_t> commandsReceived() const;
    // The most recent property writes the supervisor took (type, value), oldest first; as many
    // are kept as commands.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> propertyWrites() const;
    size_t openConnections() const;
    // Waits until every report sent so far has left the supervisor.
    void drain();

    // The user client's method call (the registry's handler forwards here).
    Status callMethod(uint32_t selector, uint64_t type, const std::vector<uint8_t> &input,
                      std::vector<uint8_t> &output);

private:
    class Handler;
    explicit Supervisor(std::shared_ptr<Chip> chip);

    Status command(uint32_t type, const std::vector<uint8_t> &input, std::vector<uint8_t> &output);
    Status jobCommand(uint32_t type, const std::vector<uint8_t> &input, std::vector<uint8_t> &output);
    void statusReport(uint16_t ticketId, uint8_t jobStatus);
    void emit(std::vector<uint8_t> report);
    void startCycles(Job &job);
    void stopCycles(uint16_t ticketId);

    // What the supervisor's queue works on. Blocks hold this, never the supervisor, so that the
    // supervisor always goes away on its owner's thread.
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<platform::hid::Service> service;
        std::map<uint16_t, Job> jobs;
        std::shared_ptr<CycleSource> cycleSource;
        SupervisorFaults faults;
    };
    static void dispatchNow(Shared &shared, std::vector<uint8_t> report);
    static void runCycle(const std::shared_ptr<Shared> &shared, uint16_t ticketId);

    const std::shared_ptr<Chip> fChip;
    const std::shared_ptr<platform::DispatchQueue> fQueue;
    const std::shared_ptr<Shared> fShared;
    platform::registry::Registration fRegistration;

    std::mutex &fMutex;
    std::map<uint32_t, std::vector<uint8_t>> fProperties;
    std::map<uint16_t, std::shared_ptr<platform::DispatchTimer>> fCycleTimers;
    size_t fOpenConnections = 0;
    std::deque<uint32_t> fCommands;
    std::deque<std::pair<uint32_t, std::vector<uint8_t>>> fPropertyWrites;
    std::map<uint32_t, unsigned> fPropertyWriteCounts; // every write of each property, refused ones too
};

} // namespace sim

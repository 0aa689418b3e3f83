// The simulated world: a device and its peers moving as a scenario says, measured by the
// simulated chip. It is the supervisor's cycle source: each cycle of a running job becomes the
// reports the chip and supervisor would send, computed from the geometry at that moment (time of
// flight from the distance, phase differences from the antenna model, seeded noise), and leaves
// a truth record per peer, which tests and tools read to measure the daemon.
//
// Scenario time is continuous host time since the world started. Motion repeats with the
// scenario's loop; faults happen once, at their time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_type.h"
#include "sim/antenna/model.h"
#include "sim/geometry.h"
#include "sim/scenario.h"
#include "sim/supervisor.h"

namespace platform {
class DispatchQueue;
}

namespace sim {

class Chip;

// What really happened in one cycle between the device and one peer.
struct TruthRecord {
    uint64_t sequence = 0;         // from 1, one per record
    double scenarioTime = 0;       // seconds since the world started
    double hostContinuousTime = 0; // seconds
    double hostAbsoluteTime = 0;   // seconds
    uint64_t chipTicks = 0;        // the cycle's measurement time on the chip's clock
    uint16_t ticket = 0;
    uint64_t cycle = 0; // the job's cycle count; reports carry it modulo 65536
    uint64_t mac = 0;
    int channel = 9; // 5 or 9
    double rangeM = 0;
    double azimuthDeg = 0;
    double elevationDeg = 0;
    double pdoaAzimuthDeg = 0; // the model's, before noise and rounding
    double pdoaElevationDeg = 0;
    int16_t reportedPdoaAzimuthDeg = 0;
    int16_t reportedPdoaElevationDeg = 0;
    double tofPs = 0;
    int32_t reportedTofPs = 0;
    bool inSight = true;
    Quaternion attitude; // device to world
    Vec3 devicePosition;
    Vec3 peerPosition;
    // Peer-to-peer jobs: each side's round-trip and turn-around times in fast ticks.
    struct Side {
        uint64_t roundTrip = 0;
        uint64_t turnAround = 0;
    };
    std::optional<Side> localTimestamps;
    std::optional<Side> remoteTimestamps;
};

class World : public Supervisor::CycleSource, public std::enable_shared_from_this<World> {
public:
    static constexpr size_t kTruthHistory = 20000;
    static constexpr const char *kTruthPathVariable = "OSTRAND_SIM_TRUTH";
    static constexpr uint32_t kOwnershipProperty = 209;
    static constexpr uint8_t kDebugLevelParameter = 4;
    // Both sides answer 500 microseconds after they receive.
    static constexpr uint64_t kReplyFastTicks = 499'200'000;

    // The device type: the scenario's, else the device settings'.
    static std::shared_ptr<World> create(Scenario scenario, std::shared_ptr<Chip> chip,
                                         std::weak_ptr<Supervisor> supervisor);
    ~World() override;
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Scenario time 0 is now. Schedules the scenario's faults and opens the truth file at
    // OSTRAND_SIM_TRUTH's path (truncated) when that is set.
    void start();
    // Faults not done yet are dropped; the truth file is closed. Cycles give nothing after it.
    void stop();

    const Scenario &scenario() const { return fScenario; }
    platform::DeviceType deviceType() const { return fDeviceType; }
    const antenna::Model &antennaModel() const { return fModel; }

    double scenarioTimeAt(uint64_t continuousTicks) const;
    uint64_t continuousTicksAt(double scenarioTime) const;
    struct DeviceState {
        Vec3 position;
        Quaternion attitude;
    };
    DeviceState deviceAt(double scenarioTime) const;

    struct CycleTime {
        uint64_t continuousTicks = 0;
        uint64_t absoluteTicks = 0;
    };
    // One cycle, measured now.
    std::vector<std::vector<uint8_t>> cycle(const Supervisor::Job &job, uint64_t index) override;
    std::vector<std::vector<uint8_t>> cycleAt(const Supervisor::Job &job, uint64_t index, CycleTime time);

    // The records after `sequence` still kept, oldest first.
    std::vector<TruthRecord> truthSince(uint64_t sequence) const;
    static std::string toJsonLine(const TruthRecord &record);

private:
    World(Scenario scenario, std::shared_ptr<Chip> chip, std::weak_ptr<Supervisor> supervisor,
          platform::DeviceType deviceType);
    void record(std::vector<TruthRecord> records);
    std::vector<std::vector<uint8_t>> chipFault(uint16_t ticket);

    const Scenario fScenario;
    const platform::DeviceType fDeviceType;
    const antenna::Model &fModel;
    const std::shared_ptr<Chip> fChip;
    const std::weak_ptr<Supervisor> fSupervisor;
    std::shared_ptr<platform::DispatchQueue> fQueue; // the faults' timeline

    mutable std::mutex fMutex;
    bool fRunning = false;
    uint64_t fStartContinuousTicks = 0;
    uint64_t fNextSequence = 1;
    std::deque<TruthRecord> fTruth;
    std::FILE *fTruthFile = nullptr;
    std::map<uint16_t, bool> fChipFaultReported;  // by ticket, while the chip is down
    std::map<uint16_t, std::string> fRefusedJobs; // by ticket, logged once
};

} // namespace sim

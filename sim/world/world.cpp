/*
 * Turns a scenario's device and peer paths into the encoded reports a ranging job produces, and
 * keeps the truth behind them. start() sets time zero and schedules the faults; cycleAt() then
 * checks running state, ownership, chip and job plan, works out the geometry of the peers in
 * range, adds seeded noise and encodes the reports. record() numbers the truth for a bounded
 * history, read by truthSince(), and an optional JSON file. fMutex guards the state that changes
 * after construction and is not recursive, so methods that lock it are called with it released.
 */
#include "sim/world.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <numbers>
#include <utility>

#include "LumoConversions.h"
#include "LumoSupervisorReport.h"
#include "chip_messages.h"
#include "job.h"
#include "noise.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "scenario_faults.h"
#include "sim/chip.h"
#include "taps.h"

namespace sim {

namespace {

const platform::log::Channel &channel() {
    static const auto *instance =
        new platform::log::Channel("com.quenta.ostrand.sim", "world"); // never destroyed: queues log at exit
    return *instance;
}

// Also used to turn the platform clocks' ticks into seconds, so this code counts on those ticks
// being nanoseconds.
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kFastTicksPerSecond = 9.984e11;
constexpr uint64_t kFastTicksPerChipTick = 26000; // 9.984e11 / 3.84e7
// One tap is 1000 fast ticks, about 1.0016 ns.
constexpr double kTapsPerSecond = 998.4e6;
constexpr double kRssiAtOneMetreDbm = -50;
constexpr int8_t kFirstPathSnrInSightDb = 25;
constexpr int8_t kFirstPathSnrOutOfSightDb = 10;
// Primary hypothesis with uncertainty 1/15, no second one.
constexpr uint16_t kHypothesisUncertainties = 0x00F1;
// The levels are thresholds compared with >=, so the higher one includes the reports of the lower
// one.
constexpr uint8_t kDebug = 2;
constexpr uint8_t kDebugAndCir = 3;
constexpr uint8_t kCirVersion = 2;
constexpr uint8_t kCirChains = 0x07; // centre, vertical, horizontal
constexpr uint8_t kCenterAntennaMask = 0x01;
constexpr size_t kConnectionDescriptorSize = 24;
constexpr size_t kTimeStatusSize = 48;

// Rounds to the nearest quarter of a dB: -63.1 dB becomes -252.4 and is stored as -252, which
// reads back as -63 dB.
int16_t quarterDb(double db) { return static_cast<int16_t>(std::lround(db * 4)); }

// 8.984 taps become 898. The 16-bit result holds values from 0 to 655.35 taps.
uint16_t hundredths(double taps) { return static_cast<uint16_t>(std::lround(taps * 100)); }

// Wraps a single event body, whichever alternative of the packet's body it is, in its own packet
// and returns the encoded bytes.
std::vector<uint8_t> report(LumoSupervisorReportPacket::Body body) {
    LumoSupervisorReportPacket packet;
    packet.body = std::move(body);
    return toByteVector(packet.encode());
}

// Everything one cycle measures of one peer, with the truth behind it.
struct PeerCycle {
    TruthRecord truth;
    // Position in the cycle's list of peers, counted before the range check, so the numbers can
    // have gaps.
    uint8_t deviceIndex = 0;
    double rangeM = 0; // as measured
    double azimuthDeg = 0;
    double elevationDeg = 0;
    double rssiDbm = 0;
    int8_t snrDb = 0;
    double pdoaAzimuthDeg = 0; // with noise, before rounding
    double pdoaElevationDeg = 0;
    // Low 32 bits of the chip time plus the device index; it wraps around with the chip time.
    uint32_t anchorTicks = 0;
    TapModel taps;
    // Double-sided two-way ranging, both sides.
    TruthRecord::Side initiator;
    TruthRecord::Side responder;
};

// The chip's timestamps of double-sided two-way ranging for a time of flight: the initiator's
// clock is true time, the responder's runs with a fraction of a tick of offset; each side
// answers kReplyFastTicks after its own (whole-tick) reception.
void twoWayRanging(double tofFastTicks, double responderOffset, PeerCycle &pc) {
    // With the poll sent at 0, a flight of 10.3 ticks and an offset of 0.4, t2q is round(10.7) =
    // 11, t4q is d + round(20.9) = d + 21 and t6q is 2d + round(31.7) = 2d + 32. Both round trips
    // are then d + 21 and both turnarounds d, which gives a flight of 21 / 2 = 10.5 ticks: the
    // error comes from whole-tick readings alone.
    const double d = static_cast<double>(World::kReplyFastTicks);
    const double t2 = tofFastTicks;                         // poll arrives
    const double t2q = std::round(t2 + responderOffset);    // the responder's reading
    const double t3q = t2q + d;                             // it answers
    const double t4 = t3q - responderOffset + tofFastTicks; // the answer arrives
    const double t4q = std::round(t4);
    const double t5q = t4q + d; // the final message leaves
    const double t6q = std::round(t5q + tofFastTicks + responderOffset);
    // Each difference is taken between readings of the same clock, so the offset between the two
    // clocks cancels apart from rounding.
    pc.initiator = {static_cast<uint64_t>(t4q), static_cast<uint64_t>(t5q - t4q)};
    pc.responder = {static_cast<uint64_t>(t6q - t3q), static_cast<uint64_t>(t3q - t2q)};
}

} // namespace

std::shared_ptr<World> World::create(Scenario scenario, std::shared_ptr<Chip> chip,
                                     std::weak_ptr<Supervisor> supervisor) {
    // The device type named in the scenario wins over the type of the device this runs on. It is
    // read before the scenario is moved into the constructor. The object has to be owned by a
    // shared_ptr, because start() calls weak_from_this().
    const platform::DeviceType type = scenario.device.type.value_or(platform::currentDeviceType());
    return std::shared_ptr<World>(new World(std::move(scenario), std::move(chip), std::move(supervisor), type));
}

// The antenna model is chosen once from the device type. Nothing is scheduled and no file is
// opened until start().
World::World(Scenario scenario, std::shared_ptr<Chip> chip, std::weak_ptr<Supervisor> supervisor,
             platform::DeviceType deviceType)
    : fScenario(std::move(scenario)), fDeviceType(deviceType), fModel(antenna::Model::forDeviceType(deviceType)),
      fChip(std::move(chip)), fSupervisor(std::move(supervisor)) {}

World::~World() { stop(); }

// A second call while running changes nothing, and its unused queue is simply dropped. Starting
// again after stop() moves time zero, schedules the faults afresh and truncates the truth file,
// while the history and the sequence numbers carry on.
void World::start() {
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("com.quenta.ostrand.sim.world");
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fRunning) {
            return;
        }
        fRunning = true;
        fStartContinuousTicks = platform::clock::continuousTicks();
        // An unset or empty variable means no file. A file that cannot be opened is logged, and
        // the world runs on with only the history in memory.
        if (const char *path = std::getenv(kTruthPathVariable); path != nullptr && *path != '\0') {
            fTruthFile = std::fopen(path, "w");
            if (fTruthFile == nullptr) {
                channel().error("cannot write the truth to %s: %s", path, std::strerror(errno));
            }
        }
        fQueue = queue;
    }
    // The blocks hold the world weakly, so a pending fault does not keep it alive.
    std::weak_ptr<World> weak = weak_from_this();
    for (const Fault &fault : fScenario.faults) {
        // The delay counts from this call: a fault at 1.5 s is queued for 1,500,000,000 ns from
        // now.
        queue->after(std::chrono::nanoseconds(static_cast<int64_t>(fault.time * kNanosecondsPerSecond)), [weak, fault] {
            auto world = weak.lock();
            auto supervisor = world ? world->fSupervisor.lock() : nullptr;
            // A world without a supervisor leaves here, before the chip is dereferenced below.
            if (!world || !supervisor) {
                return;
            }
            // A fault that throws is logged here, so the exception does not leave the block and
            // later faults still run.
            try {
                channel().notice("fault at %.3f s: %s", fault.time, fault.kind);
                applyFault(fault, *world->fChip, *supervisor);
            } catch (const std::exception &e) {
                channel().error("fault %s at %.3f s failed: %s", fault.kind, fault.time, e.what());
            }
        });
    }
}

// May be called more than once, and the destructor does so too. Clearing fRunning makes later
// cycles return no reports.
void World::stop() {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRunning = false;
        if (fTruthFile != nullptr) {
            std::fclose(fTruthFile);
            fTruthFile = nullptr;
        }
        // Moved out under the lock but released when the function returns, so the queue's teardown
        // does not run with fMutex held.
        queue = std::move(fQueue);
    }
    // Dropping the queue drops the faults still pending; from one of its own blocks it detaches.
}

// Times at or before the start give 0, since the unsigned subtraction would otherwise wrap to a
// huge value. With a start at 5e9 ticks, 6.5e9 gives 1.5 s. Takes fMutex, so the caller must not
// hold it.
double World::scenarioTimeAt(uint64_t continuousTicks) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return continuousTicks > fStartContinuousTicks
               ? static_cast<double>(continuousTicks - fStartContinuousTicks) / kNanosecondsPerSecond
               : 0.0;
}

// Inverse of scenarioTimeAt() from time zero on, rounded to the nearest tick; a negative time maps
// to the start.
uint64_t World::continuousTicksAt(double scenarioTime) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fStartContinuousTicks +
           static_cast<uint64_t>(std::llround(std::max(scenarioTime, 0.0) * kNanosecondsPerSecond));
}

// Folds the time into the loop by itself, so callers pass plain scenario time: with a loop of 10
// s, 23.5 s is read at 3.5 s. A loop length of zero or less means no loop.
World::DeviceState World::deviceAt(double scenarioTime) const {
    const double t = fScenario.loopS > 0 ? std::fmod(scenarioTime, fScenario.loopS) : scenarioTime;
    const DeviceSection &d = fScenario.device;
    return {positionAt(d.position, t),
            attitudeFromYawPitchRoll(valueAt(d.yaw, t), valueAt(d.pitch, t), valueAt(d.roll, t))};
}

// Reads both clocks here and passes them on, so that everything in the cycle is computed for one
// instant.
std::vector<std::vector<uint8_t>> World::cycle(const Supervisor::Job &job, uint64_t index) {
    return cycleAt(job, index, {platform::clock::continuousTicks(), platform::clock::absoluteTicks()});
}

// Reports the loss once per ticket: the first call finds no entry, sets it to true and goes on,
// and later calls return no reports. cycleAt() erases the entry as soon as the chip answers again,
// so the next loss is reported too.
std::vector<std::vector<uint8_t>> World::chipFault(uint16_t ticket) {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        if (std::exchange(fChipFaultReported[ticket], true)) {
            return {};
        }
    }
    // The supervisor finds the chip gone while the job runs.
    AOPLumoError error;
    error.status = static_cast<uint16_t>(AOPLumoErrorStatus::LumoNotResponding);
    error.subtype = static_cast<uint16_t>(AOPLumoErrorSubtype::FwError);
    error.arg1 = ticket;
    return {report(error)};
}

std::vector<std::vector<uint8_t>> World::cycleAt(const Supervisor::Job &job, uint64_t index, CycleTime time) {
    // The strong reference is held for the whole cycle, so the supervisor cannot go away between
    // the checks and the property read.
    auto supervisor = fSupervisor.lock();
    {
        // The lock covers only this check, because chipFault(), scenarioTimeAt() and record() each
        // take it themselves.
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fRunning || !supervisor) {
            return {};
        }
    }
    // While the host owns the chip (209 is 0), the supervisor runs no cycle.
    const auto ownership = supervisor->property(kOwnershipProperty);
    // A missing or empty property counts the same as 0.
    if (!ownership || ownership->empty() || (*ownership)[0] == 0) {
        return {};
    }
    const std::optional<uint64_t> chipTicks = fChip->chipTicksAt(time.continuousTicks);
    // No chip time means the chip is not there to range, so the cycle yields the error report at
    // most.
    if (!chipTicks) {
        return chipFault(job.ticketId);
    }
    std::string why;
    const std::optional<JobPlan> plan = JobPlan::from(job, why);
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // The chip has answered, so forget an earlier loss on this ticket; this comes before the
        // plan check and thus holds for refused jobs as well.
        fChipFaultReported.erase(job.ticketId);
        if (!plan) {
            // Logged only when the reason differs from the last one for this ticket, so a refused
            // job that comes round every cycle does not flood the log.
            if (fRefusedJobs[job.ticketId] != why) {
                channel().error("ticket %u: no ranging with %s", job.ticketId, why);
                fRefusedJobs[job.ticketId] = why;
            }
            return {};
        }
    }

    const double t = scenarioTimeAt(time.continuousTicks);
    // Peers move on the looped time, while t keeps growing and is what the truth records as
    // scenario time.
    const double motionTime = fScenario.loopS > 0 ? std::fmod(t, fScenario.loopS) : t;
    const DeviceState device = deviceAt(t);
    const antenna::Channel ch = plan->channel;
    const auto levelValue = fChip->configValue(kDebugLevelParameter);
    // A chip without the parameter counts as level 1, which is below both debug thresholds.
    const uint8_t debugLevel = levelValue.empty() ? 1 : levelValue[0];
    // Wraps to 0 after 65535 in the messages; the noise seed and the truth keep the full 64-bit
    // index.
    const uint16_t cycleIndex = static_cast<uint16_t>(index);

    std::vector<const Peer *> peers;
    // Peers come in scenario order when the job ranges to all of them, otherwise in the order of
    // the job's list. A listed address with no peer in the scenario is skipped without a report.
    // The pointers refer into fScenario, which must stay unchanged during the cycle.
    if (plan->rangesToEveryPeer()) {
        for (const Peer &peer : fScenario.peers) {
            peers.push_back(&peer);
        }
    } else {
        for (uint64_t mac : plan->peers) {
            for (const Peer &peer : fScenario.peers) {
                if (peer.mac == mac) {
                    peers.push_back(&peer);
                }
            }
        }
    }

    std::vector<std::vector<uint8_t>> reports;
    std::vector<TruthRecord> truths;
    for (size_t i = 0; i < peers.size(); ++i) {
        const Peer &peer = *peers[i];
        PeerCycle pc;
        TruthRecord &tr = pc.truth;
        tr.scenarioTime = t;
        tr.hostContinuousTime = static_cast<double>(time.continuousTicks) / kNanosecondsPerSecond;
        tr.hostAbsoluteTime = static_cast<double>(time.absoluteTicks) / kNanosecondsPerSecond;
        tr.chipTicks = *chipTicks;
        tr.ticket = job.ticketId;
        tr.cycle = index;
        tr.mac = peer.mac;
        tr.channel = ch == antenna::Channel::Ch5 ? 5 : 9;
        tr.attitude = device.attitude;
        tr.devicePosition = device.position;
        tr.peerPosition = positionAt(peer.path, motionTime);
        tr.inSight = stateAt(peer.inSight, motionTime, true);
        const Bearing b = bearing(device.position, device.attitude, tr.peerPosition);
        // Judged on the true range, before noise. A peer too far away leaves neither a report nor
        // a truth record, but still uses up its index.
        if (b.rangeM > fScenario.maxRangeM) {
            continue;
        }
        tr.rangeM = b.rangeM;
        tr.azimuthDeg = b.azimuthDeg;
        tr.elevationDeg = b.elevationDeg;
        tr.tofPs = metersToPicoseconds(b.rangeM);
        const antenna::Direction u{b.direction.x, b.direction.y, b.direction.z};
        tr.pdoaAzimuthDeg = fModel.pdoaDeg(antenna::Pair::CH, ch, u);
        tr.pdoaElevationDeg = fModel.pdoaDeg(antenna::Pair::CV, ch, u);

        // Every draw of this (seed, ticket, peer, cycle) comes from here, in this order.
        CycleNoise noise(fScenario.seed, job.ticketId, peer.mac, index);
        // The generator is local to this peer and cycle, so peers leaving or entering range do not
        // shift the draws of others. An added or moved draw changes the later values of a recorded
        // seed.
        const Noise &sigma = fScenario.noise;
        pc.deviceIndex = static_cast<uint8_t>(i);
        pc.rangeM = b.rangeM + noise.gaussian(sigma.rangeM);
        pc.azimuthDeg = b.azimuthDeg + noise.gaussian(sigma.aoaDeg);
        pc.elevationDeg = b.elevationDeg + noise.gaussian(sigma.aoaDeg);
        pc.pdoaAzimuthDeg = tr.pdoaAzimuthDeg + noise.gaussian(sigma.pdoaDeg);
        pc.pdoaElevationDeg = tr.pdoaElevationDeg + noise.gaussian(sigma.pdoaDeg);
        // Power falls by 20 dB per decade of range: -50 dBm at 1 m, -70 dBm at 10 m. The floor of
        // 1 cm keeps the logarithm finite and limits the value to -10 dBm before noise.
        pc.rssiDbm = kRssiAtOneMetreDbm - 20 * std::log10(std::max(b.rangeM, 0.01)) + noise.gaussian(sigma.rssiDb);
        pc.snrDb = tr.inSight ? kFirstPathSnrInSightDb : kFirstPathSnrOutOfSightDb;
        // The flight time comes from the noisy range, in whole picoseconds. At very short range
        // noise can make it negative, which is why later uses clamp it.
        tr.reportedTofPs = static_cast<int32_t>(std::lround(metersToPicoseconds(pc.rangeM)));
        tr.reportedPdoaAzimuthDeg = antenna::quantizeDegrees(pc.pdoaAzimuthDeg);
        tr.reportedPdoaElevationDeg = antenna::quantizeDegrees(pc.pdoaElevationDeg);
        // Derived from the rounded value, so the taps, the timestamps and the range result of a
        // cycle agree on one flight time.
        const double tofSeconds = picosecondsToSeconds(tr.reportedTofPs);
        // Only the fraction of a tap moves the first path: 10000 ps are 9.984 taps, so it lies
        // 0.984 after the nominal tap.
        pc.taps.firstPathTap = kNominalFirstPathTap + std::fmod(std::max(tofSeconds, 0.0) * kTapsPerSecond, 1.0);
        pc.taps.inSight = tr.inSight;
        pc.taps.centerPhaseRad = 2 * std::numbers::pi * noise.uniform();
        // The taps carry the phase differences before rounding, while the messages and the truth
        // carry the quantized ones.
        pc.taps.verticalPdoaDeg = pc.pdoaElevationDeg;
        pc.taps.horizontalPdoaDeg = pc.pdoaAzimuthDeg;
        // Adding the index gives the peers of one cycle different offsets although they share one
        // chip time.
        pc.anchorTicks = static_cast<uint32_t>(*chipTicks) + pc.deviceIndex;
        twoWayRanging(tofSeconds * kFastTicksPerSecond, noise.uniform(), pc);
        if (plan->isPeerToPeer()) {
            // Local is this device's side of the exchange and remote the peer's, so the two swap
            // with the role in the plan.
            tr.localTimestamps = plan->initiator ? pc.initiator : pc.responder;
            tr.remoteTimestamps = plan->initiator ? pc.responder : pc.initiator;
        }

        const uint16_t sessionId = job.ticketId;
        double phi = 0;
        double theta = 0;
        // Writes phi and theta through its first two arguments, from the noisy angles; the
        // messages carry them rounded to whole numbers.
        azElToSpherical(phi, theta, pc.azimuthDeg, pc.elevationDeg);
        const auto angle1 = static_cast<int16_t>(std::lround(phi));
        const auto angle2 = static_cast<int16_t>(std::lround(theta));
        const uint16_t fpIndex = hundredths(pc.taps.firstPathTap);
        // Four units of 250 us to the millisecond: an interval of 100 ms becomes 400. Sixteen bits
        // hold intervals up to 16383 ms.
        const uint16_t superframe250us = static_cast<uint16_t>(plan->intervalMs * 4);

        // Such a plan gets a single event per peer and none of the measurements below. The
        // continue skips the end of the loop, so the truth is added here.
        if (plan->reportsSuperframes()) {
            messages::Superframe s;
            s.sessionId = sessionId;
            s.sessionType = plan->sessionType;
            s.chipTicks = *chipTicks;
            s.cycleIndex = cycleIndex;
            s.mac = peer.mac;
            s.intervalMs = plan->intervalMs;
            s.superframe250us = superframe250us;
            s.txMiniSlot250us = plan->txMiniSlot250us;
            s.rxMiniSlot250us = plan->rxMiniSlot250us;
            s.txPreamble = plan->txPreamble;
            s.rxPreamble = plan->rxPreamble;
            s.numAccessSlots = plan->numAccessSlots;
            s.pollRssiQuarterDb = quarterDb(pc.rssiDbm);
            // The slots are taken in turn: cycle 7 with 4 slots uses slot 3. The check avoids a
            // division by zero for a plan without slots.
            s.accessSlotIndex = static_cast<uint8_t>(plan->numAccessSlots == 0 ? 0 : index % plan->numAccessSlots);
            AOPLumoSuperframeCompleteEvent body;
            body.kind = 1;
            body.ticketId = job.ticketId;
            body.length = messages::kSuperframeLength;
            body.chipMessage = messages::encode(s);
            reports.push_back(report(body));
            truths.push_back(tr);
            continue;
        }

        // The cycle's CIR window first: the host pairs it with the range result that follows, and
        // drops a cycle's CIR altogether when it gets both kinds.
        CirBlock blocks[3];
        // Blocks are stored by enum value and read back as 0 for centre, 1 for vertical and 2 for
        // horizontal, so the enum values and these indices must match. The loop order is part of
        // the order in which the noise is used.
        for (Antenna a : {Antenna::Center, Antenna::Vertical, Antenna::Horizontal}) {
            blocks[static_cast<int>(a)] = cirBlock(pc.taps, a, noise);
        }
        // With angle antennas one event carries three windows; otherwise one carries the centre
        // window alone.
        if (plan->receivesOnAngleAntennas()) {
            messages::AoaCir aoa;
            aoa.sessionId = sessionId;
            aoa.cycleIndex = cycleIndex;
            aoa.anchorTimeOffsetTicks = pc.anchorTicks;
            aoa.center = window(blocks[0]);
            aoa.vertical = window(blocks[1]);
            aoa.horizontal = window(blocks[2]);
            reports.push_back(report(AOPLumoAOACIRDataEvent{job.ticketId, messages::encode(aoa)}));
        } else {
            messages::ToaCir toa;
            toa.sessionId = sessionId;
            toa.cycleIndex = cycleIndex;
            // A plan that names no receive antenna falls back to the centre one.
            toa.antennaMask = plan->rxAntennaMask != 0 ? plan->rxAntennaMask : kCenterAntennaMask;
            toa.firstPathIndexHundredths = fpIndex;
            toa.anchorTimeOffsetTicks = pc.anchorTicks;
            toa.samples = window(blocks[0]);
            reports.push_back(report(AOPLumoTOACIRDataEvent{job.ticketId, messages::encode(toa)}));
        }

        if (debugLevel >= kDebug) {
            messages::RangeDebug d;
            d.sessionId = sessionId;
            d.sessionType = plan->sessionType;
            d.cycleIndex = cycleIndex;
            d.deviceIndex = pc.deviceIndex;
            // The exchange on one time line from the cycle's start: poll, answer, final message.
            const uint64_t start = *chipTicks * kFastTicksPerChipTick;
            // Clamped first, because a negative time cast to an unsigned type would become a huge
            // tick count.
            const uint64_t tof = static_cast<uint64_t>(std::llround(std::max(tofSeconds, 0.0) * kFastTicksPerSecond));
            const uint64_t poll = start;
            const uint64_t answer = poll + tof + kReplyFastTicks;
            const uint64_t final = answer + tof + kReplyFastTicks;
            // Sending and receiving times alternate for the three messages. These are ideal times
            // without the clock offset and rounding of twoWayRanging(), so they can differ
            // slightly from its timestamps.
            d.timesFastTicks = {poll, poll + tof, answer, answer + tof, final, final + tof};
            // The range noise as a time, capped at 65535: 0.1 m is about 333.6 ps, or 333 fast
            // ticks.
            const auto spread = static_cast<uint16_t>(
                std::min<double>(std::lround(metersToSeconds(sigma.rangeM) * kFastTicksPerSecond), UINT16_MAX));
            d.rxUncertaintyFastTicks = {spread, spread};
            d.rssiQuarterDb.fill(quarterDb(pc.rssiDbm));
            d.mac = peer.mac;
            AOPLumoRangeResultDebugEvent body;
            body.ticketId = job.ticketId;
            body.chipMessage = messages::encode(d);
            reports.push_back(report(body));
        }
        if (debugLevel >= kDebugAndCir) {
            messages::Cir c;
            c.sessionId = sessionId;
            c.sessionType = plan->sessionType;
            c.cycleIndex = cycleIndex;
            c.deviceIndex = pc.deviceIndex;
            c.mac = peer.mac;
            c.rxChainMask = kCirChains;
            // Both fields are filled with zeros, as only their length is simulated.
            c.connectionDescriptor.assign(kConnectionDescriptorSize, 0);
            c.timeStatus.assign(kTimeStatusSize, 0);
            // All three chains go in whatever antennas the plan uses, in the order centre,
            // vertical, horizontal that the chain mask stands for.
            c.chains.assign(std::begin(blocks), std::end(blocks));
            c.firstPathIndexHundredths = fpIndex;
            c.rxStartTicks = *chipTicks;
            // One CIR message is cut into segments, and each becomes an event of its own, kept in
            // order.
            for (const messages::Segment &s : messages::segments(kCirVersion, messages::encodeData(c))) {
                AOPLumoCIRDataEvent body;
                body.chipMessage = s.message;
                body.length = s.length;
                reports.push_back(report(body));
            }
        }

        messages::RangeResult r;
        r.sessionId = sessionId;
        r.sessionType = plan->sessionType;
        r.chipTicks = *chipTicks;
        r.cycleIndex = cycleIndex;
        r.deviceIndex = pc.deviceIndex;
        r.tofPicoseconds = tr.reportedTofPs;
        r.primaryAngle1 = angle1;
        r.primaryAngle2 = angle2;
        r.rssiQuarterDb = quarterDb(pc.rssiDbm);
        r.soiRssiQuarterDb = r.rssiQuarterDb;
        // Capped like the debug spread, but in picoseconds: 0.1 m gives 334.
        r.tofUncertaintyPicoseconds =
            static_cast<uint16_t>(std::min<double>(std::lround(metersToPicoseconds(sigma.rangeM)), UINT16_MAX));
        r.hypothesisUncertainties = kHypothesisUncertainties;
        r.azimuthPdoa = tr.reportedPdoaAzimuthDeg;
        r.elevationPdoa = tr.reportedPdoaElevationDeg;
        r.anchorTimeOffsetTicks = pc.anchorTicks;
        r.snrCenter = r.snrVertical = r.snrHorizontal = pc.snrDb;
        r.mac = peer.mac;
        r.winningTxAntennaMask = plan->txAntennaMask;
        r.firstPathIndexCenter = r.firstPathIndexVertical = r.firstPathIndexHorizontal = fpIndex;
        // The leading 0 marks the range result; the timestamps below use the same event type with
        // a 1.
        reports.push_back(report(AOPLumoMeasurement{0, job.ticketId, 0, messages::encode(r)}));

        if (plan->isPeerToPeer()) {
            messages::Timestamps ts;
            ts.sessionId = sessionId;
            ts.sessionType = plan->sessionType;
            ts.cycleIndex = cycleIndex;
            ts.chipTicks = *chipTicks;
            ts.mac = peer.mac;
            ts.superframe250us = superframe250us;
            ts.txMiniSlot250us = plan->txMiniSlot250us;
            ts.rxMiniSlot250us = plan->rxMiniSlot250us;
            // The optional is set whenever the plan is peer to peer, the same condition as the one
            // around this block, so the two must change together.
            ts.roundTripFastTicks = tr.localTimestamps->roundTrip;
            ts.turnAroundFastTicks = tr.localTimestamps->turnAround;
            ts.azimuth = angle1;
            ts.elevation = angle2;
            ts.aoaUncertainty = kHypothesisUncertainties;
            ts.azimuthPdoa = r.azimuthPdoa;
            ts.elevationPdoa = r.elevationPdoa;
            ts.anchorTimeOffsetTicks = pc.anchorTicks;
            ts.snrCenter = ts.snrVertical = ts.snrHorizontal = pc.snrDb;
            ts.rx1RssiQuarterDb = ts.rx1SoiRssiQuarterDb = r.rssiQuarterDb;
            ts.rx2RssiQuarterDb = ts.rx2SoiRssiQuarterDb = r.rssiQuarterDb;
            ts.winningTxAntennaMask = plan->txAntennaMask;
            ts.firstPathIndexCenter = ts.firstPathIndexVertical = ts.firstPathIndexHorizontal = fpIndex;
            reports.push_back(report(AOPLumoMeasurement{1, job.ticketId, 0, messages::encode(ts)}));
        }
        truths.push_back(tr);
    }
    // The truth is stored before the reports are returned, so whoever receives them can already
    // look it up.
    record(std::move(truths));
    return reports;
}

// Numbers are given under the lock, so they rise in the same order in the history and in the file,
// even with several cycles at once.
void World::record(std::vector<TruthRecord> records) {
    std::lock_guard<std::mutex> lock(fMutex);
    for (TruthRecord &r : records) {
        r.sequence = fNextSequence++;
        if (fTruthFile != nullptr) {
            const std::string line = toJsonLine(r);
            std::fputs(line.c_str(), fTruthFile);
            // Flushed after each line, so another process can follow the file and a crash of this
            // one does not lose the lines already written.
            std::fflush(fTruthFile);
        }
        // Moved only after the line has been written, since the record is empty or unspecified
        // afterwards.
        fTruth.push_back(std::move(r));
        // The oldest record is dropped once the limit is passed; the file, if there is one, keeps
        // them all.
        if (fTruth.size() > kTruthHistory) {
            fTruth.pop_front();
        }
    }
}

// Returns copies of the records strictly after the given number, oldest first, so a reader passes
// the last sequence it has seen. One that falls further behind than the history is long finds a
// gap in the numbers.
std::vector<TruthRecord> World::truthSince(uint64_t sequence) const {
    std::lock_guard<std::mutex> lock(fMutex);
    std::vector<TruthRecord> out;
    for (const TruthRecord &r : fTruth) {
        if (r.sequence > sequence) {
            out.push_back(r);
        }
    }
    return out;
}

// One object on one line, ended by a newline. The ordered JSON type keeps the keys as listed here
// instead of sorting them by name.
std::string World::toJsonLine(const TruthRecord &r) {
    using json = nlohmann::ordered_json;
    auto vec = [](const Vec3 &v) { return json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; };
    json j = {{"sequence", r.sequence},
              {"scenarioTime", r.scenarioTime},
              {"hostContinuousTime", r.hostContinuousTime},
              {"hostAbsoluteTime", r.hostAbsoluteTime},
              {"chipTicks", r.chipTicks},
              {"ticket", r.ticket},
              {"cycle", r.cycle},
              {"mac", formatMacAddress(r.mac)},
              {"channel", r.channel},
              {"rangeM", r.rangeM},
              {"azimuthDeg", r.azimuthDeg},
              {"elevationDeg", r.elevationDeg},
              {"pdoaAzimuthDeg", r.pdoaAzimuthDeg},
              {"pdoaElevationDeg", r.pdoaElevationDeg},
              {"reportedPdoaAzimuthDeg", r.reportedPdoaAzimuthDeg},
              {"reportedPdoaElevationDeg", r.reportedPdoaElevationDeg},
              {"tofPs", r.tofPs},
              {"reportedTofPs", r.reportedTofPs},
              {"inSight", r.inSight},
              {"attitude", {{"w", r.attitude.w}, {"x", r.attitude.x}, {"y", r.attitude.y}, {"z", r.attitude.z}}},
              {"devicePosition", vec(r.devicePosition)},
              {"peerPosition", vec(r.peerPosition)}};
    // Timestamps exist only for peer-to-peer plans; for others the key is left out rather than
    // written as null.
    if (r.localTimestamps && r.remoteTimestamps) {
        auto side = [](const TruthRecord::Side &s) {
            return json{{"roundTrip", s.roundTrip}, {"turnAround", s.turnAround}};
        };
        j["timestamps"] = {{"local", side(*r.localTimestamps)}, {"remote", side(*r.remoteTimestamps)}};
    }
    return j.dump() + "\n";
}

} // namespace sim

/*
 * Reads a job's create packet at fixed offsets into a JobPlan, or gives a reason why it cannot.
 * The packet's size and job type are checked first, because the job type decides where the
 * channel, interval and peers are found.
 */
#include "job.h"

#include <algorithm>

#include "LittleEndian.h"

namespace sim {

namespace {

constexpr size_t kSessionType = 2;
constexpr size_t kJobType = 6;
constexpr size_t kChainedCount = 22;
constexpr size_t kChainedEntries = 23;
constexpr size_t kChainedEntrySize = 88;
constexpr size_t kChainedPeer = 4;
// Comes to 219. The 199 equals 23 + 2 * 88, where a second chained entry ends.
constexpr size_t kOwnCommandPayload = 199 + 16 + 4;
constexpr size_t kTriggerBaseMac = 16;

// Yields zero when the value would run past the end.
template <class T> T at(const std::vector<uint8_t> &bytes, size_t offset) {
    return offset + sizeof(T) <= bytes.size() ? lumo::bytes::readLE<T>(bytes.data() + offset) : T{};
}

} // namespace

// Sets `why` only on failure. The plain indexing below relies on the size check.
std::optional<JobPlan> JobPlan::from(const Supervisor::Job &job, std::string &why) {
    const std::vector<uint8_t> &p = job.createPacket;
    if (p.size() != Supervisor::kCreatePacketSize) {
        why = "create packet of " + std::to_string(p.size()) + " bytes";
        return std::nullopt;
    }
    JobPlan plan;
    const uint8_t kind = p[kJobType];
    if (kind > static_cast<uint8_t>(Kind::MultiSession)) {
        why = "job type " + std::to_string(kind);
        return std::nullopt;
    }
    plan.kind = static_cast<Kind>(kind);
    plan.sessionType = static_cast<uint8_t>(at<uint32_t>(p, kSessionType));
    const size_t c = kOwnCommandPayload;
    plan.initiator = p[c + 2] == 0;
    plan.txAntennaMask = p[c + 3];
    plan.rxAntennaMask = p[c + 4];
    plan.txPreamble = p[c + 6];
    plan.rxPreamble = p[c + 7];
    plan.txMiniSlot250us = p[c + 10];
    plan.rxMiniSlot250us = p[c + 11];
    uint8_t channel;
    // The two layouts overlap: byte 231 holds the channel here, but the interval's low byte in the
    // other branch.
    if (plan.isPeerToPeer()) {
        channel = p[c + 12];
        plan.intervalMs = at<uint16_t>(p, c + 34);
        // Without a trigger of the full size, the peers come from chained entries alone, or stay
        // empty.
        if (job.trigger.size() == Supervisor::kTriggerSize) {
            plan.peers.push_back(at<uint64_t>(job.trigger, kTriggerBaseMac));
        }
        if (plan.kind == Kind::MultiSession) {
            // The cap keeps reads inside the two entries, whose MACs sit at 27 and 115.
            const size_t count = std::min<size_t>(p[kChainedCount], 2);
            for (size_t i = 0; i < count; ++i) {
                const uint64_t mac = at<uint64_t>(p, kChainedEntries + i * kChainedEntrySize + kChainedPeer);
                // A peer already listed, by the trigger or an earlier entry, is not added twice.
                if (std::find(plan.peers.begin(), plan.peers.end(), mac) == plan.peers.end()) {
                    plan.peers.push_back(mac);
                }
            }
        }
    } else {
        channel = p[c + 19];
        plan.intervalMs = at<uint16_t>(p, c + 12);
        plan.numAccessSlots = p[c + 15];
    }
    // Checked before the cast, for both layouts.
    if (channel > 1) {
        why = "rf_channel " + std::to_string(channel);
        return std::nullopt;
    }
    plan.channel = static_cast<antenna::Channel>(channel);
    return plan;
}

} // namespace sim

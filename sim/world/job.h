// What a ranging job asks of the world, read from its create packet and latest trigger.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/antenna/model.h"
#include "sim/supervisor.h"

namespace sim {

struct JobPlan {
    enum class Kind : uint8_t { PeerToPeer = 0, PointToShare = 1, IB2 = 2, MultiSession = 3 };

    Kind kind = Kind::PointToShare;
    uint8_t sessionType = 0;
    bool initiator = true;
    antenna::Channel channel = antenna::Channel::Ch9;
    uint8_t txAntennaMask = 0;
    uint8_t rxAntennaMask = 0;
    uint8_t txPreamble = 0;
    uint8_t rxPreamble = 0;
    uint8_t txMiniSlot250us = 0;
    uint8_t rxMiniSlot250us = 0;
    uint8_t numAccessSlots = 0;
    uint16_t intervalMs = 0;
    // Peer-to-peer and multi-session jobs range to these peers only (the trigger's, then each
    // chained entry's); the others range to every peer of the scenario.
    std::vector<uint64_t> peers;

    bool rangesToEveryPeer() const { return kind == Kind::PointToShare || kind == Kind::IB2; }
    bool isPeerToPeer() const { return kind == Kind::PeerToPeer || kind == Kind::MultiSession; }
    // A point-to-share responder hears initiators and reports superframes, not ranges.
    bool reportsSuperframes() const { return kind == Kind::PointToShare && !initiator; }
    // Received on the angle antennas (more than one), a cycle's CIR window is the AoA one of
    // all three chains; on one antenna, the ToA window of that antenna.
    bool receivesOnAngleAntennas() const { return std::popcount(rxAntennaMask) > 1; }

    // Nothing, with the reason in `why`, for a packet the world cannot range with.
    static std::optional<JobPlan> from(const Supervisor::Job &job, std::string &why);
};

} // namespace sim

// A simulated chip (booted), its supervisor and a world, with jobs written as the host's
// packet builder lays them out, and the reports of a cycle decoded by the daemon's own types.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <variant>

#include "LittleEndian.h"
#include "LumoSupervisorReport.h"
#include "harness.h"
#include "platform/clock.h"
#include "sim/chip.h"
#include "sim/supervisor.h"
#include "sim/world.h"

namespace sim::testing {

// T sets how many bytes are written, so callers name it: put<uint32_t>(p, 2, 20) fills bytes 2 to
// 5 with 14 00 00 00 in hex. The vector must already reach offset + sizeof(T), as nothing here
// grows it.
template <class T> void put(std::vector<uint8_t> &bytes, size_t offset, T value) {
    lumo::bytes::writeLE(bytes.data() + offset, value);
}

// The packet carries these codes, not the channel numbers.
constexpr uint8_t kChannel5 = 0;
constexpr uint8_t kChannel9 = 1;
constexpr uint8_t kInitiator = 0;
constexpr uint8_t kResponder = 1;
// Receive antennas: the angle antennas, as the host's initiator requests ask, or one.
constexpr uint8_t kAngleAntennas = 0x0b;
constexpr uint8_t kOneAntenna = 0x04;

// Create packet (263 bytes) and trigger (24 bytes), as the supervisor receives them.
inline Supervisor::Job pointToShareJob(uint16_t ticket, uint8_t role = kInitiator, uint8_t channel = kChannel9,
                                       uint8_t rxAntennas = kAngleAntennas) {
    Supervisor::Job job;
    job.ticketId = ticket;
    // Sized and zeroed first: put needs the room, and fields not set below read as zero.
    job.createPacket.assign(Supervisor::kCreatePacketSize, 0);
    auto &p = job.createPacket;
    put<uint16_t>(p, 0, ticket);
    // Bytes 2 and 6 differ by kind of job: 20 and 1 here, 17 and 0 or 3 in peerToPeerJob. A test
    // turns this job into an IB2 one by overwriting them with 19 and 2.
    put<uint32_t>(p, 2, 20);
    p[6] = 1;
    p[7] = role;
    put<uint32_t>(p, 215, 0x4011);
    // Later offsets count from here, so the channel lands at 219 + 19 = 238.
    const size_t c = 219;
    p[c + 2] = role;
    p[c + 3] = 0x01; // tx antennas
    p[c + 4] = rxAntennas;
    p[c + 6] = 1; // tx preamble
    p[c + 7] = 2; // rx preamble
    p[c + 10] = 4;
    p[c + 11] = 5;
    put<uint16_t>(p, c + 12, 100);
    // A responder's superframe report gives these two back as access slot index 1 and 6 access
    // slots.
    p[c + 14] = 1;
    p[c + 15] = 6;
    p[c + 19] = channel;
    put<uint16_t>(p, c + 20, 2);
    put<uint16_t>(p, c + 34, 100);
    job.intervalMs = 100;
    job.trigger.assign(Supervisor::kTriggerSize, 0);
    put<uint16_t>(job.trigger, 0, ticket);
    job.trigger[14] = 1;
    job.ranging = true;
    return job;
}

inline Supervisor::Job peerToPeerJob(uint16_t ticket, uint64_t peer, uint8_t role = kInitiator,
                                     uint8_t channel = kChannel9, std::vector<uint64_t> chained = {},
                                     uint8_t rxAntennas = kAngleAntennas) {
    Supervisor::Job job;
    job.ticketId = ticket;
    job.createPacket.assign(Supervisor::kCreatePacketSize, 0);
    auto &p = job.createPacket;
    put<uint16_t>(p, 0, ticket);
    put<uint32_t>(p, 2, 17);
    // Chained peers make it a multi-session job.
    p[6] = chained.empty() ? 0 : 3;
    p[7] = 4;
    p[22] = static_cast<uint8_t>(chained.size());
    for (size_t i = 0; i < chained.size(); ++i) {
        // Entries are 88 bytes from offset 23, so two fit: they end at byte 198. A third would
        // start at 199, run over the field at 215 and pass the packet's end at 263.
        const size_t e = 23 + 88 * i;
        put<uint32_t>(p, e, 1);
        put<uint64_t>(p, e + 4, chained[i]);
        put<uint32_t>(p, e + 24 + 16, 0x4010);
        put<uint64_t>(p, e + 24 + 20 + 36, chained[i]);
    }
    put<uint32_t>(p, 215, 0x4010);
    const size_t c = 219;
    p[c + 2] = role;
    p[c + 3] = 0x02;
    p[c + 4] = rxAntennas;
    p[c + 10] = 4;
    p[c + 11] = 5;
    // Not at c + 19 as in pointToShareJob; the layouts part here.
    p[c + 12] = channel;
    put<uint16_t>(p, c + 20, 2);
    put<uint16_t>(p, c + 34, 200);
    job.intervalMs = 200;
    job.trigger.assign(Supervisor::kTriggerSize, 0);
    put<uint16_t>(job.trigger, 0, ticket);
    job.trigger[14] = 1;
    // The main peer is named only in the trigger. If it is also among the chained ones, it is
    // still ranged once.
    put<uint64_t>(job.trigger, 16, peer);
    job.ranging = true;
    return job;
}

// Gives each test a booted chip with its supervisor and a connected driver. The world is left out
// until startWorld, so a test can shape its scenario first; cycleAt needs it started.
class WorldFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Chip::Options options;
        options.eventDelay = std::chrono::milliseconds(1);
        chip = Chip::create(options);
        supervisor = Supervisor::create(chip);
        ASSERT_TRUE(driver.connect());
        bootChip();
    }
    void TearDown() override {
        // Null in tests that start no world. Some tests stop it themselves, so stop must bear a
        // second call.
        if (world) {
            world->stop();
        }
    }

    // Also used by tests to bring back a chip they took down.
    void bootChip() {
        uint32_t a = 0;
        uint32_t b = 0;
        ASSERT_EQ(chip->boot(a, b), 0);
    }
    void setOwnership(uint8_t value) {
        std::vector<uint8_t> out;
        ASSERT_EQ(supervisor->callMethod(Supervisor::kSetProperty, World::kOwnershipProperty, {value}, out), 0);
    }
    // The chip's range debug level, written as the host writes it (one configuration item).
    void setDebugLevel(uint8_t level) {
        const auto reply = driver.command({0x05, 0x40, 0x00, 0x00, 1, World::kDebugLevelParameter, 1, level});
        ASSERT_GE(reply.size(), 6u);
        // The status is little-endian: bytes 02 01 would read as 258.
        EXPECT_EQ(reply[4] | reply[5] << 8, 0);
    }
    void startWorld(Scenario scenario) {
        world = World::create(std::move(scenario), chip, supervisor);
        world->start();
        // Needed last, because cycles stay empty while this property is 0.
        setOwnership(1);
    }
    static Scenario quiet(Scenario s = Scenario::defaults()) {
        // Without noise, reports match the geometry up to rounding.
        s.noise = {0, 0, 0, 0};
        return s;
    }
    // A cycle at `seconds` of scenario time.
    std::vector<std::vector<uint8_t>> cycleAt(const Supervisor::Job &job, uint64_t index, double seconds) {
        const uint64_t ticks = world->continuousTicksAt(seconds);
        // Kept so that a test can ask the chip's clock about the same instant.
        lastTime = {ticks, ticks};
        return world->cycleAt(job, index, lastTime);
    }

    static LumoSupervisorReportPacket decoded(const std::vector<uint8_t> &bytes) {
        auto packet = LumoSupervisorReportPacket::decode(bytes);
        // Not fatal, since an ASSERT cannot be used in a function returning a value; the caller
        // goes on with a default packet.
        EXPECT_TRUE(packet.has_value());
        return packet.value_or(LumoSupervisorReportPacket{});
    }
    template <class Body> static std::vector<Body> bodies(const std::vector<std::vector<uint8_t>> &reports) {
        std::vector<Body> out;
        for (const auto &r : reports) {
            const auto packet = decoded(r);
            // Other body types are skipped and the order of the reports is kept.
            if (const Body *b = std::get_if<Body>(&packet.body)) {
                out.push_back(*b);
            }
        }
        return out;
    }
    static std::vector<AOPLumoMeasurement> measurements(const std::vector<std::vector<uint8_t>> &reports, int kind) {
        std::vector<AOPLumoMeasurement> out;
        for (const auto &m : bodies<AOPLumoMeasurement>(reports)) {
            // Kinds share one body type: tests ask for 0 to get range results and 1 for
            // timestamps.
            if (m.kind == kind) {
                out.push_back(m);
            }
        }
        return out;
    }
    static std::vector<uint8_t> vec(const std::array<uint8_t, 128> &a) { return {a.begin(), a.end()}; }

    // Members are destroyed in reverse order, so the fixture lets go of the world before the
    // devices it runs on.
    std::shared_ptr<Chip> chip;
    std::shared_ptr<Supervisor> supervisor;
    DriverHarness driver;
    std::shared_ptr<World> world;
    World::CycleTime lastTime;
};

} // namespace sim::testing

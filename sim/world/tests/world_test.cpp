// The world's cycles through the daemon's own decoders, against the geometry and the truth.
#include "sim/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <nlohmann/json.hpp>

#include "LumoConversions.h"
#include "LumoRangingRecords.h"
#include "MessageHandlers/LumoCIRDecoder.h"
#include "MessageHandlers/LumoEvents.h"
#include "platform/testing/temp_root.h"
#include "world_fixture.h"

namespace sim {
namespace {

using testing::kChannel5;
using testing::kChannel9;
using testing::kInitiator;
using testing::kOneAntenna;
using testing::kResponder;
using testing::peerToPeerJob;
using testing::pointToShareJob;

constexpr uint64_t kPeer = 0x020000000001;
constexpr uint64_t kSecondPeer = 0x020000000002;

Scenario twoPeers(Scenario s = Scenario::defaults()) {
    Peer second;
    second.mac = kSecondPeer;
    second.path = {{0, {2, 2, -1}}};
    second.inSight = {{0, false}};
    s.peers.push_back(second);
    return s;
}

class WorldTest : public testing::WorldFixture {
protected:
    lumo::RangeResult rangeResult(const AOPLumoMeasurement &m) const {
        return lumo::RangeResult(lumo::RangeResultSource::Firmware, m.ticketId, vec(m.chipMessage), 1.0);
    }
};

// In a quiet world a point-to-share initiator's range result is the geometry itself: time of
// flight within a picosecond, the antenna model's PDOAs at whole degrees, the direction.
TEST_F(WorldTest, QuietRangeResultIsTheGeometry) {
    startWorld(quiet());
    for (double t : {0.0, 3.0, 7.5, 19.0, 44.0, 61.0}) {
        const auto reports = cycleAt(pointToShareJob(7), 5, t);
        const auto results = measurements(reports, 0);
        ASSERT_EQ(results.size(), 1u) << t;
        const auto truth = world->truthSince(0).back();
        const lumo::RangeResult r = rangeResult(results[0]);
        const Lumo::RangeResultEvent &e = r.rangeResultEvent;
        EXPECT_EQ(r.macAddress, kPeer);
        EXPECT_EQ(e.sessionType, 20);
        EXPECT_EQ(e.sessionStatus, 0);
        EXPECT_EQ(e.cycleIndex, 5);
        EXPECT_NEAR(e.tofPicosec, metersToPicoseconds(truth.rangeM), 0.5) << t;
        EXPECT_NEAR(e.rangeMeters, truth.rangeM, 1e-3);

        // The truth agrees with the scenario: the device yawed, the peer ahead and below.
        const World::DeviceState device = world->deviceAt(t);
        const Bearing b =
            bearing(device.position, device.attitude, positionAt(world->scenario().peers[0].path, std::fmod(t, 60)));
        EXPECT_DOUBLE_EQ(truth.rangeM, b.rangeM);
        EXPECT_DOUBLE_EQ(truth.azimuthDeg, b.azimuthDeg);
        EXPECT_LT(truth.elevationDeg, 0);
        // Yawed to the left, the device sees the peer to its right.
        EXPECT_NEAR(truth.azimuthDeg, valueAt(world->scenario().device.yaw, std::fmod(t, 60)), 0.5);

        const antenna::Direction u = antenna::directionFromAzEl(truth.azimuthDeg, truth.elevationDeg);
        const antenna::Model &model = antenna::Model::forDeviceType(platform::DeviceType::W301);
        EXPECT_EQ(*e.azimuthPdoaDeg,
                  antenna::quantizeDegrees(model.pdoaDeg(antenna::Pair::CH, antenna::Channel::Ch9, u)));
        EXPECT_EQ(*e.elevationPdoaDeg,
                  antenna::quantizeDegrees(model.pdoaDeg(antenna::Pair::CV, antenna::Channel::Ch9, u)));
        EXPECT_EQ(*e.azimuthPdoaDeg, truth.reportedPdoaAzimuthDeg);
        ASSERT_EQ(e.aoaHypotheses.size(), 1u);
        EXPECT_NEAR(e.aoaHypotheses[0].azimuthDeg, truth.azimuthDeg, 1.0);
        EXPECT_NEAR(e.aoaHypotheses[0].elevationDeg, truth.elevationDeg, 1.0);
        EXPECT_EQ(e.aoaFirstPathSnrCenterDb, 25);
        EXPECT_NEAR(e.rssiDbm, -50 - 20 * std::log10(truth.rangeM), 0.125);
        // The measurement time on the chip's own clock.
        EXPECT_EQ(truth.chipTicks, chip->chipTicksAt(lastTime.continuousTicks));
        EXPECT_DOUBLE_EQ(e.timestampSec, *chip->chipTicksAt(lastTime.continuousTicks) / 3.84e7);
    }
}

TEST_F(WorldTest, ChannelFiveUsesItsOwnPairs) {
    startWorld(quiet());
    const auto results = measurements(cycleAt(pointToShareJob(7, kInitiator, kChannel5), 0, 6.0), 0);
    ASSERT_EQ(results.size(), 1u);
    const auto truth = world->truthSince(0).back();
    EXPECT_EQ(truth.channel, 5);
    const antenna::Model &model = antenna::Model::forDeviceType(platform::DeviceType::W301);
    const antenna::Direction u = antenna::directionFromAzEl(truth.azimuthDeg, truth.elevationDeg);
    EXPECT_EQ(*rangeResult(results[0]).rangeResultEvent.azimuthPdoaDeg,
              antenna::quantizeDegrees(model.pdoaDeg(antenna::Pair::CH, antenna::Channel::Ch5, u)));
}

// The noise has the scenario's spread, and the same (seed, ticket, peer, cycle) always draws
// the same numbers.
TEST_F(WorldTest, NoiseIsSeededPerCycleWithTheScenarioSpread) {
    startWorld(Scenario::defaults());
    const auto job = pointToShareJob(7);
    const auto first = cycleAt(job, 11, 2.0);
    EXPECT_EQ(cycleAt(job, 11, 2.0), first);
    EXPECT_NE(cycleAt(job, 12, 2.0), first);
    EXPECT_NE(cycleAt(pointToShareJob(8), 11, 2.0), first);

    double rangeSum = 0;
    double rangeSquares = 0;
    double pdoaSquares = 0;
    double angleSquares = 0;
    const int n = 1500;
    for (int i = 0; i < n; ++i) {
        const auto results = measurements(cycleAt(job, 100 + i, 2.0), 0);
        ASSERT_EQ(results.size(), 1u);
        const lumo::RangeResult r = rangeResult(results[0]);
        const TruthRecord truth = world->truthSince(0).back();
        const double e = r.rangeResultEvent.rangeMeters - truth.rangeM;
        rangeSum += e;
        rangeSquares += e * e;
        const double p = antenna::wrapDegrees(truth.reportedPdoaAzimuthDeg - truth.pdoaAzimuthDeg);
        pdoaSquares += p * p;
        const double a = r.rangeResultEvent.aoaHypotheses.at(0).azimuthDeg - truth.azimuthDeg;
        angleSquares += a * a;
    }
    EXPECT_NEAR(rangeSum / n, 0, 0.003);
    EXPECT_NEAR(std::sqrt(rangeSquares / n), 0.03, 0.003);
    // Rounding to whole degrees adds 1/12 of a square degree.
    EXPECT_NEAR(std::sqrt(pdoaSquares / n), std::sqrt(9 + 1.0 / 12), 0.2);
    EXPECT_NEAR(std::sqrt(angleSquares / n), std::sqrt(4 + 1.0 / 12), 0.25);

    // Another seed, other numbers.
    world->stop();
    Scenario other = Scenario::defaults();
    other.seed = 2;
    startWorld(other);
    EXPECT_NE(cycleAt(job, 11, 2.0), first);
}

// Part of double-sided two-way ranging on each side: the local side in the timestamp report,
// the remote one in the truth; together they give the range within one fast tick.
TEST_F(WorldTest, PeerToPeerTimestampsGiveTheRangeWithinOneTick) {
    startWorld(Scenario::defaults());
    for (uint8_t role : {kInitiator, kResponder}) {
        for (int cycle = 0; cycle < 50; ++cycle) {
            const auto reports = cycleAt(peerToPeerJob(3, kPeer, role), cycle, 0.37 * cycle);
            const auto stamps = measurements(reports, 1);
            ASSERT_EQ(stamps.size(), 1u);
            ASSERT_EQ(measurements(reports, 0).size(), 1u);
            const lumo::RangeTimestampEvent local(stamps[0].ticketId, vec(stamps[0].chipMessage), 1.0);
            const TruthRecord truth = world->truthSince(0).back();
            ASSERT_TRUE(truth.remoteTimestamps.has_value());
            EXPECT_EQ(local.timestamps.roundTripTime, truth.localTimestamps->roundTrip);
            EXPECT_EQ(local.timestamps.turnAroundTime, World::kReplyFastTicks);
            EXPECT_EQ(local.timestamps.cycleIndex, cycle);
            // computeRange: the remote side's round trip and turn-around against the local one's.
            const auto rttI = static_cast<int64_t>(truth.remoteTimestamps->roundTrip);
            const auto tatI = static_cast<int64_t>(truth.remoteTimestamps->turnAround);
            const auto rttR = static_cast<int64_t>(local.timestamps.roundTripTime);
            const auto tatR = static_cast<int64_t>(local.timestamps.turnAroundTime);
            const double tofTicks = std::round(static_cast<double>(rttI * rttR - tatI * tatR) /
                                               static_cast<double>(rttI + tatI + rttR + tatR));
            const double reportedTicks = truth.reportedTofPs * 1e-12 * 9.984e11;
            EXPECT_NEAR(tofTicks, reportedTicks, 1.0) << int(role) << " " << cycle;
            EXPECT_NEAR(secondsToMeters(tofTicks / 9.984e11), truth.rangeM, 0.2);
        }
    }
}

// Point-to-share and IB2 range to every peer; peer-to-peer to the trigger's peer and to the
// chained entries' peers; nothing for an unknown peer or one beyond the maximum range.
TEST_F(WorldTest, PeersOfEachKindOfJob) {
    Scenario s = twoPeers();
    Peer far;
    far.mac = 0x020000000003;
    far.path = {{0, {0, 40, 0}}};
    s.peers.push_back(far);
    startWorld(s);
    auto ib2 = pointToShareJob(5);
    ib2.createPacket[6] = 2;
    ib2.createPacket[2] = 19;
    struct Case {
        const char *what;
        Supervisor::Job job;
        std::vector<uint64_t> macs;
    };
    const Case cases[] = {
        {"point to share", pointToShareJob(4), {kPeer, kSecondPeer}},
        {"IB2", ib2, {kPeer, kSecondPeer}},
        {"peer to peer", peerToPeerJob(6, kSecondPeer), {kSecondPeer}},
        {"unknown peer", peerToPeerJob(6, 0x0A0B0C0D0E0F), {}},
        {"too far", peerToPeerJob(6, 0x020000000003), {}},
        {"multi-session", peerToPeerJob(6, kPeer, kInitiator, kChannel9, {kSecondPeer, kPeer}), {kPeer, kSecondPeer}},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> macs;
        for (const auto &m : measurements(cycleAt(c.job, 1, 1.0), 0)) {
            macs.push_back(rangeResult(m).macAddress);
        }
        EXPECT_EQ(macs, c.macs) << c.what;
    }
    // Device indices follow the job's peers; the second peer is out of sight.
    const auto results = measurements(cycleAt(pointToShareJob(4), 2, 1.0), 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(rangeResult(results[1]).rangeResultEvent.deviceIndex, 1);
    EXPECT_EQ(rangeResult(results[1]).rangeResultEvent.aoaFirstPathSnrCenterDb, 10);
}

// A job the world cannot range with (a channel other than 5 or 9) gives nothing.
TEST_F(WorldTest, JobOnAnUnknownChannelGivesNothing) {
    startWorld(Scenario::defaults());
    EXPECT_TRUE(cycleAt(pointToShareJob(4, kInitiator, 7), 0, 1.0).empty());
    EXPECT_FALSE(cycleAt(pointToShareJob(4), 0, 1.0).empty());
}

// No cycle while the host owns the chip (209 is 0), nor while the chip is down; a chip that goes
// down under a running job is reported once as not responding.
TEST_F(WorldTest, NoCycleWithoutOwnershipOrWhileTheChipIsDown) {
    startWorld(Scenario::defaults());
    const auto job = pointToShareJob(4);
    setOwnership(0);
    EXPECT_TRUE(cycleAt(job, 0, 1.0).empty());
    setOwnership(1);
    EXPECT_FALSE(cycleAt(job, 1, 1.1).empty());

    for (FirmwareState down :
         {FirmwareState::BootROM, FirmwareState::Crashed, FirmwareState::LogCollectionInProgress}) {
        chip->reportFirmwareState(static_cast<uint32_t>(down));
        const auto reports = cycleAt(job, 2, 1.2);
        ASSERT_EQ(reports.size(), 1u) << int(down);
        const auto errors = bodies<AOPLumoError>(reports);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].status, static_cast<uint16_t>(AOPLumoErrorStatus::LumoNotResponding));
        EXPECT_TRUE(cycleAt(job, 3, 1.3).empty()) << int(down);
        bootChip();
        EXPECT_EQ(measurements(cycleAt(job, 4, 1.4), 0).size(), 1u) << int(down);
    }
}

// The tap model through the AoA and ToA CIR decoders: the first path in taps 3-4, trailing taps
// 10 dB lower in sight, a later tap 15 dB above it out of sight, and the antennas' phases apart by
// the reported PDOAs. A cycle received on the angle antennas has the AoA window, one received on a
// single antenna the ToA window of the centre chain; the window shares the range result's anchor
// time and comes before it.
TEST_F(WorldTest, CirWindowsFollowTheTapModel) {
    startWorld(quiet(twoPeers()));
    const auto reports = cycleAt(pointToShareJob(4), 9, 5.0);
    ASSERT_EQ(reports.size(), 4u);
    const auto aoas = bodies<AOPLumoAOACIRDataEvent>(reports);
    const auto results = measurements(reports, 0);
    ASSERT_EQ(aoas.size(), 2u);
    EXPECT_TRUE(bodies<AOPLumoTOACIRDataEvent>(reports).empty());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(decoded(reports[0]).type(), LumoSupervisorReportType::AOACIRDataEvent);
    EXPECT_EQ(decoded(reports[1]).type(), LumoSupervisorReportType::NewMeasurement);

    // The same cycle received on one antenna.
    const auto single = cycleAt(pointToShareJob(4, kInitiator, kChannel9, kOneAntenna), 9, 5.0);
    ASSERT_EQ(single.size(), 4u);
    const auto toas = bodies<AOPLumoTOACIRDataEvent>(single);
    ASSERT_EQ(toas.size(), 2u);
    EXPECT_TRUE(bodies<AOPLumoAOACIRDataEvent>(single).empty());
    EXPECT_EQ(decoded(single[0]).type(), LumoSupervisorReportType::TOACIRDataEvent);

    for (size_t peer = 0; peer < 2; ++peer) {
        const lumo::AOACIRDataEvent a(aoas[peer].ticketId, vec(aoas[peer].chipMessage), 1.0);
        const lumo::TOACIRDataEvent t(toas[peer].ticketId,
                                      {toas[peer].chipMessage.begin(), toas[peer].chipMessage.end()}, 1.0);
        const lumo::RangeResult r = rangeResult(results[peer]);
        EXPECT_EQ(a.cycleIndex, 9);
        EXPECT_DOUBLE_EQ(a.anchorTimeOffsetSec, *r.rangeResultEvent.anchorTimeOffsetSec);
        EXPECT_EQ(t.cycleIndex, 9);
        EXPECT_EQ(t.antennaMask, kOneAntenna);
        EXPECT_DOUBLE_EQ(t.anchorTimeOffsetSec, a.anchorTimeOffsetSec);
        EXPECT_DOUBLE_EQ(t.firstPathIndex, *r.rangeResultEvent.aoaFirstPathIndexCenter);
        auto mag = [](const Lumo::ComplexSample &s) { return std::hypot(s.real, s.imag); };
        auto phase = [](const Lumo::ComplexSample &s) { return std::complex<double>(s.real, s.imag); };
        const auto &c = a.centerSamples;
        const double fp = std::max(mag(c[3]), mag(c[4]));
        const double trailing = std::max(mag(c[5]), mag(c[6]));
        const double early = std::max({mag(c[0]), mag(c[1]), mag(c[2])});
        EXPECT_LT(early, fp / 20);
        if (peer == 0) { // in sight
            EXPECT_LT(trailing, fp);
            EXPECT_NEAR(20 * std::log10(mag(c[3]) + mag(c[4])), 20 * std::log10(2000), 0.5);
        } else { // out of sight: the path two taps later is 15 dB above the first
            EXPECT_GT(trailing, 3 * fp);
        }
        const int strongest = mag(c[3]) > mag(c[4]) ? 3 : 4;
        const double vertical =
            radiansToDegrees(std::arg(phase(a.verticalSamples[strongest]) * std::conj(phase(c[strongest]))));
        const double horizontal =
            radiansToDegrees(std::arg(phase(a.horizontalSamples[strongest]) * std::conj(phase(c[strongest]))));
        EXPECT_NEAR(antenna::wrapDegrees(vertical - *r.rangeResultEvent.elevationPdoaDeg), 0, 1.0) << peer;
        EXPECT_NEAR(antenna::wrapDegrees(horizontal - *r.rangeResultEvent.azimuthPdoaDeg), 0, 1.0) << peer;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(t.samples[i].real, c[i].real);
            EXPECT_EQ(t.samples[i].imag, c[i].imag);
        }
    }
}

// Which window the receive antennas give, and the ToA window's antenna mask.
TEST_F(WorldTest, TheReceiveAntennasChooseTheCirWindow) {
    startWorld(quiet());
    struct Case {
        uint8_t rxAntennas;
        bool aoa;
        uint8_t toaMask;
    };
    for (const Case &k : {Case{0x0b, true, 0}, Case{0x03, true, 0}, Case{0x08, false, 0x08}, Case{0x00, false, 0x01}}) {
        for (const auto &job : {pointToShareJob(4, kInitiator, kChannel9, k.rxAntennas),
                                peerToPeerJob(3, kPeer, kInitiator, kChannel9, {}, k.rxAntennas)}) {
            const auto reports = cycleAt(job, 2, 1.0);
            const auto aoas = bodies<AOPLumoAOACIRDataEvent>(reports);
            const auto toas = bodies<AOPLumoTOACIRDataEvent>(reports);
            EXPECT_EQ(aoas.size(), k.aoa ? 1u : 0u) << int(k.rxAntennas);
            ASSERT_EQ(toas.size(), k.aoa ? 0u : 1u) << int(k.rxAntennas);
            if (!k.aoa) {
                const lumo::TOACIRDataEvent t(toas[0].ticketId,
                                              {toas[0].chipMessage.begin(), toas[0].chipMessage.end()}, 1.0);
                EXPECT_EQ(t.antennaMask, k.toaMask) << int(k.rxAntennas);
            }
        }
    }
}

// Range debug events from debug level 2, CIR events as well at 3, all before the range result.
TEST_F(WorldTest, DebugLevelsAddDebugAndCirEvents) {
    startWorld(quiet());
    for (uint8_t level : {1, 2, 3}) {
        // The chip's configuration as the host writes it: one item, parameter 4.
        setOwnership(0);
        setDebugLevel(level);
        setOwnership(1);
        const auto reports = cycleAt(peerToPeerJob(3, kPeer), 4, 2.0);
        const auto debug = bodies<AOPLumoRangeResultDebugEvent>(reports);
        const auto cir = bodies<AOPLumoCIRDataEvent>(reports);
        EXPECT_EQ(debug.size(), level >= 2 ? 1u : 0u) << int(level);
        EXPECT_EQ(cir.empty(), level < 3) << int(level);
        EXPECT_EQ(decoded(reports[reports.size() - 2]).type(), LumoSupervisorReportType::NewMeasurement);
        const TruthRecord truth = world->truthSince(0).back();
        if (!debug.empty()) {
            const Lumo::RangeDebugEvent d = Lumo::decodeRangeDebugEvent(debug[0].chipMessageFromHeader());
            EXPECT_EQ(d.macAddress, kPeer);
            EXPECT_EQ(d.cycleIndex, 4);
            EXPECT_NEAR(secondsToMeters(d.rxTime1Sec - d.txTime1Sec), truth.rangeM, 0.001);
            EXPECT_NEAR(d.txTime2Sec - d.rxTime1Sec, 500e-6, 1e-12);
            EXPECT_NEAR(d.txTime1Sec, truth.chipTicks / 3.84e7, 1e-9);
        }
        if (!cir.empty()) {
            LumoCIRDecoder collector(0);
            std::optional<Lumo::RangeCIREvent> event;
            for (const auto &segment : cir) {
                event = collector.getBufferedCIREvent(segment.validBytes());
            }
            ASSERT_TRUE(event.has_value());
            EXPECT_EQ(event->macAddress, kPeer);
            EXPECT_EQ(event->cycleIndex, 4);
            ASSERT_EQ(event->packets.size(), 1u);
            ASSERT_EQ(event->packets[0].cir.size(), 3u);
            const auto aoa = bodies<AOPLumoAOACIRDataEvent>(reports).at(0);
            const lumo::AOACIRDataEvent a(aoa.ticketId, vec(aoa.chipMessage), 1.0);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(event->packets[0].cir[1][61 + i].imag, a.verticalSamples[i].imag);
            }
        }
    }
}

TEST_F(WorldTest, PointToShareResponderReportsSuperframes) {
    startWorld(quiet());
    const auto reports = cycleAt(pointToShareJob(4, kResponder), 13, 1.0);
    ASSERT_EQ(reports.size(), 1u);
    const auto frames = bodies<AOPLumoSuperframeCompleteEvent>(reports);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, 1);
    EXPECT_EQ(frames[0].ticketId, 4);
    const Lumo::SlaveSFCompleteEvent e = Lumo::decodeSuperframeCompleteEvent(frames[0].validBytes());
    EXPECT_EQ(e.macAddress, kPeer);
    EXPECT_EQ(e.cycleIndex, 13);
    EXPECT_EQ(e.intervalMs, 100);
    EXPECT_EQ(e.numAccessSlots, 6);
    EXPECT_EQ(e.accessSlotIndex, 1);
    EXPECT_EQ(e.txPreamble, 1);
    EXPECT_EQ(e.rxPreamble, 2);
}

// The truth is kept in order, read by sequence, and written as JSON lines when asked.
TEST_F(WorldTest, TruthBySequenceAndAsJsonLines) {
    platform::testing::TempStateRoot root;
    const std::string path = root.path() + "/truth.jsonl";
    setenv(World::kTruthPathVariable, path.c_str(), 1);
    startWorld(twoPeers());
    unsetenv(World::kTruthPathVariable);
    for (int i = 0; i < 3; ++i) {
        cycleAt(peerToPeerJob(3, kPeer), i, 0.5 * i);
    }
    cycleAt(pointToShareJob(4), 0, 2.0);
    const auto all = world->truthSince(0);
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].sequence, i + 1);
    }
    EXPECT_EQ(world->truthSince(3).size(), 2u);
    EXPECT_EQ(world->truthSince(3)[0].sequence, 4u);
    EXPECT_TRUE(world->truthSince(5).empty());
    EXPECT_EQ(all[4].mac, kSecondPeer);
    EXPECT_FALSE(all[4].inSight);
    EXPECT_FALSE(all[4].localTimestamps.has_value());

    world->stop();
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);
        const TruthRecord &r = all.at(n++);
        EXPECT_EQ(j["sequence"], r.sequence);
        EXPECT_EQ(j["ticket"], r.ticket);
        EXPECT_EQ(j["mac"], formatMacAddress(r.mac));
        EXPECT_EQ(j["channel"], 9);
        EXPECT_DOUBLE_EQ(j["rangeM"].get<double>(), r.rangeM);
        EXPECT_DOUBLE_EQ(j["attitude"]["w"].get<double>(), r.attitude.w);
        EXPECT_DOUBLE_EQ(j["peerPosition"]["y"].get<double>(), r.peerPosition.y);
        EXPECT_EQ(j["reportedTofPs"], r.reportedTofPs);
        EXPECT_EQ(j.contains("timestamps"), r.localTimestamps.has_value());
        if (r.localTimestamps) {
            EXPECT_EQ(j["timestamps"]["remote"]["roundTrip"], r.remoteTimestamps->roundTrip);
        }
    }
    EXPECT_EQ(n, all.size());
}

} // namespace
} // namespace sim

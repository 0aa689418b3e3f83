// The supervisor link: the state gates of commands, properties and queries, the reports to the
// owner, and teardown while the queue delivers.
#include "gvlumo_rig.h"
#include "platform/testing/gate.h"

namespace gvlumotest {
namespace {

using State = GVLumo::State;
using Command = LumoSupervisorCommandType;
using Property = LumoSupervisorPropertyType;

// Encodes a whole packet, so the result has the exact size the link asks for, 146 bytes. It
// returns a vector so that a test can cut, lengthen or alter it to make a bad report.
std::vector<uint8_t> statusReport(uint16_t ticket) {
    AOPLumoStatusUpdate update;
    update.ticketId = ticket;
    update.jobStatus = 3;
    LumoSupervisorReportPacket packet;
    packet.body = update;
    const auto bytes = packet.encode();
    return {bytes.begin(), bytes.end()};
}

TEST(GVLumoSupervisorLink, CommandsPropertiesAndQueriesPassOnlyInTheirStates) {
    Rig rig;
    rig.toReady();
    struct Case {
        State state;
        bool commands;   // any command, properties, the MAC address and the debug level
        bool diagnostic; // Hello and GetPowerStats
        bool queries;    // chip and preflight information
    };
    // In Ready all three commands sent below arrive and no refusal is logged. In Off, CheckIn is
    // refused and the two diagnostic ones arrive: two commands, one log line. In Booting none
    // arrive and there are three log lines.
    const Case cases[] = {
        {State::PrepareForService, true, true, false},
        {State::Ready, true, true, true},
        {State::Off, false, true, true},
        {State::Booting, false, false, false},
        {State::ErrorHandling, false, false, false},
        {State::Unavailable, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(stateName(c.state));
        // Stored directly on the controller's queue, so the gate is tested on the state alone,
        // without the work of a real transition.
        rig.onQueue([&] { rig.link().storeState(c.state); });
        rig.logs.clear();
        // Taken anew for each state, as the supervisor's list keeps growing over the cases.
        const size_t before = rig.device->supervisor()->commandsReceived().size();
        std::vector<uint8_t> out;
        EXPECT_EQ(rig.lumo->sendCommand(Command::CheckIn, {}, out), c.commands);
        // A refused command must not reach the supervisor at all; a false return alone would not
        // show that.
        EXPECT_EQ(rig.device->supervisor()->commandsReceived().size(), before + (c.commands ? 1 : 0));
        (void)rig.lumo->sendCommand(Command::Hello, {}, out);
        (void)rig.lumo->sendCommand(Command::GetPowerStats, {}, out);
        EXPECT_EQ(rig.device->supervisor()->commandsReceived().size(),
                  before + (c.commands ? 1 : 0) + (c.diagnostic ? 2 : 0));
        EXPECT_EQ(rig.logs.count("Tried to send command to lumo, but not ready for comms."),
                  (c.commands ? 0u : 1u) + (c.diagnostic ? 0u : 2u));

        // Properties follow the stricter column: in Off they are refused even though the
        // diagnostic commands pass.
        EXPECT_EQ(rig.lumo->setProperty(Property::ChipSleep, {1}), c.commands);
        EXPECT_EQ(rig.lumo->getProperty(Property::CalDataPushed, out), c.commands);
        EXPECT_EQ(rig.lumo->setLumoConnectionlessMacAddress(kMac), c.commands);
        EXPECT_EQ(rig.lumo->setLumoDebugLevel(3), c.commands);
        EXPECT_EQ(rig.logs.contains("Tried to set lumo property, but not ready for comms."), !c.commands);
        EXPECT_EQ(rig.logs.contains("Tried to get lumo property, but not ready for comms."), !c.commands);
        EXPECT_EQ(rig.logs.contains("Called setLumoConnectionlessMacAddress but but not ready for comms."),
                  !c.commands);
        EXPECT_EQ(rig.logs.contains("Called setLumoDebugLevel but not ready for comms."), !c.commands);

        Lumo::LumoChipInfo info;
        EXPECT_EQ(rig.lumo->getChipInfo(info), c.queries);
        // A refused query must leave the caller's structure as it was built, with the UCID still
        // 0.
        EXPECT_EQ(info.UCID, c.queries ? rig.device->chip()->options().ucid : 0u);
        EXPECT_EQ(rig.lumo->getPreflightInfo() != nullptr, c.queries);
        const std::string name = stateName(c.state);
        EXPECT_EQ(rig.logs.contains("Called getChipInfo but in state: [" + name + "]"), !c.queries);
        EXPECT_EQ(rig.logs.contains("Called getPreflightInfo but not in a compatible state: " + name), !c.queries);
    }
    EXPECT_FALSE(rig.lumo->hasFailedLumoUpdate());
}

TEST(GVLumoSupervisorLink, TheDebugLevelIsWrittenWhileTheHostHoldsTheChip) {
    Rig rig;
    rig.toReady();
    // The bring-up writes this property too, so the test looks only at the writes added after this
    // point.
    const size_t ownershipWrites = rig.propertyWrites(209).size();
    EXPECT_TRUE(rig.lumo->setLumoDebugLevel(3));
    EXPECT_EQ(rig.setConfigCommands().back(), (std::vector<uint8_t>{0x05, 0x40, 0x00, 0x00, 1, 4, 1, 3}));
    const auto ownership = rig.propertyWrites(209);
    // One call adds exactly two writes, first 0 and then 1. The ASSERT comes first because the
    // next line indexes the older of the two.
    ASSERT_EQ(ownership.size(), ownershipWrites + 2);
    EXPECT_EQ(ownership[ownershipWrites], std::vector<uint8_t>{0});
    EXPECT_EQ(ownership.back(), std::vector<uint8_t>{1});
    EXPECT_TRUE(rig.logs.contains("\tRangeDebugLevel"));
}

TEST(GVLumoSupervisorLink, AFailedCommandIsLoggedWithItsType) {
    Rig rig;
    rig.toReady();
    // The key is the command's number, and the same 35 has to appear in the log line.
    rig.device->supervisor()->updateFaults([](sim::SupervisorFaults &f) { f.refusedCommands[35] = {}; });
    std::vector<uint8_t> out;
    EXPECT_FALSE(rig.lumo->sendCommand(Command::StopRequest, ticketPayload(1), out));
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "GVLumo failed to send command (35) to AOPLumo"));
    EXPECT_EQ(out.size(), AOPLumoError::kSize); // the supervisor's error record
}

TEST(GVLumoSupervisorLink, ReportsOfTheRightSizeReachTheOwnerInEveryState) {
    Rig rig;
    rig.toReady();
    auto &supervisor = *rig.device->supervisor();
    const auto report = statusReport(7);

    // One byte short, 145 in place of 146; the next report is one byte too long, 147. Both must be
    // dropped and logged with their sizes.
    supervisor.sendReport(std::vector<uint8_t>(report.begin(), report.end() - 1));
    auto longer = report;
    longer.push_back(0);
    supervisor.sendReport(longer);
    auto unknown = report;
    unknown[0] = 0xFF; // a report type the codec does not know
    supervisor.sendReport(unknown);
    supervisor.sendReport(report); // Ready
    // The good report was sent last, so once it has arrived the three bad ones before it have been
    // handled. A count of exactly 1 therefore shows that they were dropped.
    ASSERT_EQ(rig.reports.waitFor(1).size(), 1u);
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "event.data.size() [145] != sizeof(LumoSupervisorReportPacket) [146]"));
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error,
                                  "event.data.size() [147] != sizeof(LumoSupervisorReportPacket) [146]"));

    // Commands are refused in this state, but reports still have to reach the owner, as they do
    // below in Off.
    rig.onQueue([&] { rig.link().storeState(State::ErrorHandling); });
    supervisor.sendReport(report);
    ASSERT_EQ(rig.reports.waitFor(2).size(), 2u);
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    supervisor.sendReport(report);
    const auto timestamps = rig.reports.waitFor(3);
    ASSERT_EQ(timestamps.size(), 3u);
    EXPECT_GT(timestamps[0], 0.0);

    // Three dropped reports (short, long, unknown type) and three delivered ones (Ready,
    // ErrorHandling, Off) make the six points expected.
    size_t points = 0;
    for (const auto &point : rig.tracePoints->points()) {
        points += point.code == 0x2B730004 ? 1 : 0;
    }
    EXPECT_EQ(points, 6u); // one per report received, dropped ones too
}

TEST(GVLumoSupervisorLink, TheCheckInStopsAtDeactivation) {
    Rig rig;
    rig.toReady();
    rig.lumo->deactivate();
    rig.events.waitFor(LumoState::Off);
    // Counted once the controller is Off, so a check-in sent earlier by the running timer does not
    // matter.
    const size_t checkIns = rig.supervisorCommands(40);
    // Fires the timer by hand after the deactivation, as a late tick would; it must send no
    // further check-in.
    rig.timers.made()[0]->fire();
    rig.drain();
    EXPECT_EQ(rig.supervisorCommands(40), checkIns);
    EXPECT_EQ(rig.supervisorCommands(41), 1u);
    EXPECT_TRUE(rig.logs.contains("GVLumo: canceling LumoSupervisor checkin timer."));

    rig.lumo->deactivate(); // already off
    rig.drain();
    EXPECT_TRUE(rig.logs.contains(platform::log::Level::Error, "Called GVLumo::deactivate while in OFF state."));
    // Still one: the second deactivation logs its error and sends command 41 no second time.
    EXPECT_EQ(rig.supervisorCommands(41), 1u);
}

// Destroys the controller while its queue is inside the report hook. The destructor has to wait
// for that hook, and afterwards nothing still queued, no timer and no new report may run.
TEST(GVLumoTeardown, WaitsForAReportInFlightAndRunsNothingAfter) {
    Rig rig;
    platform::testing::Gate gate;
    // Atomic because the hook counts on the queue's thread while the test reads the value from its
    // own.
    std::atomic<int> handled{0};
    // At 64 characters the string is too long for the small-string buffer of the common standard
    // libraries, so its text is on the heap and a memory checker can notice a use after it is
    // freed.
    rig.reportHook = [&, own = std::string(64, 'x')](const LumoSupervisorReport &) {
        // Only the first report stops at the gate; later ones are just counted, so they cannot
        // block the queue again.
        if (++handled == 1) {
            gate.enterAndWait();
            EXPECT_EQ(own.size(), 64u); // freed memory if the controller went away meanwhile
        }
    };
    rig.toReady();
    // Kept here because the test checks and fires the timer after the controller is gone.
    const auto timer = rig.timers.made()[0];
    // Posted from inside the destruction, so queued behind it.
    std::atomic<bool> ranAfterDestruction{false};
    rig.recovery->onCancelLogCollectionTimer = [&] { rig.link().post([&] { ranAfterDestruction = true; }); };

    rig.device->supervisor()->sendReport(statusReport(1));
    // The hook must be holding the queue before the destruction starts, or there would be no
    // report in flight to wait for.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_TRUE(gate.actionWaitsForHeldThread([&] { rig.lumo.reset(); }));
    EXPECT_TRUE(timer->cancelled());
    // Read after the destructor has returned; from here on the number must not change.
    const int handledAtDestruction = handled.load();
    const size_t checkIns = rig.supervisorCommands(40);

    timer->fire();
    rig.device->supervisor()->sendReport(statusReport(3));
    // The supervisor is drained first, so whatever it still passes on is queued before the rig's
    // own drain. The other way round, a late report could slip past the checks.
    rig.device->supervisor()->drain();
    rig.drain();
    EXPECT_FALSE(ranAfterDestruction.load());
    EXPECT_EQ(handled.load(), handledAtDestruction);
    EXPECT_EQ(rig.supervisorCommands(40), checkIns);
}

} // namespace
} // namespace gvlumotest

// Each fault kind a scenario names, parsed and done to a chip and supervisor: it lands in the
// device's fault record or happens, and a zero status or a missing answer takes it back.
#include "scenario_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "world_fixture.h"

namespace sim {
namespace {

// Fixture that takes one fault from JSON text to a finished effect, through the real parser and
// then applyFault, so a test here covers both. WorldFixture builds and boots a new chip and
// supervisor for each test, so standing faults do not carry over from one test to the next. No
// world is started: the faults act on the two devices directly.
class ScenarioFaultsTest : public testing::WorldFixture {
protected:
    // Wraps a single fault object into a whole scenario. Exceptions from parsing or applying pass
    // through to the caller, which the firmwareLog check below relies on.
    void apply(const std::string &json) {
        const Scenario s = Scenario::parse(R"({"faults": [)" + json + "]}");
        // Guards the index below. A fatal failure returns from this helper only, so the calling
        // test goes on without the fault applied.
        ASSERT_EQ(s.faults.size(), 1u);
        // Done at once, in the caller's thread; nothing here waits for the fault's time.
        applyFault(s.faults[0], *chip, *supervisor);
    }
};

TEST_F(ScenarioFaultsTest, StandingFaultsLandInTheDevicesRecords) {
    struct Case {
        const char *fault;
        // Must be false before the fault is applied and true after it, so it has to cope with
        // records that are still empty.
        std::function<bool(const ChipFaults &, const SupervisorFaults &)> holds;
    };
    // The rows run in order on the same devices with no reset between them, so each needs a field
    // or map key that no earlier row has set. Command {0, 5} may appear twice because refusals and
    // answers live in separate maps.
    const Case cases[] = {
        {R"({"time": 0, "kind": "booterAllocateFails", "on": true})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.allocateFails; }},
        {R"({"time": 0, "kind": "booterDestroyFails", "on": true})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.destroyFails; }},
        {R"({"time": 0, "kind": "bootStatus", "status": 5})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.bootStatus == 5; }},
        {R"({"time": 0, "kind": "calibrationStatus", "status": 3})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.calibrationStatus == 3; }},
        {R"({"time": 0, "kind": "noUWBInitDone", "on": true})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.noUWBInitDone; }},
        {R"({"time": 0, "kind": "dropCalibrationEvents", "count": 2})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.droppedCalibrationEvents == 2; }},
        {R"({"time": 0, "kind": "failedForward", "on": true})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.failedForward; }},
        {R"({"time": 0, "kind": "resetStatus", "status": -7})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.resetStatus == -7; }},
        {R"({"time": 0, "kind": "firmwareStateQuery", "answer": 9})",
         [](const ChipFaults &c, const SupervisorFaults &) { return c.firmwareStateAnswer == 9; }},
        {R"({"time": 0, "kind": "chipCommandRefused", "group": 0, "messageId": 5, "status": 4})",
         [](const ChipFaults &c, const SupervisorFaults &) {
             // The count comes first because at() throws on a missing key, and this also runs
             // before the fault is applied.
             return c.refusedCommands.count(CommandId{0, 5}) == 1 && c.refusedCommands.at(CommandId{0, 5}) == 4;
         }},
        {R"({"time": 0, "kind": "chipCommandAnswer", "group": 1, "messageId": 84, "size": 3})",
         [](const ChipFaults &c, const SupervisorFaults &) {
             return c.commandAnswers.count(CommandId{1, 84}) == 1 && c.commandAnswers.at(CommandId{1, 84}).size == 3u;
         }},
        {R"({"time": 0, "kind": "chipCommandAnswer", "group": 0, "messageId": 5, "configParameter": 31, "configWrite": 2})",
         [](const ChipFaults &c, const SupervisorFaults &) {
             // configParameter 31 and configWrite 2 land together in onlyConfigWrite, as parameter
             // 31 and nth 2.
             return c.commandAnswers.count(CommandId{0, 5}) == 1 &&
                    c.commandAnswers.at(CommandId{0, 5}).onlyConfigWrite->parameter == 31 &&
                    c.commandAnswers.at(CommandId{0, 5}).onlyConfigWrite->nth == 2;
         }},
        {R"({"time": 0, "kind": "supervisorCommandRefused", "command": 34, "status": 2, "errorStatus": 9})",
         [](const ChipFaults &, const SupervisorFaults &s) {
             return s.refusedCommands.count(34) == 1 && s.refusedCommands.at(34).errorStatus == 9;
         }},
        {R"({"time": 0, "kind": "propertyRefused", "property": 210, "status": 2})",
         [](const ChipFaults &, const SupervisorFaults &s) { return s.refusedProperties.count(210) == 1; }},
        {R"({"time": 0, "kind": "propertyWriteRefused", "property": 209, "write": 5, "status": 2})",
         [](const ChipFaults &, const SupervisorFaults &s) {
             // A single optional, not a map as for refusedProperties: it holds one property
             // together with the number of the write to refuse.
             return s.refusedPropertyWrite && s.refusedPropertyWrite->property == 209 &&
                    s.refusedPropertyWrite->nth == 5 && s.refusedPropertyWrite->status == 2;
         }},
        {R"({"time": 0, "kind": "propertyRead", "property": 213, "bytes": "01 00"})",
         [](const ChipFaults &, const SupervisorFaults &s) {
             // The hex text "01 00" becomes the two bytes 1 and 0; the space only separates them.
             return s.propertyReads.count(213) == 1 && s.propertyReads.at(213) == std::vector<uint8_t>{1, 0};
         }},
        {R"({"time": 0, "kind": "supervisorOpenStatus", "status": 3})",
         [](const ChipFaults &, const SupervisorFaults &s) { return s.openStatus == 3; }},
        {R"({"time": 0, "kind": "reportSize", "size": 145})",
         [](const ChipFaults &, const SupervisorFaults &s) { return s.reportSize == 145; }},
    };
    for (const Case &c : cases) {
        // Shows that the change comes from this fault and not from a default or an earlier row.
        EXPECT_FALSE(c.holds(chip->faults(), supervisor->faults())) << c.fault;
        apply(c.fault);
        EXPECT_TRUE(c.holds(chip->faults(), supervisor->faults())) << c.fault;
    }
    // Taken back.
    apply(R"({"time": 0, "kind": "chipCommandRefused", "group": 0, "messageId": 5, "status": 0})");
    // Naming the command with neither a size nor a configuration write removes its answer; each of
    // the two keys set above is taken back by itself.
    apply(R"({"time": 0, "kind": "chipCommandAnswer", "group": 1, "messageId": 84})");
    apply(R"({"time": 0, "kind": "chipCommandAnswer", "group": 0, "messageId": 5})");
    apply(R"({"time": 0, "kind": "supervisorCommandRefused", "command": 34, "status": 0})");
    apply(R"({"time": 0, "kind": "propertyRead", "property": 213})");
    // Status 0 clears the refusal without naming which write it was for.
    apply(R"({"time": 0, "kind": "propertyWriteRefused", "property": 209, "status": 0})");
    apply(R"({"time": 0, "kind": "firmwareStateQuery"})");
    // Empty, not merely zero: taking a fault back must erase the entry, since a stored status of 0
    // would still be found by a lookup.
    EXPECT_TRUE(chip->faults().refusedCommands.empty());
    EXPECT_TRUE(chip->faults().commandAnswers.empty());
    EXPECT_FALSE(chip->faults().firmwareStateAnswer.has_value());
    EXPECT_TRUE(supervisor->faults().refusedCommands.empty());
    EXPECT_TRUE(supervisor->faults().propertyReads.empty());
    EXPECT_FALSE(supervisor->faults().refusedPropertyWrite.has_value());
}

// The order matters: the first crash must leave the chip running, which can only be seen before
// the second one takes it into log collection.
TEST_F(ScenarioFaultsTest, HappeningsHappen) {
    apply(R"({"time": 0, "kind": "chipCrash", "core": 1, "crashCode": 70, "reason": "not fatal"})");
    EXPECT_EQ(chip->pendingCrashLogs(1), 1u);
    EXPECT_EQ(chip->firmwareState(), FirmwareState::Running);
    // With no arguments the crash falls on core 0 and stops normal running; the log of core 1 is
    // counted separately.
    apply(R"({"time": 0, "kind": "chipCrash"})");
    EXPECT_EQ(chip->pendingCrashLogs(0), 1u);
    EXPECT_EQ(chip->firmwareState(), FirmwareState::LogCollectionInProgress);

    apply(R"({"time": 0, "kind": "chipErrorReport", "code": 17, "payload": "0102"})");
    apply(R"({"time": 0, "kind": "firmwareState", "state": 7})");
    // Reports reach the driver asynchronously, so wait for one before indexing the list.
    ASSERT_TRUE(driver.waitFor(driver.errors, 1));
    EXPECT_EQ(driver.copy(driver.errors)[0].code, 17u);
    EXPECT_EQ(driver.copy(driver.errors)[0].payload, (std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(driver.waitFor(driver.states, 1));
    // The crash may have reported states of its own, and the wait above is content with any one of
    // them. Draining first and then taking the last entry singles out state 7.
    driver.drain();
    EXPECT_EQ(driver.copy(driver.states).back(), 7u);
    // There is no effect to look at here, only that the fault is accepted.
    EXPECT_NO_THROW(apply(R"({"time": 0, "kind": "firmwareLog", "text": "hello"})"));

    // Other events of the chip may still come in; this one must be among them.
    apply(R"({"time": 0, "kind": "chipEvent", "bytes": "0dc20000 0100"})");
    const std::vector<uint8_t> sent{0x0D, 0xC2, 0x00, 0x00, 0x01, 0x00};
    bool arrived = false;
    // Polls a fresh copy of the events every 10 ms, at most 500 times, so a lost event fails after
    // about five seconds instead of hanging.
    for (int i = 0; i < 500 && !arrived; ++i) {
        const auto events = driver.copy(driver.events);
        arrived = std::find(events.begin(), events.end(), sent) != events.end();
        if (!arrived) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(arrived);
}

// Driven by the table itself, so a kind added there is tried here without a new case. The faults
// are built by hand and skip the parser.
TEST_F(ScenarioFaultsTest, EveryKindInTheTableCanBeDone) {
    for (const FaultKind &kind : faultKinds()) {
        Fault fault;
        fault.kind = kind.name;
        for (const FaultArgument &a : kind.arguments) {
            // Optional arguments stay out, so applyFault must also manage with the bare minimum.
            if (!a.required) {
                continue;
            }
            switch (a.type) {
            case FaultArgument::Type::Integer:
                // The smallest allowed value that is not negative: a min of 3 gives 3, a min of
                // -128 gives 0.
                fault.args[a.name] = platform::Value(static_cast<int64_t>(std::max<int64_t>(a.min, 0)));
                break;
            case FaultArgument::Type::Boolean:
                fault.args[a.name] = platform::Value(true);
                break;
            case FaultArgument::Type::Text:
                fault.args[a.name] = platform::Value("x");
                break;
            case FaultArgument::Type::Bytes:
                fault.args[a.name] = platform::Value(platform::Data{0xE0});
                break;
            }
        }
        // All kinds hit the same devices, so each must also work on top of the faults and crashes
        // before it.
        EXPECT_NO_THROW(applyFault(fault, *chip, *supervisor)) << kind.name;
    }
    // With no parser in front, applyFault itself has to reject a kind it does not know.
    Fault unknown;
    unknown.kind = "explode";
    EXPECT_THROW(applyFault(unknown, *chip, *supervisor), std::invalid_argument);
}

} // namespace
} // namespace sim

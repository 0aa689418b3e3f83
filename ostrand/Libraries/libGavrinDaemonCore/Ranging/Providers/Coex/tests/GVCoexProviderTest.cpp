/*
 * Runs the coexistence provider against a simulated manager and checks both directions of the
 * traffic. Radio messages are handed to the provider and the manager's record of received
 * dictionaries is compared with hand-written ones; going the other way, the manager sends
 * dictionaries and the test reads which duty cycles reach a recording consumer behind the proxy.
 * Log text is captured as well, because refusals and reconnection delays show up nowhere else.
 * Most tests build the provider, wait for the two messages its construction sends, and clear the
 * record before they act. Later tests interrupt, withdraw and restore the manager, and destroy the
 * provider while events are still arriving.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GVCoexProvider.h"
#include "ProviderTestSupport.h"
#include "platform/log.h"
#include "platform/messaging.h"
#include "sim/coex_manager.h"

namespace {

using namespace std::chrono_literals;
using lumo::LumoCoexMessage;
using lumo::LumoRadioActivity;
using platform::Dictionary;
using platform::Value;

// Message 800 as the manager must receive it, written from the protocol's key table.
Dictionary radioState(bool on, int channel, int onDuration, int cycleLength, int cycles, int frame, int useCase) {
    // Dictionaries are compared whole, so every key has to match what is sent letter for letter,
    // including the spelling kDNVRCU1NumerOfCycles.
    return Dictionary{{"kMessageId", Value(800)},
                      {"kMessageArgs", Value(Dictionary{{"kDNVRCU1PowerOn", Value(on)},
                                                        {"kDNVRCU1ChannelNum", Value(channel)},
                                                        {"kDNVRCU1OnDuration", Value(onDuration)},
                                                        {"kDNVRCU1CycleLength", Value(cycleLength)},
                                                        {"kDNVRCU1NumerOfCycles", Value(cycles)},
                                                        {"kDNVRCU1FrameFormat", Value(frame)},
                                                        {"kDNVRCU1UseCaseNum", Value(useCase)}})}};
}

const Dictionary kRegister{{"kMessageId", Value(1)},
                           {"kMessageArgs", Value(Dictionary{{"kDNVRegisterProcess_ProcessId", Value(29)}})}};

// Takes the arguments as they come, so a test can leave out keys or give a value of the wrong
// type.
Dictionary wiFiState(Dictionary arguments) {
    return Dictionary{{"kMessageId", Value(1500)}, {"kMessageArgs", Value(std::move(arguments))}};
}

// The default 5G status of 1 is one the provider accepts; the duty cycle test passes 3 to have an
// otherwise good message refused.
Dictionary dutyCycle(int64_t value, int64_t fiveG = 1) {
    return wiFiState({{"kDNVHToRCU1wiFiPowerStatus", Value(true)},
                      {"kDNVHToRCU15GStatus", Value(fiveG)},
                      {"kDNVHToRCU1DutyCycle", Value(value)}});
}

// An empty optional stands for a field the sender did not state, which the provider treats
// differently from false or zero.
LumoCoexMessage radio(std::optional<bool> channel9, std::optional<LumoRadioActivity> activity) {
    LumoCoexMessage m;
    m.type = LumoCoexMessage::Type::RadioState;
    m.channel9 = channel9;
    m.radio_activity = activity;
    return m;
}

// Members are destroyed in reverse order, so the provider goes first, while the queue, proxy,
// consumer, manager and log it may still use are alive. Keep the provider last when adding
// members.
class CoexProviderTest : public ::testing::Test {
protected:
    explicit CoexProviderTest(std::vector<sim::CoexEntry> timeline = {})
        : manager(sim::CoexManager::create(std::move(timeline))) {
        // Set before any provider exists, so that an event sent right after the connection is made
        // is already recorded.
        proxy.setEventConsumer(&consumer);
    }

    // A second call would construct the new provider before the assignment destroys the old one; a
    // test that builds repeatedly resets the pointer in between.
    void build(GVCoexProvider::Options options = {}) {
        provider = std::make_unique<GVCoexProvider>(queue, &proxy, options);
    }
    // Everything the manager sent so far has been handled once this returns.
    void settle() {
        // The empty block runs after the events queued ahead of it, so this relies on the queue
        // running its blocks in order.
        queue->sync([] {});
    }
    std::vector<uint16_t> dutyCycles() {
        std::vector<uint16_t> out;
        for (const auto &e : consumer.coex.values()) {
            EXPECT_EQ(e.type, lumo::LumoCoexEvent::Type::DutyCycleChanged);
            // A missing duty cycle turns into 0, a value no test expects, so it fails the
            // comparison instead of being skipped.
            out.push_back(e.duty_cycle.value_or(0));
        }
        return out;
    }

    platform::log::CaptureSink log;
    std::shared_ptr<sim::CoexManager> manager;
    providertests::RecordingConsumer consumer;
    lumo::proxyobjects::CoexProxyObject proxy{nullptr};
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("test.coex");
    std::unique_ptr<GVCoexProvider> provider;
};

TEST_F(CoexProviderTest, ConstructionRegistersThenSendsTheZeroState) {
    build();
    ASSERT_TRUE(manager->waitForReceived(2));
    EXPECT_EQ(manager->receivedMessages(), (std::vector<Dictionary>{kRegister, radioState(false, 0, 0, 0, 0, 0, 0)}));
    EXPECT_TRUE(log.contains(
        "Send message to DNQ State(0) Channel(0) OnDuration(0) CycleLength(0) NumberOfCycles(0) Frame(0) Priority(0)"));
}

TEST_F(CoexProviderTest, RadioStatesFollowTheActivityAndKeepTheChannelWhenNoneIsStated) {
    build();
    struct Case {
        LumoCoexMessage message;
        bool relayed;
        std::optional<Dictionary> sent;
    };
    // The rows run in order on one provider, each starting from the state the last one left. In
    // the second row zero cycles switch the radio state off and clear the durations, yet channel 9
    // stays. The last row states no channel and expects 5, which shows that the channel 9 of the
    // refused row before it was not stored.
    const Case cases[] = {
        {radio(true, LumoRadioActivity{200, 3, 20, 1, 1}), true, radioState(true, 9, 200, 3, 20, 1, 1)},
        {radio(std::nullopt, LumoRadioActivity{200, 3, 0, 0, 0}), true, radioState(false, 9, 0, 0, 0, 0, 0)},
        {radio(false, LumoRadioActivity{200, 3, 2, 0, 4}), true, radioState(true, 5, 200, 3, 2, 0, 4)},
        {radio(true, std::nullopt), false, std::nullopt}, // no activity: nothing sent, channel kept
        {radio(std::nullopt, LumoRadioActivity{200, 3, 1, 1, 0}), true, radioState(true, 5, 200, 3, 1, 1, 0)},
    };
    ASSERT_TRUE(manager->waitForReceived(2));
    // Both construction messages must have arrived by now; a late one would land among the
    // expected relays.
    manager->clearReceived();
    std::vector<Dictionary> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(provider->relayToProvider(c.message), c.relayed);
        if (c.sent) {
            expected.push_back(*c.sent);
        }
    }
    EXPECT_EQ(manager->receivedMessages(), expected);
    // The log prints these numbers in hexadecimal: an on duration of 200 appears as c8 and 20
    // cycles as 14.
    EXPECT_TRUE(log.contains("Send message to DNQ State(1) Channel(9) OnDuration(c8) CycleLength(3) NumberOfCycles(14) "
                             "Frame(1) Priority(1)"));
}

TEST_F(CoexProviderTest, SetChannelResendsTheCachedStateAndOtherKindsAreRefused) {
    build();
    provider->relayToProvider(radio(true, LumoRadioActivity{200, 3, 20, 1, 1}));
    ASSERT_TRUE(manager->waitForReceived(3));
    manager->clearReceived();

    LumoCoexMessage m;
    m.type = LumoCoexMessage::Type::SetChannel;
    EXPECT_FALSE(provider->relayToProvider(m)); // no channel stated
    m.channel9 = false;
    EXPECT_TRUE(provider->relayToProvider(m));
    // Exactly one message is expected: the refused request sent nothing, and the accepted one
    // repeats the earlier activity with channel 5 in place of 9.
    EXPECT_EQ(manager->receivedMessages(), std::vector<Dictionary>{radioState(true, 5, 200, 3, 20, 1, 1)});

    m.type = LumoCoexMessage::Type::Unspecified;
    EXPECT_FALSE(provider->relayToProvider(m));
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "invalid message type"));
    m.type = static_cast<LumoCoexMessage::Type>(7);
    EXPECT_FALSE(provider->relayToProvider(m));
    // Still the single message from the channel change, so neither refused type sent anything.
    EXPECT_EQ(manager->receivedMessages().size(), 1u);
    EXPECT_TRUE(provider->start());
    EXPECT_TRUE(provider->stop());
}

TEST_F(CoexProviderTest, OnlyAChangedWellFormedDutyCycleBecomesAnEvent) {
    build();
    struct Case {
        const char *what;
        Dictionary message;
        std::optional<uint16_t> event;
        const char *logged;
    };
    Dictionary listArgs = wiFiState({});
    listArgs["kMessageArgs"] = Value(platform::Array{Value(25)});
    // Each row depends on the duty cycle stored by the rows above. The first sends 10, which
    // equals kInitialDutyCycle, so no event is due. A refused value is followed by the same value
    // in a valid message, whose event proves that the refusal stored nothing: 40 is sent again
    // with a good status, and 70000 is followed by its low 16 bits, 4464.
    const Case cases[] = {
        {"the starting value", dutyCycle(10), std::nullopt, "recevied msg from DNQ State(1) Channel(1) DutyCycle(10)"},
        {"a change", dutyCycle(25), 25, nullptr},
        {"the same again", dutyCycle(25), std::nullopt, nullptr},
        {"5G status out of range", dutyCycle(40, 3), std::nullopt, "invalid channel 3 from DNQ"},
        {"40 was not stored", dutyCycle(40), 40, nullptr},
        {"too large for 16 bits", dutyCycle(70000), std::nullopt, "invalid duty cycle 70000 from DNQ"},
        {"its low 16 bits were not stored", dutyCycle(70000 & 0xffff), 70000 & 0xffff, nullptr},
        {"another message id", Dictionary{{"kMessageId", Value(1501)}}, std::nullopt, "Receive wrong message from DNQ"},
        {"no message id", Dictionary{}, std::nullopt, "Receive wrong message from DNQ"},
        {"arguments that are no dictionary", listArgs, std::nullopt, nullptr},
        {"no duty cycle", wiFiState({{"kDNVHToRCU15GStatus", Value(0)}}), std::nullopt, nullptr},
        {"a negative duty cycle", dutyCycle(-5), std::nullopt, nullptr},
        {"a duty cycle that is no integer", wiFiState({{"kDNVHToRCU1DutyCycle", Value(12.0)}}), std::nullopt, nullptr},
        {"back to 10", dutyCycle(10), 10, nullptr},
    };
    std::vector<uint16_t> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so that the text looked for below must come from this row's
        // message.
        log.clear();
        manager->sendToClients(c.message);
        settle();
        if (c.event) {
            expected.push_back(*c.event);
        }
        // The whole history is compared each time, so a surplus event is reported at the row that
        // caused it.
        EXPECT_EQ(dutyCycles(), expected);
        EXPECT_TRUE(log.contains("Received message from DNQ"));
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    const auto events = consumer.coex.values();
    ASSERT_FALSE(events.empty());
    const double now = static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count());
    EXPECT_LE(events.back().time, now);
    EXPECT_GT(events.back().time, now - 60e9); // steady-clock nanoseconds
}

TEST_F(CoexProviderTest, ConnectionEventsOtherThanMessagesAreLoggedByKind) {
    build();
    // This error carries a description, which is what gets logged; the one with a null dictionary
    // in the table is logged by its domain instead.
    const platform::ErrorValue other{"com.quenta.test", 5,
                                     std::make_shared<const Dictionary>(Dictionary{
                                         {platform::kLocalizedDescriptionKey, Value("the manager is busy")}})};
    struct Case {
        Value event;
        const char *logged;
    };
    const Case cases[] = {
        {Value(other), "RQM connection error: the manager is busy"},
        {Value(platform::ErrorValue{"com.quenta.test", 6, nullptr}),
         "RQM connection error: Error Domain=com.quenta.test"},
        {Value(42), "Unexpected RQM connection event: 42"},
        {Value("text"), "Unexpected RQM connection event: "},
    };
    for (const Case &c : cases) {
        log.clear();
        // Run on the provider's queue, as the handler requires, and synchronously, so the log is
        // complete when it is checked.
        queue->sync([&] { provider->handleConnectionEvent(c.event); });
        EXPECT_TRUE(log.contains(platform::log::Level::Error, c.logged)) << c.logged;
    }
    EXPECT_TRUE(consumer.coex.values().empty());
}

TEST_F(CoexProviderTest, ARestartRegistersAgainAndResendsTheLastState) {
    build();
    provider->relayToProvider(radio(true, LumoRadioActivity{200, 3, 20, 1, 1}));
    ASSERT_TRUE(manager->waitForReceived(3));
    manager->clearReceived();
    manager->restart();
    ASSERT_TRUE(manager->waitForReceived(2));
    // The second message can arrive while the interruption is still being handled; this waits
    // until that work is over.
    settle();
    EXPECT_EQ(manager->receivedMessages(), (std::vector<Dictionary>{kRegister, radioState(true, 9, 200, 3, 20, 1, 1)}));
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "Coex Event: RQM_ERROR_CONNECTION_INTERRUPTED"));
}

TEST_F(CoexProviderTest, ProbeSendsMessage801WithoutArguments) {
    build();
    ASSERT_TRUE(manager->waitForReceived(2));
    manager->clearReceived();
    EXPECT_TRUE(provider->probe());
    // The arguments key must be absent altogether; an empty dictionary under it would fail the
    // comparison.
    const Dictionary probe{{"kMessageId", Value(801)}};
    EXPECT_EQ(manager->receivedMessages(), std::vector<Dictionary>{probe});
}

// The delays the provider announced for its reconnections, in milliseconds.
std::vector<int> reconnectDelays(const platform::log::CaptureSink &log) {
    std::vector<int> out;
    const std::string marker = "again in ";
    for (const auto &record : log.records()) {
        const size_t at = record.text.find(marker);
        if (at != std::string::npos) {
            // std::stoi stops at the first character that is not a digit, so the unit behind the
            // number does no harm.
            out.push_back(std::stoi(record.text.substr(at + marker.size())));
        }
    }
    return out;
}

TEST_F(CoexProviderTest, AnInvalidConnectionIsMadeAgainWithDoublingDelaysAndResendsOnceItHolds) {
    build({40ms, 160ms});
    ASSERT_TRUE(manager->waitForReceived(2));
    manager->withdraw();
    ASSERT_TRUE(log.waitFor("RQM connection error: Connection invalid", 5s));
    EXPECT_TRUE(log.contains(platform::log::Level::Error, "Connection to wireless Coex manager fails"));

    // Relays go on while the manager is away; the last one is what it gets when it is back.
    EXPECT_TRUE(provider->relayToProvider(radio(true, LumoRadioActivity{200, 3, 20, 1, 1})));
    EXPECT_TRUE(provider->relayToProvider(radio(std::nullopt, LumoRadioActivity{200, 3, 5, 1, 2})));
    EXPECT_EQ(provider->cachedState(), (CoexOutgoingMessage{true, 9, 200, 3, 5, 1, 2}));

    // Polls for at most 500 times 10 ms, about 5 seconds. The fourth delay is due after roughly 40
    // + 80 + 160 = 280 ms.
    for (int i = 0; i < 500 && reconnectDelays(log).size() < 4; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const std::vector<int> delays = reconnectDelays(log);
    ASSERT_GE(delays.size(), 4u);
    // More attempts may have been announced by now, so just the first four are compared: 40
    // doubles to 80 and 160, then the cap holds it there.
    EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 4), (std::vector<int>{40, 80, 160, 160}));

    manager->clearReceived();
    ASSERT_TRUE(manager->reappear());
    ASSERT_TRUE(manager->waitForReceived(2, 10s));
    const auto received = manager->receivedMessages();
    EXPECT_EQ(std::vector<Dictionary>(received.begin(), received.begin() + 2),
              (std::vector<Dictionary>{kRegister, radioState(true, 9, 200, 3, 5, 1, 2)}));

    // Held again: the next failure starts from the first delay.
    manager->sendToClients(dutyCycle(10));
    settle();
    log.clear();
    manager->withdraw();
    ASSERT_TRUE(log.waitFor("again in", 5s));
    // A delay carried over from the first outage would show as 160 here.
    EXPECT_EQ(reconnectDelays(log).front(), 40);
}

// There is no expected result beyond finishing: the test passes if destruction neither crashes nor
// hangs while messages, an interruption and reconnection timers are in flight. The delays of 1 and
// 2 ms let timers fire within a round.
TEST_F(CoexProviderTest, GoesAwayWhileMessagesAndAReconnectionAreUnderWay) {
    for (int round = 0; round < 20; ++round) {
        build({1ms, 2ms});
        std::thread sender([&] {
            for (int i = 0; i < 50; ++i) {
                manager->sendToClients(dutyCycle(11 + i));
                if (i == 25) {
                    manager->restart();
                }
            }
        });
        if (round % 2 == 1) {
            manager->withdraw();
        }
        // Waits 0, 1 or 2 ms, which together with the withdrawal in odd rounds moves the
        // destruction to different points of the exchange.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        provider.reset();
        sender.join();
        // Checked after the join, because a failed ASSERT returns at once and destroying a thread
        // that is still joinable would terminate the process.
        ASSERT_TRUE(manager->reappear());
    }
}

class CoexTimelineTest : public CoexProviderTest {
protected:
    CoexTimelineTest()
        : CoexProviderTest({{0.0, 1500, {{"kDNVHToRCU1DutyCycle", Value(30)}}},
                            {0.5, 1500, {{"kDNVHToRCU1DutyCycle", Value(35)}}}}) {}
};

TEST_F(CoexTimelineTest, TheScenariosMessagesArriveAndARegistrationHearsTheLatest) {
    manager->start();
    std::this_thread::sleep_for(20ms); // the first message goes before the provider connects
    build();
    // The 30 was sent before the provider existed, so it can only come as the answer to the
    // registration; 35 follows live at 0.5 on the timeline.
    ASSERT_TRUE(consumer.coex.waitFor(2));
    EXPECT_EQ(dutyCycles(), (std::vector<uint16_t>{30, 35}));
}

} // namespace

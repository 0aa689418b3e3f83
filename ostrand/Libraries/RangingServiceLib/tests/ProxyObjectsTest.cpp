/*
 * Checks how the proxy objects pass messages down to a provider and events up to consumers, using
 * the recording fakes. Relay calls return the provider's own answer, and events go to an event
 * consumer or, for raw measurements and motion samples, to a measurement consumer. The tests cover
 * missing parties, attaching, detaching and attaching again, and bad input. Consumers must be set
 * before events are sent: some proxies abort without one and others drop the event. Dropped events
 * are not replayed once a consumer is attached.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProxyFakes.h"
#include "ProxyObjects/Objects/AOPLumoProxyObject.h"
#include "ProxyObjects/Objects/BluetoothProxyObject.h"
#include "ProxyObjects/Objects/CoexProxyObject.h"
#include "ProxyObjects/Objects/MotionProxyObject.h"
#include "ProxyObjects/Objects/RegulatoryProxyObject.h"
#include "ProxyObjects/Objects/TransportProxyObject.h"
#include "platform/log.h"

namespace {

using namespace lumo;
using namespace lumo::proxyobjects;
using platform::log::CaptureSink;
using platform::log::Level;

// Only a DeviceMotionUpdate gets a payload; for other types the optional stays empty. The sample's
// vectors differ from each other, so a mix-up between them would show when compared.
LumoMotionEvent motionEvent(LumoMotionEvent::Type type) {
    LumoMotionEvent event;
    event.type = type;
    if (type == LumoMotionEvent::Type::DeviceMotionUpdate) {
        event.device_motion_update = LumoDeviceMotion{1.5, {1, 2, 3}, {4, 5, 6}, {1, 0, 0, 0}};
    }
    return event;
}

// What a proxy does when the party a call needs is missing: the wiring errors assert, the
// sources whose events may come early drop them.
TEST(ProxyObjects, MissingProviderOrConsumerAssertsOrDrops) {
    // The threadsafe style runs each death check in a freshly started process, which avoids
    // trouble with threads already running. The flag is restored after each test, so a test with
    // death checks sets it itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A row has one of three outcomes: assertion set means the call must abort, log set means it
    // returns and logs that error, and neither means it returns without logging a thing.
    struct Row {
        const char *name;
        std::function<bool()> call; // returns the call's result where it has one
        // Matched as a regular expression against the dying process's stderr. The motion relay
        // asserts on the bare pointer, so its pattern includes the words around the name.
        const char *assertion;      // death text, or null for a row that returns
        const char *log;            // error line of a dropped event, or null
    };
    // Each lambda builds its own proxy with no provider and no consumers, so rows can't affect
    // each other.
    const Row rows[] = {
        {"aop command relay", [] { return AOPLumoProxyObject(nullptr).relayMessage(AOPLumoCommandMessage{}); },
         "fDataProvider != nullptr", nullptr},
        {"aop property relay", [] { return AOPLumoProxyObject(nullptr).relayMessage(AOPLumoPropertyMessage{}); },
         "fDataProvider != nullptr", nullptr},
        {"motion relay", [] { return MotionProxyObject(nullptr).relayMessage(LumoMotionMessage{}); },
         "Assertion `fDataProvider' failed", nullptr},
        {"coex relay", [] { return CoexProxyObject(nullptr).relayMessage(LumoCoexMessage{}); },
         "fDataProvider != nullptr", nullptr},
        {"bluetooth relay", [] { return BluetoothProxyObject(nullptr).relayMessage(LumoBluetoothMessage{}); },
         "fDataProvider != nullptr", nullptr},
        {"aop event",
         [] {
             AOPLumoProxyObject(nullptr).ingestEvent(AOPLumoEvent{});
             // ingestEvent has no result to pass on, so event rows return false to fit the shared
             // EXPECT_FALSE below. In a row that must abort, this line isn't reached.
             return false;
         },
         "fEventConsumer != nullptr", nullptr},
        {"aop measurement",
         [] {
             AOPLumoProxyObject(nullptr).ingestEvent(LumoRawMeasurement{});
             return false;
         },
         "fMeasurementConsumer != nullptr", nullptr},
        {"motion sample",
         [] {
             // The event carries a full payload, so the missing consumer is the one thing wrong
             // with the call.
             MotionProxyObject(nullptr).ingestEvent(motionEvent(LumoMotionEvent::Type::DeviceMotionUpdate));
             return false;
         },
         "fMeasurementConsumer != nullptr", nullptr},
        {"regulatory relay", [] { return RegulatoryProxyObject(nullptr).relayMessage(RegulatoryMessage{1}); }, nullptr,
         nullptr},
        {"transport relay", [] { return TransportProxyObject(nullptr).relayMessage(LumoPeerMessage{}); }, nullptr,
         nullptr},
        {"coex event",
         [] {
             CoexProxyObject(nullptr).ingestEvent(LumoCoexEvent{});
             return false;
         },
         nullptr, "CoexProxy: skip event because EventConsumer is not ready yet"},
        {"bluetooth event",
         [] {
             BluetoothProxyObject(nullptr).ingestEvent(LumoBluetoothEvent{});
             return false;
         },
         nullptr, "BluetoothProxyObject received event before event consumer defined. Dropping event."},
        {"regulatory event",
         [] {
             RegulatoryProxyObject(nullptr).ingestEvent(RegulatoryEvent{});
             return false;
         },
         nullptr, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.assertion) {
            EXPECT_DEATH(row.call(), row.assertion);
            // Skips the direct call below, which would abort the test process itself.
            continue;
        }
        // A new sink for each row keeps one row's error line from satisfying the next.
        CaptureSink sink;
        // For relays this is a real check: without a provider, the regulatory and transport
        // proxies answer false instead of asserting.
        EXPECT_FALSE(row.call());
        if (row.log) {
            EXPECT_TRUE(sink.contains(Level::Error, row.log));
        } else {
            // Silence is part of the contract here: no record of any level may appear.
            EXPECT_TRUE(sink.records().empty());
        }
    }
}

// Sends one message through each proxy and checks both the returned answer and that the message
// arrived. The transport proxy has no provider and stands for the case where relay and probe
// simply fail.
TEST(ProxyObjects, RelaysReachTheirProviderAndProbeFollowsIt) {
    fakes::FakeLumoProvider lumo;
    fakes::FakeMotionProvider motion;
    fakes::FakeCoexProvider coex;
    fakes::FakeBluetoothProvider bluetooth;
    fakes::FakeRegulatoryProvider regulatory;
    AOPLumoProxyObject aop(&lumo);
    MotionProxyObject motionProxy(&motion);
    CoexProxyObject coexProxy(&coex);
    BluetoothProxyObject bluetoothProxy(&bluetooth);
    RegulatoryProxyObject regulatoryProxy(&regulatory);
    TransportProxyObject transport(nullptr);

    // Makes the fake say no to one type, to show that the proxy returns the provider's answer and
    // not a fixed true.
    lumo.refuse(AOPLumoCommandMessage::Type::SystemOn);
    AOPLumoCommandMessage on;
    on.type = AOPLumoCommandMessage::Type::SystemOn;
    EXPECT_FALSE(aop.relayMessage(on));
    EXPECT_TRUE(aop.relayMessage(AOPLumoPropertyMessage{}));
    EXPECT_TRUE(motionProxy.relayMessage(LumoMotionMessage{LumoMotionMessageType::Start, std::nullopt}));
    EXPECT_TRUE(coexProxy.relayMessage(LumoCoexMessage{}));
    EXPECT_TRUE(bluetoothProxy.relayMessage(LumoBluetoothMessage{}));
    EXPECT_TRUE(regulatoryProxy.relayMessage(RegulatoryMessage{1}));
    // One command is recorded although the relay returned false: it did reach the provider, which
    // then refused it.
    EXPECT_EQ(lumo.commands.values().size(), 1u);
    EXPECT_EQ(lumo.properties.values().size(), 1u);
    EXPECT_EQ(motion.messages.values().size(), 1u);
    EXPECT_EQ(coex.messages.values().size(), 1u);
    EXPECT_EQ(bluetooth.messages.values().size(), 1u);
    EXPECT_EQ(regulatory.messages.values().size(), 1u);

    // A provider that only takes its own kind refuses the others by default.
    fakes::FakeMotionProvider onlyMotion;
    // A provider of the wrong kind yields false, whereas a null provider makes this same call
    // abort.
    EXPECT_FALSE(AOPLumoProxyObject(&onlyMotion).relayMessage(AOPLumoCommandMessage{}));

    EXPECT_TRUE(aop.probe());
    // Changing the fake after the first probe shows that the proxy asks again each time and
    // doesn't keep the earlier answer.
    lumo.probeResult = false;
    EXPECT_FALSE(aop.probe());
    EXPECT_FALSE(transport.probe());
    EXPECT_FALSE(transport.relayMessage(LumoPeerMessage{}));
}

// Sends the coex event once before and once after setup. The final count of 1, not 2, shows that
// the early event was dropped and not held back for later delivery.
TEST(ProxyObjects, SetupMakesTheConsumerReceiveEveryProxysEvents) {
    fakes::FakeLumoProvider lumo;
    AOPLumoProxyObject aop(&lumo);
    MotionProxyObject motion(nullptr);
    CoexProxyObject coex(nullptr);
    BluetoothProxyObject bluetooth(nullptr);
    TransportProxyObject transport(nullptr);
    RegulatoryProxyObject regulatory(nullptr);
    fakes::FakeConsumer consumer;

    // Captures must come in pairs, as gtest allows one stdout capture at a time. The same line is
    // expected before and after setup, so it is printed whether or not a consumer gets the event.
    testing::internal::CaptureStdout();
    coex.ingestEvent(LumoCoexEvent{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ingest event CoexProxyObject\n");
    EXPECT_EQ(consumer.coexEvents, 0);

    // The remaining checks mean nothing without attached consumers, so a failure here ends the
    // test. After this call no proxy needs its own setEventConsumer.
    ASSERT_TRUE(consumer.SetupProxyObjects({&aop, &motion, &coex, &bluetooth, &transport, &regulatory}));
    testing::internal::CaptureStdout();
    coex.ingestEvent(LumoCoexEvent{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Ingest event CoexProxyObject\n");
    aop.ingestEvent(AOPLumoEvent{});
    bluetooth.ingestEvent(LumoBluetoothEvent{});
    regulatory.ingestEvent(RegulatoryEvent{});
    EXPECT_EQ(consumer.coexEvents, 1);
    EXPECT_EQ(consumer.aopEvents, 1);
    EXPECT_EQ(consumer.bluetoothEvents, 1);
    EXPECT_EQ(consumer.regulatoryEvents, 1);
}

// A detached consumer hears nothing more and nothing asserts; detaching another one changes
// nothing, and setting a consumer again attaches it.
TEST(ProxyObjects, DetachedConsumersHearNothing) {
    AOPLumoProxyObject aop(nullptr);
    MotionProxyObject motion(nullptr);
    CoexProxyObject coex(nullptr);
    BluetoothProxyObject bluetooth(nullptr);
    TransportProxyObject transport(nullptr);
    RegulatoryProxyObject regulatory(nullptr);
    fakes::FakeConsumer consumer, other;
    fakes::FakeMeasurementConsumer measurements, otherMeasurements;
    ASSERT_TRUE(consumer.SetupProxyObjects({&aop, &motion, &coex, &bluetooth, &transport, &regulatory}));
    // SetupProxyObjects covers the event consumer; here the measurement consumer is set separately
    // on the two proxies that need one.
    aop.setMeasurementConsumer(&measurements);
    motion.setMeasurementConsumer(&measurements);
    // Sends one event of each of the six kinds, so a round adds exactly 1 to each counter that is
    // attached. The stdout capture just keeps the proxies' printed lines out of the test output.
    const auto deliverAll = [&] {
        testing::internal::CaptureStdout();
        aop.ingestEvent(AOPLumoEvent{});
        aop.ingestEvent(LumoRawMeasurement{});
        motion.ingestEvent(motionEvent(LumoMotionEvent::Type::DeviceMotionUpdate));
        coex.ingestEvent(LumoCoexEvent{});
        bluetooth.ingestEvent(LumoBluetoothEvent{});
        regulatory.ingestEvent(RegulatoryEvent{});
        testing::internal::GetCapturedStdout();
    };
    // Takes the consumers to detach as arguments, so the same steps can be run with the attached
    // pair and with a pair that was never attached.
    const auto detachAll = [&](const fakes::FakeConsumer &c, const fakes::FakeMeasurementConsumer &m) {
        for (ProxyObjectBase *proxy :
             std::initializer_list<ProxyObjectBase *>{&aop, &motion, &coex, &bluetooth, &transport, &regulatory}) {
            proxy->detachEventConsumer(&c);
        }
        aop.detachMeasurementConsumer(&m);
        motion.detachMeasurementConsumer(&m);
    };
    // Lists the counters in the order deliverAll feeds them. The cast is needed because a size_t
    // can't be narrowed to int inside braces.
    const auto heard = [&] {
        return std::vector<int>{
            consumer.aopEvents,  measurements.rawMeasurements, static_cast<int>(measurements.motions.values().size()),
            consumer.coexEvents, consumer.bluetoothEvents,     consumer.regulatoryEvents};
    };

    // These two were never attached, so detaching them must leave the real consumers in place and
    // all six counters reach 1.
    detachAll(other, otherMeasurements);
    deliverAll();
    EXPECT_EQ(heard(), std::vector<int>(6, 1));

    detachAll(consumer, measurements);
    // Created after the detach, so it sees just the logs of the next round. A detached proxy must
    // stay quiet, unlike one that never had a consumer, which logs an error or asserts.
    CaptureSink sink;
    deliverAll();
    EXPECT_EQ(heard(), std::vector<int>(6, 1));
    EXPECT_FALSE(sink.contains(Level::Error, "not ready yet"));
    EXPECT_FALSE(sink.contains(Level::Error, "before event consumer defined"));

    ASSERT_TRUE(consumer.SetupProxyObjects({&aop, &motion, &coex, &bluetooth, &transport, &regulatory}));
    aop.setMeasurementConsumer(&measurements);
    motion.setMeasurementConsumer(&measurements);
    deliverAll();
    // 2 is one delivery before the detach plus one after attaching again. A replay of the round
    // sent while detached would give 3.
    EXPECT_EQ(heard(), std::vector<int>(6, 2));
}

// Setting null is an error and not a way to detach; detachEventConsumer is there for that.
TEST(ProxyObjects, NullEventConsumerIsRefusedAndTheOldOneKept) {
    BluetoothProxyObject bluetooth(nullptr);
    fakes::FakeConsumer consumer;
    bluetooth.setEventConsumer(&consumer);
    try {
        bluetooth.setEventConsumer(nullptr);
        // Reached only if nothing was thrown; FAIL then leaves the test at once.
        FAIL() << "no error";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "[ProxyObjectBase] Given nullptr event consumer.");
    }
    // Had the null been stored before the throw, this event would be dropped and the count would
    // stay 0.
    bluetooth.ingestEvent(LumoBluetoothEvent{});
    EXPECT_EQ(consumer.bluetoothEvents, 1);
}

// Raw measurements and motion samples need a measurement consumer but no event consumer, so none
// is set on either proxy.
TEST(ProxyObjects, MeasurementsReachTheMeasurementConsumer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fakes::FakeMeasurementConsumer consumer;
    AOPLumoProxyObject aop(nullptr);
    aop.setMeasurementConsumer(&consumer);
    aop.ingestEvent(LumoRawMeasurement{});
    EXPECT_EQ(consumer.rawMeasurements, 1);

    MotionProxyObject motion(nullptr);
    motion.setMeasurementConsumer(&consumer);
    motion.ingestEvent(motionEvent(LumoMotionEvent::Type::DeviceMotionUpdate));
    // An event with type value 2 is ignored: it neither throws nor reaches the consumer, so one
    // motion is recorded, not two.
    motion.ingestEvent(motionEvent(static_cast<LumoMotionEvent::Type>(2)));
    ASSERT_EQ(consumer.motions.values().size(), 1u);
    EXPECT_EQ(consumer.motions.values()[0],
              *motionEvent(LumoMotionEvent::Type::DeviceMotionUpdate).device_motion_update);
    // EXPECT_THROW checks just the type. The inner catch compares the text and then rethrows,
    // without which the outer check would see no exception.
    EXPECT_THROW(
        {
            try {
                motion.ingestEvent(motionEvent(LumoMotionEvent::Type::Unspecified));
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "[MotionProxyObject] Ingest event of unspecified type.");
                throw;
            }
        },
        std::runtime_error);

    // Built by hand because motionEvent() would fill in the payload. The consumer is attached, so
    // the abort can come only from the missing sample.
    LumoMotionEvent empty;
    empty.type = LumoMotionEvent::Type::DeviceMotionUpdate;
    EXPECT_DEATH(motion.ingestEvent(empty), "event.device_motion_update.has_value()");
}

} // namespace

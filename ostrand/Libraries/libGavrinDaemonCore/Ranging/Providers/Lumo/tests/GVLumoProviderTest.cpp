// The chip provider on the simulated device: command and property relays down to the
// supervisor, the controller's state events and every report type up to the proxy object.
#include <gtest/gtest.h>

#include <thread>

#include "GVSupervisorPacketBuilder.h"
#include "InterfaceToLumo/LumoHeader.h"
#include "LittleEndian.h"
#include "chip_messages.h"
#include "platform/client/GVClientKeys.h"
#include "provider_rig.h"

namespace {

using lumo::AOPLumoCommandMessage;
using lumo::AOPLumoEvent;
using lumo::AOPLumoPropertyMessage;
using lumo::LumoInfrastructureEvent;
using lumo::LumoRawMeasurement;
using providertests::ProviderRig;
using CommandType = AOPLumoCommandMessage::Type;
using platform::log::Level;

// The number stored in rf_channel is 1, not 9: the field holds a code for the channel.
constexpr uint8_t kChannel9 = 1;

lumo::LumoServiceRequest pointToShare() {
    auto request = lumo::defaultPointToShareInitiatorRequest(0);
    // A channel has to be present, because the packet builder gives no packet for a request
    // without one and the create command would then fail.
    request.range_enable_params.rf_channel = kChannel9;
    return request;
}

// The ticket defaults to 0 for the commands that concern no single job, such as the raw bytes and
// system commands.
AOPLumoCommandMessage command(CommandType type, uint16_t ticket = 0) {
    AOPLumoCommandMessage message;
    message.type = type;
    message.ticket_id = ticket;
    return message;
}

AOPLumoCommandMessage create(uint16_t ticket, lumo::LumoServiceRequest request) {
    auto message = command(CommandType::CreateRequest, ticket);
    message.request = std::move(request);
    return message;
}

AOPLumoCommandMessage startOf(uint16_t ticket, lumo::LumoServiceRequest request) {
    auto message = command(CommandType::StartRequest, ticket);
    message.request = std::move(request);
    // The final 1 is the start time base. It can't be left at 0 like the ticks and the parameter,
    // since the builder refuses base 0. No peer is given, which is fine for point-to-share because
    // its trigger carries no peer address.
    message.start_options = lumo::LumoStartRangingOptions{std::nullopt, 0, 0, 1};
    return message;
}

TEST(LumoProvider, JobCommandsReachTheSupervisorWithTheirPayloads) {
    ProviderRig rig;
    rig.toReady();
    auto &provider = *rig.provider;
    const auto &supervisor = rig.rig.device->supervisor();

    ASSERT_TRUE(provider.relayToProvider(create(0x1234, pointToShare())));
    const auto job = supervisor->job(0x1234);
    ASSERT_TRUE(job);
    // The expected packet is built by the same builder from an equal request and ticket. This
    // checks that the provider passes the packet on unaltered; the layout itself is checked byte
    // by byte in the builder's own tests.
    const auto built = GVSupervisorPacketBuilder::newServiceRequestPacket(pointToShare(), 0x1234);
    EXPECT_EQ(job->createPacket, std::vector<uint8_t>(built->begin(), built->end()));

    ASSERT_TRUE(provider.relayToProvider(startOf(0x1234, pointToShare())));
    EXPECT_TRUE(supervisor->job(0x1234)->ranging);
    // The ticket travels little-endian: 0x1234 as 34 12 stops this job, 0x3412 names none.
    EXPECT_FALSE(provider.relayToProvider(command(CommandType::StopRequest, 0x3412)));
    EXPECT_TRUE(supervisor->job(0x1234)->ranging);
    EXPECT_TRUE(provider.relayToProvider(command(CommandType::StopRequest, 0x1234)));
    // Stopping ends the ranging but keeps the job, which still exists for the cancel that follows;
    // cancelling is what removes it.
    EXPECT_FALSE(supervisor->job(0x1234)->ranging);
    EXPECT_TRUE(provider.relayToProvider(command(CommandType::CancelRequest, 0x1234)));
    EXPECT_FALSE(supervisor->job(0x1234));
    // Both stops count, the refused one for 0x3412 as well: an unknown ticket is turned down by
    // the supervisor, not filtered out by the provider.
    EXPECT_EQ(rig.supervisorCommands(35), 2u);
    EXPECT_EQ(rig.supervisorCommands(36), 1u);

    auto raw = command(CommandType::RawBytesCommand);
    raw.raw_bytes_cmd = std::make_pair(LumoSupervisorCommandType::CheckIn, std::vector<uint8_t>{});
    // Check-ins may already have been sent while the rig came up, so the raw command is measured
    // against a count taken just before it.
    const size_t checkIns = rig.supervisorCommands(40);
    EXPECT_TRUE(provider.relayToProvider(raw));
    EXPECT_EQ(rig.supervisorCommands(40), checkIns + 1);
}

TEST(LumoProvider, MessagesThatCannotBeBuiltSendNothing) {
    ProviderRig rig;
    rig.toReady();
    // Each message below is a working one with a single thing broken, so the expected text can be
    // traced to that one change.
    auto jask = pointToShare();
    jask.mac_mode = lumo::serviceattributes::MacMode::Jask;
    auto startWithoutOptions = startOf(1, pointToShare());
    startWithoutOptions.start_options.reset();
    auto startWithBadBase = startOf(1, pointToShare());
    startWithBadBase.start_options->start_time_base = 7;
    struct Case {
        const char *name;
        AOPLumoCommandMessage message;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"Jask", create(1, jask), "Error building new service request packet"},
        {"create without request", command(CommandType::CreateRequest, 1), "CreateRequest without its request"},
        {"start without options", startWithoutOptions, "StartRequest without its request or start options"},
        {"start with time base 7", startWithBadBase, "Error building user trigger start packet"},
        {"raw without bytes", command(CommandType::RawBytesCommand), "RawBytesCommand without its command"},
    };
    // Bring-up has already sent commands, so the total is compared with this value and not with
    // zero.
    const auto before = rig.rig.device->supervisor()->commandsReceived().size();
    for (const auto &c : cases) {
        platform::log::CaptureSink logs;
        EXPECT_FALSE(rig.provider->relayToProvider(c.message)) << c.name;
        EXPECT_TRUE(logs.contains(Level::Error, c.text)) << c.name;
    }
    EXPECT_EQ(rig.rig.device->supervisor()->commandsReceived().size(), before);
    // An unspecified command type is treated as a programming error and throws, whereas a message
    // that lacks a part is logged and answered with false.
    EXPECT_THROW(rig.provider->relayToProvider(command(CommandType::Unspecified)), std::runtime_error);
}

TEST(LumoProvider, CommandsBeforeTheChipIsReadyAreRefused) {
    // toReady is left out on purpose: the chip is still down when the first command is relayed.
    ProviderRig rig;
    platform::log::CaptureSink logs;
    EXPECT_FALSE(rig.provider->relayToProvider(command(CommandType::StopRequest, 7)));
    EXPECT_TRUE(logs.contains(Level::Error, "Lumo returned error while sending command. Command type: 35"));
    // The stop was refused before it reached the supervisor, which is what separates this case
    // from a stop with an unknown ticket.
    EXPECT_EQ(rig.supervisorCommands(35), 0u);
    // System commands answer at once; the outcome comes later as state events.
    EXPECT_TRUE(rig.provider->relayToProvider(command(CommandType::SystemOff)));
    EXPECT_TRUE(rig.provider->relayToProvider(command(CommandType::SystemOn)));
    // The true returned by SystemOn says just that the request was taken. That the chip came up is
    // known from the Ready event, so the test has to wait for it.
    EXPECT_TRUE(rig.consumer.waitForInfrastructure(LumoInfrastructureEvent::Ready));
}

TEST(LumoProvider, ConnectionlessAddressIsWrittenAsGiven) {
    ProviderRig rig;
    rig.toReady();
    AOPLumoPropertyMessage message;
    message.type = AOPLumoPropertyMessage::Type::SetLumoConnectionlessMacAddress;
    // Without an address the message has nothing to write and is answered with false.
    EXPECT_FALSE(rig.provider->relayToProvider(message));
    message.mac_address = std::array<uint8_t, 8>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0};
    EXPECT_TRUE(rig.provider->relayToProvider(message));
    const auto writes = rig.rig.propertyWrites(211);
    ASSERT_FALSE(writes.empty());
    // The last write is compared, so earlier writes of the same property would do no harm. The
    // bytes must come out in the order given, 66 55 44 33 22 11 00 00, with no reversal on the
    // way.
    EXPECT_EQ(writes.back(), std::vector<uint8_t>(message.mac_address->begin(), message.mac_address->end()));
    platform::log::CaptureSink logs;
    // A default property message has no type and is logged and refused. This differs from an
    // unspecified command, which throws.
    EXPECT_FALSE(rig.provider->relayToProvider(AOPLumoPropertyMessage{}));
    EXPECT_TRUE(logs.contains(Level::Error, "Got unspecified AOPLumoPropertyMessageType"));
}

TEST(LumoProvider, StateEventsBecomeInfrastructureEvents) {
    ProviderRig rig;
    struct Case {
        LumoState state;
        const char *line;
        std::optional<LumoInfrastructureEvent> event;
    };
    // Three states, BootError, RuntimeError and FirmwareCrash, become the same Error event, so the
    // log line is what tells them apart. BootStarted is logged and produces no event.
    const std::vector<Case> cases = {
        {LumoState::BootStarted, "Got LumoState Event: BootStarted", std::nullopt},
        {LumoState::BootError, "Got LumoState Event: BootError", LumoInfrastructureEvent::Error},
        {LumoState::BootSuccessful, "Got LumoState Event: BootSuccessful", LumoInfrastructureEvent::Boot},
        {LumoState::AOPJobsReset, "Got LumoState Event: AOPJobsReset", LumoInfrastructureEvent::AOPJobsReset},
        {LumoState::Ready, "Got LumoState Event: Ready", LumoInfrastructureEvent::Ready},
        {LumoState::RuntimeError, "Got LumoState Event: RuntimeError", LumoInfrastructureEvent::Error},
        {LumoState::FirmwareCrash, "Got LumoState Event: FirmwareCrash", LumoInfrastructureEvent::Error},
        {LumoState::Off, "Got LumoState Event: Off", LumoInfrastructureEvent::SystemOff},
    };
    for (const auto &c : cases) {
        platform::log::CaptureSink logs;
        // The consumer keeps what it has received, so it is emptied for each state; otherwise the
        // count of exactly one event would fail from the second event on.
        rig.consumer.events.clear();
        // The state is handed over on the provider's queue, and sync returns after the handler has
        // run, so the event can be read at once without waiting.
        rig.rig.queue->sync([&] { rig.provider->onLumoStateEvent(c.state); });
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        const auto events = rig.consumer.events.values();
        if (!c.event) {
            EXPECT_TRUE(events.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.line;
        EXPECT_EQ(events[0].type, AOPLumoEvent::Type::InfrastructureStatusUpdate);
        EXPECT_EQ(events[0].lumo_infra_status_update->event, *c.event) << c.line;
        EXPECT_GT(events[0].time, 0);
    }
}

// Reports built from the chip's own message layouts.
AOPLumoMeasurement rangeResult(uint16_t ticket, int32_t kind = 0) {
    sim::messages::RangeResult r;
    // The ticket goes into the chip's message as well as into the envelope around it, so the two
    // agree as they would in a real report.
    r.sessionId = ticket;
    r.sessionType = 20;
    r.tofPicoseconds = 10000;
    r.mac = 0x020000000001;
    AOPLumoMeasurement m;
    // The kind decides how the chip message is read: 0 as a range result and 1 as timestamps. With
    // 2 the report is passed over, as the next test shows.
    m.kind = kind;
    m.ticketId = ticket;
    m.chipMessage = sim::messages::encode(r);
    return m;
}

TEST(LumoProvider, EachReportTypeReachesItsConsumer) {
    ProviderRig rig;
    using Type = LumoRawMeasurement::Type;

    rig.report(rangeResult(3));
    sim::messages::Timestamps t;
    t.sessionType = 17;
    t.roundTripFastTicks = 1000;
    // Kind 1 and ticket 3, around a timestamps message in place of a range result.
    AOPLumoMeasurement timestamps{1, 3, 0, sim::messages::encode(t)};
    rig.report(timestamps);
    rig.report(rangeResult(3, 2)); // another kind: nothing

    AOPLumoRangeResultDebugEvent debug;
    debug.ticketId = 3;
    sim::messages::RangeDebug d;
    d.sessionId = 3;
    d.cycleIndex = 9;
    // The field counts quarter decibels: -200 / 4 = -50, which is the -50.000000 expected in the
    // log. Index 1 is the one printed as Chain1.
    d.rssiQuarterDb[1] = -200;
    debug.chipMessage = sim::messages::encode(d);

    AOPLumoCIRDataEvent cir;
    sim::messages::Cir c;
    c.rxChainMask = 1;
    c.connectionDescriptor.assign(24, 0);
    c.timeStatus.assign(48, 0);
    c.chains.resize(1);
    const auto segments = sim::messages::segments(2, sim::messages::encodeData(c));

    AOPLumoSuperframeCompleteEvent superframe;
    superframe.kind = 1;
    superframe.ticketId = 3;
    superframe.length = sim::messages::kSuperframeLength;
    superframe.chipMessage = sim::messages::encode(sim::messages::Superframe{});
    auto otherSuperframe = superframe;
    // A superframe report of kind 0 gives no measurement; just the kind 1 report above does.
    otherSuperframe.kind = 0;

    AOPLumoAOACIRDataEvent aoa{3, sim::messages::encode(sim::messages::AoaCir{})};
    AOPLumoTOACIRDataEvent toa{3, sim::messages::encode(sim::messages::ToaCir{})};

    platform::log::CaptureSink logs;
    rig.report(debug);
    // The hello response fixes the CIR layout's descriptor sizes.
    AOPLumoHelloResponse hello;
    const auto helloMessage = rig.rig.device->chip()->helloResponse();
    std::copy(helloMessage.begin(), helloMessage.end(), hello.chipMessage.begin() + kSupervisorPrefixSize);
    // This has to come before the segments below, since their decoding depends on what the hello
    // response says. The hello itself adds no measurement.
    rig.report(hello);
    // Each segment arrives as a report of its own with its own length. The provider gathers them,
    // and the type list below has a single CIRData for the whole run.
    for (size_t i = 0; i < segments.size(); ++i) {
        cir.chipMessage = segments[i].message;
        cir.length = segments[i].length;
        rig.report(cir);
    }
    rig.report(superframe);
    rig.report(otherSuperframe);
    rig.report(aoa);
    rig.report(toa);

    const auto measurements = rig.consumer.measurements.values();
    std::vector<Type> types;
    for (const auto &m : measurements) {
        types.push_back(m.type);
    }
    // The measurements must come out in the order of the reports. The kind 2 measurement, the
    // hello and the kind 0 superframe leave no trace in this list.
    EXPECT_EQ(types,
              (std::vector<Type>{Type::RangeResult, Type::TimestampEvent, Type::RangeResultDebugEvent, Type::CIRData,
                                 Type::ResponderSuperframeStats, Type::AOACIRDataEvent, Type::TOACIRDataEvent}));
    // The checks below index into the list, so the test has to stop here if the count is wrong.
    ASSERT_EQ(measurements.size(), 7u);
    EXPECT_EQ(measurements[0].range_result->source(), lumo::RangeResultSource::Firmware);
    EXPECT_EQ(measurements[0].range_result->ticketId, 3);
    // None of the messages built above sets a host time; 12.5 comes in with rig.report and must
    // reach the consumer unchanged.
    EXPECT_EQ(measurements[0].range_result->hostAbsoluteTime, 12.5);
    // The round trip was given as 1000 fast ticks and is still 1000 here, so the provider passes
    // ticks on without converting them.
    EXPECT_EQ(measurements[1].timestamp_event->timestamps.roundTripTime, 1000u);
    EXPECT_EQ(measurements[2].range_result_debug_event->rangeDebugEvent.cycleIndex, 9);
    EXPECT_EQ(measurements[4].resp_sf_stats->ticketId, 3);
    EXPECT_EQ(measurements[5].aoa_cir_data_event->hostAbsoluteTime, 12.5);
    EXPECT_TRUE(logs.contains("Cycle Index: 9"));
    EXPECT_TRUE(logs.contains("Rx1SOI_RSSIChain1_dBm: -50.000000"));
    EXPECT_TRUE(logs.contains("Got AOACIRDataEvent ticket id: 3"));
    EXPECT_TRUE(logs.contains("Got TOACIRDataEvent ticket id: 3"));
}

TEST(LumoProvider, SupervisorErrorsAndStatusesBecomeEvents) {
    ProviderRig rig;
    // Status 2 comes first and the two arguments, 5 and 6, last. The rig was never brought to
    // ready, so reports are handled whatever the chip's state.
    rig.report(AOPLumoError{2, 11, 5, 6});
    rig.report(AOPLumoStatusUpdate{0x21, 3, 4, 0});
    rig.report(AOPLumoStatusUpdate{0x22, 6, 7, 0}); // unknown status and detail read as 0
    const auto events = rig.consumer.events.values();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, AOPLumoEvent::Type::SchedulerError);
    EXPECT_EQ(events[0].error->status, 2);
    EXPECT_EQ(events[0].error->arg2, 6);
    EXPECT_EQ(events[1].type, AOPLumoEvent::Type::SchedulingTaskStatusUpdate);
    // The wire status 3 becomes RangingDidStart, while the ticket 0x21 and the detail 4 are
    // carried over as they were.
    EXPECT_EQ(*events[1].task_status_update,
              (lumo::LumoServiceRequestStatusUpdate{0x21, lumo::LumoServiceRequestStatus::RangingDidStart, 4}));
    EXPECT_EQ(static_cast<int>(events[2].task_status_update->status), 0);
    EXPECT_EQ(events[2].task_status_update->status_info, 0u);
}

TEST(LumoProvider, CoexistenceAndSPMIReportsAreLogged) {
    ProviderRig rig;
    const auto coex = [](uint16_t id) {
        AOPLumoCoexEventData segment;
        // The low bits of this little-endian word hold the opcode: 521 is 0x209, so with the
        // 0x8000 flag the word is 0x8209 and the bytes are 09 82 00 00.
        lumo::bytes::writeLE<uint32_t>(segment.chipMessage.data() + kSupervisorPrefixSize, 0x8000u | id);
        segment.chipMessage[kSupervisorPrefixSize + 14] = 1; // requester LAA
        segment.length = 17;
        return segment;
    };
    platform::log::CaptureSink logs;
    rig.report(coex(521));
    EXPECT_TRUE(logs.contains("Coex Critical Event: "));
    rig.report(coex(520));
    // An opcode one lower has no decoder. It is logged as an error with its number, and the next
    // report is handled as usual.
    EXPECT_TRUE(logs.contains(Level::Error, "Lumo event of unknown opcode : 520"));
    AOPLumoSPMIMessage spmi;
    spmi.bytes[0] = 0xab;
    spmi.length = 5;
    rig.report(spmi);
    EXPECT_TRUE(logs.contains("Received SPMI Message. Host absolute time: 12.500000"));
    EXPECT_TRUE(logs.contains("SPMI Message raw bytes:"));
    // Both kinds of report end in the log: neither the event consumer nor the measurement consumer
    // hears of them.
    EXPECT_TRUE(rig.consumer.events.values().empty());
    EXPECT_TRUE(rig.consumer.measurements.values().empty());
}

TEST(LumoProvider, AMalformedReportIsDroppedAndLoggedAlone) {
    ProviderRig rig;
    platform::log::CaptureSink logs;
    auto bad = rangeResult(4);
    // The first 4 steps over the opcode word that follows the prefix, the second over the field
    // before the session type. Overwriting that byte leaves a report of proper size that fails
    // when its content is decoded.
    bad.chipMessage[kSupervisorPrefixSize + 4 + 4] = 99; // no such session type
    rig.report(bad);
    AOPLumoCoexEventData shortCoex;
    lumo::bytes::writeLE<uint32_t>(shortCoex.chipMessage.data() + kSupervisorPrefixSize, 0x8000u | 521);
    // The opcode is the valid 521, so the length of 9, where the test above uses 17, is what makes
    // this report fail.
    shortCoex.length = 9;
    rig.report(shortCoex);
    rig.report(rangeResult(5));
    EXPECT_TRUE(logs.contains(Level::Error, "GVLumoProvider::onLumoReport: dropped NewMeasurement report: "));
    EXPECT_TRUE(logs.contains(Level::Error, "GVLumoProvider::onLumoReport: dropped CoexEventData report: "));
    const auto measurements = rig.consumer.measurements.values();
    // The measurement with ticket 5 came after both bad reports and still arrived, so a report
    // that fails to decode doesn't stop the ones behind it.
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].range_result->ticketId, 5);
}

TEST(LumoProvider, DebugLevelFollowsTheDebugSettings) {
    ProviderRig rig;
    rig.toReady();
    platform::log::CaptureSink logs;
    // Of the three values just 3 leaves the log line, hence the count of 1. It comes last, so the
    // test also shows that the provider still follows the settings after 0 and 4.
    for (int64_t level : {0, 4, 3}) {
        rig.settings->setObject(platform::Value(level), GVDebugConfigArgDebugLevel);
    }
    EXPECT_EQ(logs.count("logging level set via debug settings: "), 1u);
    EXPECT_TRUE(logs.contains("logging level set via debug settings: 3"));
}

TEST(LumoProvider, TimestampEventsFromElsewhereEnterTheMeasurementPath) {
    ProviderRig rig;
    lumo::RangeTimestampEvent event(lumo::RangeTimestampEvent::Source::Remote, 3.0, 8, lumo::P2PTimestamps{});
    // The event is pushed through the HeaderlessDatalessSupport interface, as by a caller that
    // knows the provider only under that type. It reaches the same consumer as the chip's reports,
    // with its Remote source kept.
    static_cast<HeaderlessDatalessSupport &>(*rig.provider).pushRangeTimestampEvent(event);
    const auto measurements = rig.consumer.measurements.values();
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].type, LumoRawMeasurement::Type::TimestampEvent);
    EXPECT_EQ(measurements[0].timestamp_event->eventSource(), lumo::RangeTimestampEvent::Source::Remote);
}

TEST(LumoProvider, GoesWhileAJobReportsOnTheQueue) {
    ProviderRig rig;
    rig.toReady();
    ASSERT_TRUE(rig.provider->relayToProvider(create(2, pointToShare())));
    ASSERT_TRUE(rig.provider->relayToProvider(startOf(2, pointToShare())));
    // Waiting for more than three measurements makes sure that the job is reporting steadily when
    // the provider is destroyed; otherwise the test could pass without any overlap.
    ASSERT_TRUE(gvlumotest::eventually([&] { return rig.consumer.measurements.size() > 3; }));
    rig.provider.reset();
    // The count is taken after the destructor has returned and must hold for 250 ms while the
    // simulated job could go on reporting. A delivery still under way after the reset would raise
    // it.
    const size_t after = rig.consumer.measurements.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(rig.consumer.measurements.size(), after);
}

TEST(LumoProviderDeathTest, NeedsItsQueueAndProxyObject) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters because dispatch queues may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto make = [](std::shared_ptr<platform::DispatchQueue> queue,
                         lumo::proxyobjects::AOPLumoProxyObject *proxy) {
        GVLumoProvider::Options options;
        options.recoveryFactory = [](GVLumoRecoveryLink) {
            return std::make_unique<gvlumotest::RecordingRecovery>(std::make_shared<gvlumotest::RecoveryRecord>());
        };
        options.debugSettings = std::make_shared<GVGlobalDebugSettings>();
        GVLumoProvider provider(std::move(queue), std::make_shared<gvlumotest::FakeConfigProducer>(), proxy, nullptr,
                                std::move(options));
    };
    lumo::proxyobjects::AOPLumoProxyObject proxy{nullptr};
    // The second argument is matched against the dying process's error output, so the failure must
    // name the missing dependency. The proxy here wraps a null pointer itself, but its own address
    // is valid, which is enough for this case.
    EXPECT_DEATH(make(nullptr, &proxy), "dispatchQueue");
    EXPECT_DEATH(make(platform::DispatchQueue::create("death"), nullptr), "lumoProxyObject");
}

} // namespace

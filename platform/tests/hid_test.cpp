/*
 * Checks HID event delivery, service listing, the hwmon fallback and report devices, using
 * services made in the test or described by files under a FixtureRoot. In the event tests a
 * dispatched event passes the client's matching and reaches a handler on its queue, which is
 * drained before the results are read. The listing tests never activate their client: they set a
 * matching and read copyServices, whose entries hand out events on request. The device tests reach
 * a service through a counted handle.
 */
#include "platform/hid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>

#include "platform/log.h"
#include "platform/testing/fixture_root.h"

using namespace platform;

namespace {

Dictionary usage(int page, int usage) { return {{hid::kPrimaryUsagePageKey, page}, {hid::kPrimaryUsageKey, usage}}; }

// The handler fills received and times on the queue without a lock, so a test reads them after
// drain(). Index i in both vectors belongs to the same event.
struct Monitor {
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("hid-test");
    std::shared_ptr<hid::EventSystemClient> client =
        hid::EventSystemClient::create(hid::EventSystemClient::Type::Monitor);
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint64_t> times;
    std::atomic<int> cancels{0};

    Monitor() {
        client->setDispatchQueue(queue);
        client->setMatching(usage(0xFF00, 0x1B));
        client->setEventHandler([this](hid::ServiceClient *, hid::Event *event) {
            received.push_back(event->data);
            times.push_back(event->timestamp);
        });
        client->setCancelHandler([this] { ++cancels; });
    }
    // An empty block run synchronously returns once the blocks queued ahead of it are done, so no
    // test has to sleep or poll.
    void drain() {
        queue->sync([] {});
    }
};

} // namespace

TEST(HID, DeliversOnlyTheMatchedServicesEvents) {
    Monitor monitor;
    auto supervisor = hid::Service::create(usage(0xFF00, 0x1B));
    auto keyboard = hid::Service::create(usage(1, 6));
    monitor.client->activate();

    // The timestamp comes first, then the bytes: 42 must show up in times and {1, 2, 3} in
    // received.
    supervisor->dispatch({42, {1, 2, 3}});
    keyboard->dispatch({43, {9}});
    monitor.drain();
    ASSERT_EQ(monitor.received.size(), 1u);
    EXPECT_EQ(monitor.received[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(monitor.times[0], 42u);
    EXPECT_EQ(supervisor->matchedClientCount(), 1u);
    EXPECT_EQ(keyboard->matchedClientCount(), 0u);
}

TEST(HID, CancelStopsDeliveryAndActivateRestartsIt) {
    Monitor monitor;
    auto supervisor = hid::Service::create(usage(0xFF00, 0x1B));
    supervisor->dispatch({1, {1}}); // not active yet
    monitor.client->activate();
    monitor.client->cancel();
    supervisor->dispatch({2, {2}});
    // The drain also waits for the cancel handler, so that its count can be checked.
    monitor.drain();
    EXPECT_TRUE(monitor.received.empty());
    EXPECT_EQ(monitor.cancels.load(), 1);

    // The queue, matching and handlers survive a cancel, so activating again is enough. Event 3
    // arriving alone shows that 1 and 2 were not kept for later.
    monitor.client->activate();
    supervisor->dispatch({3, {3}});
    monitor.drain();
    ASSERT_EQ(monitor.received.size(), 1u);
    EXPECT_EQ(monitor.times[0], 3u);
}

namespace {

Dictionary temperatureMatching() { return usage(hid::kTemperatureUsagePage, hid::kTemperatureUsage); }

std::vector<int64_t> locations(const std::vector<std::shared_ptr<hid::ServiceClient>> &services) {
    std::vector<int64_t> out;
    for (const auto &s : services) {
        auto id = s->property(hid::kLocationIDKey);
        out.push_back(id ? *id->int64Value() : -999);
    }
    return out;
}

} // namespace

TEST(HID, ASimpleClientListsTheServicesItSelectsWithTheirCurrentEvents) {
    platform::testing::FixtureRoot root;
    // 65280 is 0xFF00, the page the matching asks for, so the entry on page 1 must drop out.
    // Events are keyed by type, then by field: 31.5 is field 0xF0000 of type 15.
    root.write("hid", R"({"services": [
      {"properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 5, "LocationID": 1414737972},
       "events": {"15": {"0xF0000": 31.5}}},
      {"properties": {"PrimaryUsagePage": 65280, "PrimaryUsage": 5, "LocationID": 5}},
      {"properties": {"PrimaryUsagePage": 1, "PrimaryUsage": 6}}
    ]})");
    // Answers whatever type it is asked for, so the type in the event shows that the request was
    // passed through.
    auto made = hid::Service::create(temperatureMatching(), [](uint32_t type) -> std::optional<hid::NumericEvent> {
        return hid::NumericEvent{type, {{7, 1.0}}};
    });
    auto client = hid::EventSystemClient::create(hid::EventSystemClient::Type::Simple);
    auto all = client->copyServices();
    ASSERT_TRUE(all);
    // Three services from the fixture and one made here give four; the lower bound leaves room for
    // others alive in the process.
    EXPECT_GE(all->size(), 4u); // nothing selected before a matching: every living service
    client->setMatching(temperatureMatching());
    auto services = client->copyServices();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 3u);
    EXPECT_EQ(locations(*services), (std::vector<int64_t>{1414737972, 5, -999}));
    auto first = (*services)[0]->copyEvent(hid::kEventTypeTemperature);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->field(hid::kFieldTemperatureLevel), 31.5);
    EXPECT_FALSE(first->field(0));
    EXPECT_FALSE((*services)[0]->copyEvent(3));
    EXPECT_FALSE((*services)[1]->copyEvent(hid::kEventTypeTemperature));
    EXPECT_EQ((*services)[2]->copyEvent(4), (hid::NumericEvent{4, {{7, 1.0}}}));
    // A service leaves the lists with its last reference.
    made.reset();
    // The services vector still holds a ServiceClient for the dropped service, so the fall from 3
    // to 2 shows that such a client does not keep its service alive.
    EXPECT_EQ(client->copyServices()->size(), 2u);
    // The switch outlives this client, so it is turned off again for later tests. A failed listing
    // is an empty optional, not a list without entries.
    hid::setListingFails(true);
    EXPECT_FALSE(client->copyServices());
    hid::setListingFails(false);
}

TEST(HID, WithoutTheFixtureHwmonTemperaturesAreTheServices) {
    platform::testing::FixtureRoot root;
    // A sensor exists through its _input file: temp3 has only a limit and gives no service, while
    // temp2 has an unreadable number and gives a service without a temperature.
    root.writeFile("sys/class/hwmon/hwmon0/name", "coretemp\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp10_input", "-1500\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp2_input", "garbage\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp2_label", "TS\n");
    root.writeFile("sys/class/hwmon/hwmon0/temp3_max", "90000\n");
    root.writeFile("sys/class/hwmon/hwmon1/name", "nvme\n");
    root.writeFile("sys/class/hwmon/hwmon1/temp1_input", "38850\n");
    auto client = hid::EventSystemClient::create(hid::EventSystemClient::Type::Simple);
    client->setMatching(temperatureMatching());
    auto services = client->copyServices();
    ASSERT_TRUE(services);
    // "Pac0", "TS  ", "core" (no label: the hwmon name) by sensor number, then "nvme".
    EXPECT_EQ(locations(*services), (std::vector<int64_t>{0x50616330, 0x54532020, 0x636F7265, 0x6E766D65}));
    std::vector<std::optional<double>> degrees;
    for (const auto &s : *services) {
        auto event = s->copyEvent(hid::kEventTypeTemperature);
        degrees.push_back(event ? event->field(hid::kFieldTemperatureLevel) : std::nullopt);
        EXPECT_EQ(s->property(hid::kLocationIDKey)->numberWidth(), 4);
    }
    // The files hold thousandths of a degree, so 45000 gives 45.0. The order is temp1, temp2,
    // temp10, then hwmon1; sorting the names as text would put temp10 before temp2.
    EXPECT_EQ(degrees, (std::vector<std::optional<double>>{45.0, std::nullopt, -1.5, 38.85}));
    // The reading is taken at each event, not at the listing.
    std::ofstream(root.path() + "/sys/class/hwmon/hwmon1/temp1_input", std::ios::trunc) << "40000\n";
    // The stream above is a temporary that is destroyed at its semicolon, so the new text is
    // flushed and closed before this read.
    auto later = (*services)[3]->copyEvent(hid::kEventTypeTemperature);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->field(hid::kFieldTemperatureLevel), 40.0);

    // With the fixture, hwmon is not looked at.
    root.write("hid", R"({"services": []})");
    // An empty services array still counts as a fixture, so there is no fallback to the four
    // sensors.
    EXPECT_TRUE(client->copyServices()->empty());
}

TEST(HID, ABadFixtureIsLoggedAndIgnored) {
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {R"({"services": [{"colour": 1}]})", "/services/0/colour: unknown key"},
        {R"({"services": [{"events": {"x": {}}}]})", "/services/0/events/x: not an event type"},
        {R"({"services": [{"events": {"15": {"0xF0000": "hot"}}}]})", "/services/0/events/15/0xF0000"},
        {R"({"services": [{"events": {"15": {"0xF0000": true}}}]})", "/services/0/events/15/0xF0000"},
        {R"({"services": {}})", "/services: not an array"},
        {R"({"devices": []})", "/services: missing array"},
        {R"([])", "not an object holding only"},
    };
    for (const auto &c : cases) {
        // A new root and capture for each case keep an earlier message from satisfying a later
        // check.
        platform::testing::FixtureRoot root;
        root.write("hid", c.text);
        log::CaptureSink capture;
        auto client = hid::EventSystemClient::create(hid::EventSystemClient::Type::Simple);
        client->setMatching(temperatureMatching());
        EXPECT_TRUE(client->copyServices()->empty()) << c.text;
        EXPECT_TRUE(capture.contains(log::Level::Error, c.logged)) << c.text;
    }
}

TEST(HID, HwmonTextsAndLabels) {
    // The whole text must be one integer, with a trailing newline allowed. Anything else, or a
    // number too large, gives no reading instead of a partial one such as 12 from "12a".
    const struct {
        const char *text;
        std::optional<double> degrees;
    } readings[] = {
        {"45000\n", 45.0},     {"-273150", -273.15},  {"0", 0.0},           {"", std::nullopt},
        {"12a", std::nullopt}, {"1.5", std::nullopt}, {" 5", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto &r : readings) {
        EXPECT_EQ(hid::parseMillidegrees(r.text), r.degrees) << r.text;
    }
}

TEST(HID, EveryHwmonSensorGetsAKeyOfItsOwn) {
    // A number at the end of a label is kept at the end of its four-character key, and letters
    // from the front fill the rest: "Core 12" gives "Co12". "Sensor 1234" keeps one letter and the
    // last three digits. Without such a number the first four characters stand, padded with
    // spaces.
    const struct {
        std::vector<std::string> labels;
        // Numbers for duplicates start at 2 and skip keys that other labels own, even later ones:
        // the second "Core 0" becomes "Cor3" because "Core 2" owns "Cor2". A label with nothing
        // printable becomes "temp", so a second one becomes "tem2".
        std::vector<std::string> keys;
    } cases[] = {
        {{"Core 0", "Core 1", "Core 2", "Core 12"}, {"Cor0", "Cor1", "Cor2", "Co12"}},
        {{"Package id 0", "Composite", "Sensor 1", "Tccd1", "TS04 long", "mem", "edge"},
         {"Pac0", "Comp", "Sen1", "Tcc1", "TS04", "mem ", "edge"}},
        // Two of one key: the later takes the lowest free number, leaving the others their own.
        {{"acpitz", "acpitz", "acpitz"}, {"acpi", "acp2", "acp3"}},
        {{"Core 0", "Core 0", "Core 2", "Core 0"}, {"Cor0", "Cor3", "Cor2", "Cor4"}},
        {{"x", "x", "x2"}, {"x   ", "x3  ", "x2  "}},
        // Only printable characters, never a space first: the reporter then shows the four.
        {{"", " \t", "\xC3\xA9t\xC3\xA9", "Sensor 1234"}, {"temp", "tem2", "t   ", "S234"}},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> expected;
        for (const auto &key : c.keys) {
            ASSERT_EQ(key.size(), 4u);
            // The first character goes into the highest byte: "Pac0" packs to 0x50616330. The cast
            // to uint8_t keeps a negative char from spreading its sign over the other bytes.
            expected.push_back(static_cast<int32_t>(uint32_t(uint8_t(key[0])) << 24 | uint32_t(uint8_t(key[1])) << 16 |
                                                    uint32_t(uint8_t(key[2])) << 8 | uint8_t(key[3])));
        }
        EXPECT_EQ(hid::hwmonLocationIDs(c.labels), expected) << c.labels.front();
    }
    // One- and two-digit endings cannot tell 300 equal labels apart, so the numbers must take over
    // more of the letters.
    std::vector<std::string> many(300, "Core 0");
    const auto ids = hid::hwmonLocationIDs(many);
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), many.size());
}

namespace {

TEST(HIDDevice, AScriptedSourceReachesOnlyOpenActiveDevices) {
    auto source = hid::ScriptedReportSource::create(usage(1, 5));
    // Taking a handle retains the service; the releaseService at the end of the test balances it.
    const hid::ServiceHandle handle = hid::serviceHandle(source->service());
    auto queue = DispatchQueue::create("hid-device-test");
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reports;
    std::atomic<int> cancels{0};
    auto device = hid::Device::create(handle);
    ASSERT_TRUE(device);
    device->setDispatchQueue(queue);
    device->setInputReportHandler(
        [&](hid::Device &, uint64_t, hid::ReportType type, uint32_t id, std::span<const uint8_t> report) {
            EXPECT_EQ(type, hid::ReportType::Input);
            reports.emplace_back(id, std::vector<uint8_t>(report.begin(), report.end()));
        });
    device->setCancelHandler([&] { ++cancels; });
    const uint8_t one[] = {1}, two[] = {2, 2}, three[] = {3};
    // Draining after each push lets a wrongly delivered report be recorded before the device
    // changes state.
    const auto push = [&](std::span<const uint8_t> r, uint32_t id = 0) {
        source->pushReport(id, r);
        queue->sync([] {});
    };
    push(one); // not open
    device->open();
    push(one); // not active
    EXPECT_EQ(device->setReport(2, 0, one), std::nullopt);
    device->activate();
    push(two, 7);
    // The source's error text comes back to the caller, and the refused call is still recorded, as
    // the two entries in setReportCalls() show.
    source->setSetReportError("refused");
    EXPECT_EQ(device->setReport(3, 5, three), "refused");
    device->cancel();
    device->cancel();
    push(three);
    queue->sync([] {});
    EXPECT_EQ(reports, (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{7, {2, 2}}}));
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(source->setReportCalls(), (std::vector<hid::SetReportCall>{{2, 0, {1}}, {3, 5, {3}}}));
    device->close();
    // The source is still set to answer "refused", so this different text shows that the closed
    // device turns the call down itself.
    EXPECT_EQ(device->setReport(2, 0, one), "the device is not open");
    EXPECT_EQ(source->openDeviceCount(), 0u);
    hid::releaseService(handle);
}

TEST(HIDDevice, AHandleHoldsItsServiceUntilReleasedAsOftenAsRetained) {
    std::weak_ptr<hid::Service> weak;
    hid::ServiceHandle handle = 0;
    {
        auto service = hid::Service::create(usage(1, 5));
        weak = service;
        // Each serviceHandle call adds a reference and returns the same number, so these two calls
        // need two releases. After the block, those references alone keep the service alive.
        handle = hid::serviceHandle(service);
        EXPECT_EQ(hid::serviceHandle(service), handle);
        EXPECT_EQ(hid::serviceRegistryEntryID(handle), service->registryID());
        EXPECT_EQ(hid::Device::create(handle), nullptr); // no report source behind it
    }
    hid::releaseService(handle);
    EXPECT_FALSE(weak.expired());
    hid::releaseService(handle);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(hid::serviceRegistryEntryID(handle), std::nullopt);
}

} // namespace

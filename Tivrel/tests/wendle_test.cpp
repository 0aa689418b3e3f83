/*
 * Drives KVDWendle against scripted multitouch devices and checks its answers, the reports it
 * sends and the messages it logs. A Description fixes how a device answers and has to be in place
 * before the controller creates that device; fake.last() then gives the latest device, which
 * records starts, reports and power changes. Faults are switched on afterwards, on the device
 * itself. Some failures show in the return value and others just in the log, so many tests also
 * capture log output.
 */
#include <gtest/gtest.h>

#include "KVDWendle.h"
#include "platform/log.h"
#include "platform/testing/fake_multitouch.h"
#include "platform/testing/fixture_root.h"

using namespace platform;
namespace pt = platform::testing;
using std::chrono::milliseconds;

namespace {

// The lowest byte goes first, so 0x80020001 becomes 01 00 02 80.
Data word(uint32_t w) { return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

multitouch::Description withReport(uint8_t id, Data answer) {
    multitouch::Description d;
    d.reports[id] = std::move(answer);
    return d;
}

// The zero duration keeps the tests from sitting out a real delay.
std::shared_ptr<KVDWendle> wendle() { return KVDWendle::init(milliseconds(0)); }

} // namespace

TEST(KVDWendle, CreationNeedsAStartedDevice) {
    pt::ScopedFakeMultitouch fake;
    auto w = wendle();
    ASSERT_TRUE(w);
    EXPECT_EQ(fake.last()->starts(), std::vector<uint32_t>{0x10000001});

    multitouch::Description refusing;
    refusing.startResult = -5;
    // A new description applies to devices created from now on; the controller above keeps the one
    // it has.
    fake.setDescription(refusing);
    platform::log::CaptureSink capture;
    EXPECT_FALSE(wendle());
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "Unable to start MTDevice with code: -5"));
    EXPECT_EQ(fake.last().use_count(), 2); // the fake's list and this expression: the failed device was released
    // No device at all is a different failure from a device that refuses to start, with its own
    // message.
    fake.setAbsent(true);
    EXPECT_FALSE(wendle());
    EXPECT_TRUE(capture.contains(platform::log::Level::Error, "Could not create default MTDevice."));
}

TEST(KVDWendle, CriticalErrorWordsBecomeTexts) {
    // 0x80020001 has bits 31, 17 and 0 set and gives three texts, while bit 12 alone gives none,
    // so a nonzero word can mean an empty set. Three bytes are too few for a word: there is no set
    // at all, and gavrErrorDetected answers true, since an unreadable word counts as an error.
    const struct {
        Data answer;
        std::optional<std::set<std::string>> texts;
        bool gavr;
    } cases[] = {
        {word(0), std::set<std::string>{}, false},
        {word(0x80020001), std::set<std::string>{"EEPROM header invalid.", "Pallor critical error.", "Unknown Error"},
         false},
        {word(0x00001000), std::set<std::string>{}, false},
        {word(0x00080000), std::set<std::string>{"Gavr critical error."}, true},
        {Data{1, 2, 3}, std::nullopt, true},
    };
    for (const auto &c : cases) {
        pt::ScopedFakeMultitouch fake(withReport(0x7F, c.answer));
        auto w = wendle();
        // This start value differs from the words in the table, so a call that fails to write it
        // is noticed.
        uint64_t out = 0xDEAD;
        EXPECT_EQ(w->criticalErrorSet(&out), c.texts);
        if (c.texts) {
            EXPECT_EQ(Data(word(static_cast<uint32_t>(out))), c.answer); // the word reaches the caller
        }
        EXPECT_EQ(w->pallorErrorDetected(), c.texts);
        EXPECT_EQ(w->gavrErrorDetected(), c.gavr);
    }
    pt::ScopedFakeMultitouch fake(withReport(0x7F, word(1)));
    auto w = wendle();
    fake.last()->failGet(0x7F, registry::kError);
    platform::log::CaptureSink capture;
    // The caller may pass null when it does not want the word itself.
    EXPECT_FALSE(w->criticalErrorSet(nullptr));
    EXPECT_TRUE(w->gavrErrorDetected());
    EXPECT_TRUE(capture.contains("Unable to read critical errors. Please check wendle is powered on"));
    EXPECT_TRUE(capture.contains("Failed to get MT report with code: "));
}

TEST(KVDWendle, RegistryPropertiesRefreshOnEachRead) {
    pt::FixtureRoot root;
    // bcdVersion is a number here and is reported as decimal text, so 256 gives "256" and not its
    // hex form.
    root.write("registry", R"({"entries": [{"name": "mt", "properties": {
        "Constructed Firmware Version": "5.1", "bcdVersion": 256, "ResetCount": {"$int": 3, "$width": 4}}},
        {"name": "unreadable", "propertiesReadable": false}]})");
    multitouch::Description d;
    d.registryEntry = "mt";
    d.firmwareVersion = 0x1d4;
    pt::ScopedFakeMultitouch fake(d);
    auto w = wendle();
    EXPECT_EQ(w->constructedFirmwareVersion(), "5.1");
    EXPECT_EQ(w->bcdVersion(), "256");
    EXPECT_EQ(w->resetCount(), 3);
    EXPECT_EQ(w->multitouchFirmwareVersion(), 0x1d4u);

    d.registryEntry = "unreadable";
    fake.setDescription(d);
    auto failing = wendle();
    platform::log::CaptureSink capture;
    // A failed refresh leaves defaults behind: the count reads 0 and the version has no value.
    EXPECT_FALSE(failing->_refreshWendleProperties());
    EXPECT_EQ(failing->resetCount(), 0);
    EXPECT_EQ(failing->constructedFirmwareVersion(), std::nullopt);
    EXPECT_TRUE(capture.contains("BrakelRegistryEntryCreateVXProperties failure for QuentaMultitouchSPI."));
}

TEST(KVDWendle, ReportsSentForWakesFramesAndChipIds) {
    // The wake time is sent in milliseconds as 16 bits, low byte first, after 0x40: 2 seconds are
    // 2000 or 0x07D0, sent as D0 07. 65 seconds, 65000, still fit below 65536; 66000 does not, so
    // the call is refused and nothing is sent.
    const struct {
        uint32_t seconds;
        bool accepted;
        Data sent;
    } wakes[] = {
        {2, true, {0x40, 0xD0, 0x07}},
        {65, true, {0x40, 0xE8, 0xFD}},
        {66, false, {}},
        {70, false, {}},
    };
    for (const auto &c : wakes) {
        pt::ScopedFakeMultitouch fake;
        auto w = wendle();
        EXPECT_EQ(w->scheduleSystemWake(c.seconds), c.accepted) << c.seconds;
        const auto sets = fake.last()->sets();
        if (c.accepted) {
            // The assertion stops the test before sets[0] is read from an empty list.
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0], (multitouch::ScriptedDevice::Set{0xF4, c.sent}));
        } else {
            EXPECT_TRUE(sets.empty());
        }
    }
    pt::ScopedFakeMultitouch fake;
    auto w = wendle();
    EXPECT_TRUE(w->setPallorImageGapMode());
    EXPECT_TRUE(w->setPallorImageCapacitanceMode());
    // Just the low byte of the frame type is sent, so 0x1A5 goes out as A5, the same byte as for
    // the gap mode.
    EXPECT_TRUE(w->_setPallorImageFrameType(0x1A5));
    EXPECT_EQ(fake.last()->sets(),
              (std::vector<multitouch::ScriptedDevice::Set>{{0x3B, {0xA5}}, {0x3B, {0x00}}, {0x3B, {0xA5}}}));

    const struct {
        Data answer;
        std::optional<Data> id;
    } chips[] = {{{0x12, 0x34, 0x56}, Data{0x12, 0x34}}, {{0x12}, std::nullopt}, {{}, std::nullopt}};
    // The id is the first two bytes of the answer; a third byte is ignored, and an answer with
    // fewer than two gives no id.
    for (const auto &c : chips) {
        multitouch::Description d;
        d.answers[{0x60, 0xB1, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}] = c.answer;
        pt::ScopedFakeMultitouch chip(d);
        EXPECT_EQ(wendle()->pallorChipID(), c.id);
    }
}

TEST(KVDWendle, FerrowRegisters) {
    const struct {
        uint32_t firmware;
        bool ferrow;
    } versions[] = {{0x1d4, true}, {0x1240, false}, {0, false}};
    for (const auto &v : versions) {
        multitouch::Description d;
        d.firmwareVersion = v.firmware;
        pt::ScopedFakeMultitouch fake(d);
        platform::log::CaptureSink capture;
        EXPECT_EQ(wendle()->isFerrow(), v.ferrow) << v.firmware;
        EXPECT_TRUE(capture.contains(platform::format(" FW version %x", v.firmware)));
    }

    const Data silicon{0x58, 0xC1, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
    // The first byte decides: 0x00 is TC, 0x10 is A0 and 0x20 has no name. An empty answer is not
    // the same as none: the read succeeds with 0 bytes in one case and fails in the other, which
    // the log tells apart.
    const struct {
        std::optional<Data> answer;
        std::optional<std::string> version;
        const char *logged;
    } silicons[] = {
        {Data{0x00, 0x01}, "TC", "MTReportGet read 2 bytes"},
        {Data{0x10}, "A0", "MTReportGet read 1 bytes"},
        {Data{0x20}, std::nullopt, "Ferrow register 0 first byte = 0x20"},
        {Data{}, std::nullopt, "MTReportGet read 0 bytes"},
        {std::nullopt, std::nullopt, "Unable to get MTReport 0x2d"},
    };
    for (const auto &s : silicons) {
        multitouch::Description d;
        if (s.answer) {
            d.answers[silicon] = *s.answer;
        }
        pt::ScopedFakeMultitouch fake(d);
        platform::log::CaptureSink capture;
        EXPECT_EQ(wendle()->getFerrowSiliconVersion(), s.version);
        EXPECT_TRUE(capture.contains(s.logged)) << s.logged;
    }

    // The error read follows the silicon revision's command.
    multitouch::Description d;
    // Both commands need an answer, because getFerrowError goes through the silicon revision
    // before it asks for the error bytes.
    d.answers[silicon] = {0x10};
    d.answers[{0x58, 0xC1, 0x01, 0x00, 0x00, 0x94, 0x00, 0x00}] = {0xE1, 0xE2};
    pt::ScopedFakeMultitouch fake(d);
    auto w = wendle();
    EXPECT_EQ(w->getFerrowError(), (Data{0xE1, 0xE2}));
    EXPECT_FALSE(w->_getMTReportErrorFromCommandBuffer(Data{0x2C, 1, 2}, 8)); // shorter than it claims

    // Bit 3 of the third byte is the error: 0x08 sets it, and 0xF7 sets the other seven bits
    // without it. A short or missing report counts as no error, the opposite of gavrErrorDetected.
    const struct {
        std::optional<Data> report;
        bool error;
    } errors[] = {
        {Data{0, 0, 0x08}, true}, {Data{0, 0, 0xF7}, false}, {Data{0xFF, 0xFF}, false}, {std::nullopt, false}};
    for (const auto &e : errors) {
        multitouch::Description r;
        if (e.report) {
            r.reports[0x7F] = *e.report;
        }
        pt::ScopedFakeMultitouch errorFake(r);
        EXPECT_EQ(wendle()->didFerrowErrorOccur(), e.error);
    }

    // The word at bytes 28-31 is read only from a register of more than 32 bytes.
    const struct {
        size_t size;
        uint32_t events;
    } registers[] = {{0, 0}, {31, 0}, {32, 0}, {33, 0x04030201}, {128, 0x04030201}};
    for (const auto &r : registers) {
        Data reg(r.size, 0);
        // Writing byte 31 needs at least 32 bytes. The 32-byte row thus holds the whole word and
        // still has to give 0.
        if (r.size >= 32) {
            reg[28] = 1, reg[29] = 2, reg[30] = 3, reg[31] = 4;
        }
        pt::ScopedFakeMultitouch regFake(withReport(0xC4, reg));
        platform::log::CaptureSink capture;
        EXPECT_EQ(wendle()->getFerrowReferenceSignalEvents(), r.events) << r.size;
        EXPECT_EQ(capture.contains("Ferrow Data Dump Register invalid length"), r.events == 0) << r.size;
    }
}

TEST(KVDWendle, GavrStreamingSwitchesDevicesAndPowerCycles) {
    pt::ScopedFakeMultitouch fake(withReport(0xA9, {0x01}));
    auto w = wendle();
    // Already enabled: nothing is sent and nothing waits.
    EXPECT_TRUE(w->_enableGavr(true));
    EXPECT_TRUE(fake.last()->sets().empty());
    EXPECT_TRUE(w->_isGavrEnabled());

    // startStreaming creates a device of its own and gets this description. Its 0xA9 report
    // answers 0, so this time the enabling report has to be sent.
    fake.setDescription(withReport(0xA9, {0x00}));
    // The counter is static so that the lambda can use it without a capture.
    static int images = 0;
    const KVDWendle::ImageCallback callback = [](multitouch::Device *, const uint8_t *, size_t) { ++images; };
    auto first = fake.last();
    w->startStreaming(callback);
    auto streaming = fake.last();
    ASSERT_NE(streaming, first);
    EXPECT_EQ(w->device(), streaming);
    EXPECT_EQ(first.use_count(), 2); // the replaced device was released by the controller
    // The streaming device is started with 0, not with the 0x10000001 used at creation.
    EXPECT_EQ(streaming->starts(), std::vector<uint32_t>{0});
    EXPECT_EQ(streaming->sets(), (std::vector<multitouch::ScriptedDevice::Set>{{0xA9, {0x01}}}));
    EXPECT_EQ(streaming->inputDetectionModes(), std::vector<uint32_t>{1});
    EXPECT_EQ(streaming->kelmarParameters(), (std::vector<std::pair<uint32_t, uint32_t>>{{0xAC, 1}}));
    EXPECT_TRUE(streaming->emitImage({1, 2, 3}));
    EXPECT_EQ(images, 1);

    streaming->failPowerSet(7);
    platform::log::CaptureSink capture;
    // Cleanup undoes the start: the image callback goes, parameter 0xAC returns to 0 and report
    // 0xA9 is sent with 0. The power cycle follows, and a failing power off is logged without
    // keeping the power on from being tried.
    w->cleanupStreaming(callback);
    EXPECT_FALSE(streaming->hasImageCallback());
    EXPECT_EQ(streaming->kelmarParameters().back(), (std::pair<uint32_t, uint32_t>{0xAC, 0}));
    EXPECT_EQ(streaming->sets().back(), (multitouch::ScriptedDevice::Set{0xA9, {0x00}}));
    EXPECT_EQ(streaming->powerChanges(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(capture.contains("Power off status: 7"));
    EXPECT_TRUE(capture.contains("Power on status: 7"));

    // A failed registration is logged and the stream still starts.
    fake.last()->failImageRegistration(true);
    multitouch::Description failing = withReport(0xA9, {0x00});
    fake.setDescription(failing);
    fake.setAbsent(true);
    w->startStreaming(callback);
    // The old device is given up even though no new one can be had, so the calls below must cope
    // with a controller that has none.
    EXPECT_FALSE(w->device()); // no device to stream from
    w->cleanupStreaming(callback);
    EXPECT_FALSE(w->isWendlePowered());
}

TEST(KVDWendle, PowerReadsAndResets) {
    pt::ScopedFakeMultitouch fake;
    auto w = wendle();
    EXPECT_TRUE(w->isWendlePowered());
    // Power that cannot be read counts as off.
    fake.last()->setPowerUnreadable(true);
    EXPECT_FALSE(w->isWendlePowered());
    fake.last()->failPowerSet(3);
    platform::log::CaptureSink capture;
    w->resetWendle();
    // Both steps fail with 3, yet both must be tried, off before on.
    EXPECT_EQ(fake.last()->powerChanges(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(capture.contains("Power off : 3"));
    EXPECT_TRUE(capture.contains("Power on : 3"));
    // The default description does not report 0xA9 as enabled, so _enableGavr goes on to send it,
    // and the failed send makes it answer false.
    fake.last()->failSet(0xA9, registry::kError);
    EXPECT_FALSE(w->_enableGavr(true));
}

/*
 * Checks how the baseband reporter waits for the radio's health answer and what it reports from
 * device properties and call statistics. Asking for presence starts the wait, and the arrival of
 * an answer, in time or late, fills the preflight data that the eUICC attributes depend on. The
 * tests therefore ask for presence before they read attributes. Held answers let them deliver at a
 * chosen moment, also during a report or after the reporter was released.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ComponentBaseband.h"
#include "platform/log.h"
#include "report_rig.h"

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::Delivery;
using platform::testing::FakeRadioHealth;
using tivrel::testing::Rig;

namespace {

// The chip ID is a number and is reported as one, while the two byte values come out as base64
// text.
const Dictionary kPreflight{
    {"EUICCChipID", 0x5A}, {"EUICCCSN", Data{0x89, 0x04}}, {"EUICCFirmwareLoaderVersion", Data{7}}};

// A complete device by default; a test passes other preflight information or erases keys to make
// one answer missing. It has no tray status for the second SIM, which is reported as null.
Dictionary device(Dictionary preflight = kPreflight) {
    return {{"BasebandFirmwareVersion", "7.01.02"},
            {"MobileEquipmentIdentityNumber", "356938035643809"},
            {"MobileEquipmentIdentifier", "A0000000002329"},
            {"IntegratedCircuitCardIdentifier", "8901410321111851072"},
            {"FirmwarePreflightInfo", std::move(preflight)},
            {"BasebandFirmwareUpdateInfo", Dictionary{{"kKervoFwUpdateCurrentVersion", Data{1, 2, 3}},
                                                      {"kKervoFwUpdateGoldFwMac", Data{0xFF}},
                                                      {"kKervoFwUpdateOperationMode", 3}}},
            {"SIMStatus", "kSIMReady"},
            {"SIMTrayStatus", "kSIMTrayInserted"},
            {"EqQ4zc1QzLmhJpmozv1LJA", "kSIMAbsent"},
            {"BasebandUniqueId", "BB-0001"}};
}

// The wait is an upper limit, so a prompt answer ends it early. Tests that expect no answer in
// time pass a short one to stay quick.
std::shared_ptr<ComponentBaseband> reporter(std::chrono::nanoseconds wait = 5s) {
    return std::make_shared<ComponentBaseband>(wait);
}

// Does not ask for presence itself, so the result shows whatever preflight data the reporter holds
// at that moment.
Dictionary attributesOf(ComponentBaseband &baseband) {
    Dictionary attributes;
    baseband.populateAttributes(attributes);
    return attributes;
}

} // namespace

TEST(Baseband, HealthyWithinTheWaitGivesEveryAttribute) {
    Rig rig;
    rig.setDevice(device());
    // The answer comes after 100 ms, well inside the five seconds, so presence really has to wait
    // for it.
    rig.radio->setAnswer({true, std::nullopt, Delivery::Answer, 100ms});
    rig.support->setCallStatistics(Dictionary{{"dropped", 1}});
    log::CaptureSink capture;
    auto baseband = reporter();
    // Making the reporter reads nothing; the data appears once the radio has answered.
    EXPECT_FALSE(baseband->preflightData());
    EXPECT_TRUE(baseband->isPresent());
    EXPECT_EQ(baseband->preflightData(), Value(kPreflight));
    // Bytes are given in base64: 89 04 is "iQQ=", 01 02 03 is "AQID", FF is "/w==" and 07 is
    // "Bw==". The operation mode 3 becomes the text "3", but the chip ID stays a number.
    const Dictionary expected{
        {"basebandVersion", "7.01.02"},
        {"imei", "356938035643809"},
        {"meid", "A0000000002329"},
        {"iccid", "8901410321111851072"},
        {"eUICCChipID", 0x5A},
        {"eUICC", "iQQ="},
        {"eUICCFwUpdateCurrentVersion", "AQID"},
        {"eUICCFwUpdateGoldFwMac", "/w=="},
        {"eUICCFwUpdateLoaderVersion", "Bw=="},
        {"eUICCFwUpdateOperationMode", "3"},
        {"simStatus", "kSIMReady"},
        {"simTrayStatus", "kSIMTrayInserted"},
        {"secondSimStatus", "kSIMAbsent"},
        {"secondSimTrayStatus", Value()},
        {"hasBaseband", true},
        {"serialNumber", "BB-0001"},
        {"callStatistics", Dictionary{{"dropped", 1}}},
    };
    EXPECT_EQ(attributesOf(*baseband), expected);
    EXPECT_TRUE(capture.contains(log::Level::Default, "-[ComponentBaseband IMEI]"));
    EXPECT_TRUE(capture.contains(log::Level::Default, "-[ComponentBaseband cellularCallStatistics]"));
}

// Presence needs a healthy answer within the wait. The preflight data needs only an answer, so an
// unhealthy radio is absent and yet has its data read, and an error beside a healthy answer is
// logged without changing presence.
TEST(Baseband, PresenceFollowsTheRadiosAnswerWithinTheWait) {
    const struct {
        const char *what;
        FakeRadioHealth::Answer answer;
        bool present;
        bool preflightRead;
        const char *line;
    } cases[] = {
        {"silent", {true, std::nullopt, Delivery::Silent}, false, false, nullptr},
        {"later than the wait", {true, std::nullopt, Delivery::Answer, 2s}, false, false, nullptr},
        {"unhealthy", {false, std::nullopt}, false, true, nullptr},
        {"healthy with an error", {true, "modem reset once"}, true, true, "modem reset once"},
    };
    for (const auto &c : cases) {
        Rig rig;
        rig.setDevice(device());
        rig.radio->setAnswer(c.answer);
        log::CaptureSink capture;
        // With 100 ms to wait, the answer due after two seconds counts as none.
        auto baseband = reporter(100ms);
        // This call has to come before the preflight check, since it is what asks the radio.
        EXPECT_EQ(baseband->isPresent(), c.present) << c.what;
        EXPECT_EQ(baseband->preflightData().has_value(), c.preflightRead) << c.what;
        if (c.line) {
            EXPECT_TRUE(capture.contains(log::Level::Error, c.line)) << c.what;
        }
    }
}

// Some missing answers leave a null under their key and others remove the key, so each case lists
// both the values it expects and the keys that must not be there.
TEST(Baseband, MissingAnswersNullOrDropTheirKeys) {
    // With the chip ID still there, a missing CSN only turns "eUICC" into null; the key stays.
    Dictionary withoutCSN = kPreflight;
    withoutCSN.erase("EUICCCSN");
    const char *const eUICCKeys[] = {"eUICC", "eUICCFwUpdateCurrentVersion", "eUICCFwUpdateGoldFwMac",
                                     "eUICCFwUpdateLoaderVersion", "eUICCFwUpdateOperationMode"};
    const struct {
        const char *what;
        std::function<void(Rig &)> arrange;
        Dictionary expected;
        std::vector<std::string> missing;
    } cases[] = {
        {"no chip id",
         [](Rig &rig) {
             // The CSN is there, yet all five eUICC keys are dropped: without a chip ID none of
             // them is reported.
             rig.setDevice(device({{"EUICCCSN", Data{1}}}));
         },
         {{"eUICCChipID", Value()}, {"hasBaseband", true}},
         {std::begin(eUICCKeys), std::end(eUICCKeys)}},
        {"no preflight information",
         [](Rig &rig) {
             Dictionary d = device();
             d.erase("FirmwarePreflightInfo");
             rig.setDevice(d);
         },
         {{"eUICCChipID", Value()}},
         {std::begin(eUICCKeys), std::end(eUICCKeys)}},
        {"no CSN", [&](Rig &rig) { rig.setDevice(device(withoutCSN)); }, {{"eUICC", Value()}}, {}},
        {"the Dravik mode",
         [](Rig &rig) {
             // Statistics are available here, so the null shows that the mode suppresses them.
             rig.setDevice(device());
             rig.support->setDravikActive(true);
             rig.support->setCallStatistics(Dictionary{{"dropped", 1}});
         },
         {{"callStatistics", Value()}},
         {}},
        {"no statistics", [](Rig &rig) { rig.setDevice(device()); }, {{"callStatistics", Value()}}, {}},
        {"no baseband id",
         [](Rig &rig) {
             // The missing identifier drops "serialNumber" but leaves "hasBaseband" true, while
             // the missing SIM status becomes null.
             Dictionary d = device();
             d.erase("BasebandUniqueId");
             d.erase("SIMStatus");
             rig.setDevice(d);
         },
         {{"hasBaseband", true}, {"simStatus", Value()}},
         {"serialNumber"}},
        {"a text operation mode and a firmware version of another kind",
         [](Rig &rig) {
             // A text mode passes through unchanged. A version must be bytes, so the text "AQID"
             // gives null although it looks like the encoded form.
             Dictionary d = device();
             d["BasebandFirmwareUpdateInfo"] =
                 Dictionary{{"kKervoFwUpdateOperationMode", "recovery"}, {"kKervoFwUpdateCurrentVersion", "AQID"}};
             rig.setDevice(d);
         },
         {{"eUICCFwUpdateOperationMode", "recovery"},
          {"eUICCFwUpdateCurrentVersion", Value()},
          {"eUICCFwUpdateGoldFwMac", Value()}},
         {}},
        {"an operation mode that is neither number nor text",
         [](Rig &rig) {
             // A mode of any other kind is reported by its description, so the byte AB reads
             // "<ab>".
             Dictionary d = device();
             d["BasebandFirmwareUpdateInfo"] = Dictionary{{"kKervoFwUpdateOperationMode", Data{0xAB}}};
             rig.setDevice(d);
         },
         {{"eUICCFwUpdateOperationMode", "<ab>"}},
         {}},
    };
    for (const auto &c : cases) {
        Rig rig;
        c.arrange(rig);
        auto baseband = reporter();
        // Stops here on failure, because without an answer the preflight data would be missing for
        // another reason than the case's own.
        ASSERT_TRUE(baseband->isPresent()) << c.what;
        const Dictionary attributes = attributesOf(*baseband);
        for (const auto &[key, value] : c.expected) {
            // Tells a null value from a missing key, and keeps at() below from throwing.
            ASSERT_TRUE(attributes.count(key)) << c.what << ": " << key;
            EXPECT_EQ(attributes.at(key), value) << c.what << ": " << key << " " << attributes.at(key).description();
        }
        for (const auto &key : c.missing) {
            EXPECT_FALSE(attributes.count(key)) << c.what << ": " << key;
        }
        // One report aggregates the statistics once, even when there are none to give; in the mode
        // they are not asked for at all.
        EXPECT_EQ(rig.support->aggregations(), std::string(c.what) == "the Dravik mode" ? 0u : 1u) << c.what;
    }
}

// The presence already given stays no, but the same reporter picks up the data when the answer
// arrives and uses it in its next report.
TEST(Baseband, ALateAnswerLeavesNoButRefreshesThePreflightData) {
    Rig rig;
    rig.setDevice(device());
    rig.radio->setAnswer({true, std::nullopt, Delivery::Held});
    auto baseband = reporter(50ms);
    EXPECT_FALSE(baseband->isPresent());
    EXPECT_EQ(attributesOf(*baseband).at("eUICCChipID"), Value()); // no preflight information yet
    // Exactly one answer was held. Waiting for its completion makes sure the handler has run
    // before the data is compared.
    ASSERT_EQ(rig.radio->deliveries().deliverHeld(), 1u);
    ASSERT_TRUE(rig.radio->deliveries().waitCompleted(1));
    EXPECT_EQ(baseband->preflightData(), Value(kPreflight));
    EXPECT_EQ(attributesOf(*baseband).at("eUICCChipID"), Value(0x5A));
}

// Nothing is asserted about the attributes here: the test is that reading and delivery can overlap
// and that every delivery completes.
TEST(Baseband, LateAnswersDuringAReportAndAfterTheReporterIsGone) {
    Rig rig;
    rig.setDevice(device());
    rig.radio->setAnswer({true, std::nullopt, Delivery::Held});
    for (int round = 0; round < 20; ++round) {
        auto baseband = reporter(1ms);
        EXPECT_FALSE(baseband->isPresent());
        // The report reads the preflight data while the delivery on this thread's side may be
        // filling it. The join must come before the round ends, since the lambda refers to the
        // local reporter.
        std::thread report([&] { attributesOf(*baseband); });
        rig.radio->deliveries().deliverHeld();
        report.join();
    }
    ASSERT_TRUE(rig.radio->deliveries().waitCompleted(20));
    {
        // This reporter is gone at the end of the block while its answer is still held, so the
        // delivery below finds no reporter to update.
        auto released = reporter(1ms);
        EXPECT_FALSE(released->isPresent());
    }
    rig.radio->deliveries().deliverHeld();
    // Twenty answers from the rounds and this one make 21; the late one must complete too.
    EXPECT_TRUE(rig.radio->deliveries().waitCompleted(21));
}

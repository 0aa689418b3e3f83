/*
 * Drives GVRegulatorySettings through sequences of setter calls and checks what it reports, stores
 * and logs. In the first test a case is a list of steps: a visitor turns a step into the matching
 * call and the returned UpdateResult is compared with the expected one. After the steps come the
 * final snapshot, the number of area writes found in the captured log, and what a second database
 * on the same file reads, as after a restart. Taking a snapshot is a step of its own because
 * setters report changes only after the first one. The second test pins the log lines.
 */
#include "GVRegulatorySettings.h"

#include <variant>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using Result = GVRegulatorySettings::UpdateResult;
using Snapshot = GVRegulatorySettings::Snapshot;

// The steps are separate types, not bare values, so that the variant's alternative picks the
// setter. Airplane and UwbSwitch both hold one bool and could not be told apart otherwise.
struct Airplane {
    bool on;
};
struct BatteryCase {
    bool attached;
};
struct UwbSwitch {
    bool on;
};
struct Country {
    const char *code;
};
struct Clear {};
struct Read {}; // takes a snapshot

using Step = std::variant<Airplane, BatteryCase, UwbSwitch, Country, Clear, Read>;

// For a Read step the result is not compared, so it can be left at its default.
struct Expect {
    Step step;
    Result result = {}; // for setters
};

// The channel flag comes first, the power flag second. When the channels change, the power flag
// stays false even if the group changes too: US to RU moves from group 0 to 6 and still expects
// kChannels.
constexpr Result kNone{false, false};
constexpr Result kChannels{true, false};
constexpr Result kPower{false, true};

// UWB counts as disallowed until airplane mode is set to false, which is why many cases start with
// Airplane{false}. A new country group is reported as kPower when UWB is allowed before and after
// (US to DE). With UWB disallowed throughout, US to JP reports nothing although the group becomes
// 4. A battery case change is reported even while UWB is disallowed.
TEST(RegulatorySettings, SetterSequences) {
    const struct {
        const char *name;
        bool channel5;
        // In the UWB switch case the switch counts as on from the start, so turning it on reports
        // nothing. Later both airplane mode and the switch block channel 9; turning the switch
        // back on lifts one block and gives kNone, and ending airplane mode lifts the last one and
        // gives kChannels.
        std::vector<Expect> steps;
        // In order: UWB allowed, country, group, flags. The group is 255 until a known country is
        // set, and clearing the country leaves it at its last value.
        Snapshot snapshot;     // at the end
        // Clearing the country does not touch the stored area, so the "clearing" case still
        // expects DE here.
        const char *persisted; // the area a restarted database reads; null for none
        size_t writes;         // areas handed to the database
    } cases[] = {
        {"a snapshot before any setter", false, {}, {false, "", 255, 0}, nullptr, 0},
        {"changes before the first snapshot are applied, not reported",
         false,
         {{Airplane{false}, kNone}, {Country{"US"}, kNone}, {BatteryCase{true}, kNone}},
         {true, "US", 0, 1},
         "US",
         1},
        {"airplane mode on while channel 9 is enabled, then again",
         false,
         {{Airplane{false}, kNone},
          {Country{"US"}, kNone},
          {Read{}},
          {Airplane{true}, kChannels},
          {Airplane{true}, kNone}},
         {false, "US", 0, 0},
         "US",
         1},
        {"the current country again",
         false,
         {{Airplane{false}, kNone}, {Country{"US"}, kNone}, {Read{}}, {Country{"US"}, kNone}},
         {true, "US", 0, 0},
         "US",
         1},
        {"a code the table lacks, after a known one",
         false,
         {{Airplane{false}, kNone}, {Country{"US"}, kNone}, {Read{}}, {Country{"IR"}, kNone}, {Country{"us"}, kNone}},
         {true, "US", 0, 0},
         "US",
         1},
        {"same group, same channels: not reported but persisted",
         false,
         {{Airplane{false}, kNone}, {Country{"DE"}, kNone}, {Read{}}, {Country{"FR"}, kNone}},
         {true, "FR", 1, 0},
         "FR",
         2},
        {"group 0 to group 1 with channel 9 in both",
         false,
         {{Airplane{false}, kNone}, {Read{}}, {Country{"US"}, kChannels}, {Country{"DE"}, kPower}},
         {true, "DE", 1, 0},
         "DE",
         2},
        {"to a country without channels and of another group",
         false,
         {{Airplane{false}, kNone}, {Country{"US"}, kNone}, {Read{}}, {Country{"RU"}, kChannels}},
         {false, "RU", 6, 0},
         "RU",
         2},
        {"a group change while UWB stays disallowed",
         false,
         {{Read{}}, {Country{"US"}, kNone}, {Country{"JP"}, kNone}},
         {false, "JP", 4, 0},
         "JP",
         2},
        {"back from a country without channels",
         false,
         {{Airplane{false}, kNone}, {Country{"RU"}, kNone}, {Read{}}, {Country{"US"}, kChannels}},
         {true, "US", 0, 0},
         "US",
         2},
        {"a channel-5 row while channel 5 is off",
         false,
         {{Airplane{false}, kNone}, {Read{}}, {Country{"_SPL::MCC::CH5ONLY"}, kNone}},
         {false, "_SPL::MCC::CH5ONLY", 0, 0},
         "_SPL::MCC::CH5ONLY",
         1},
        {"a channel-5 row while channel 5 is on",
         true,
         {{Airplane{false}, kNone}, {Read{}}, {Country{"_SPL::MCC::CH5ONLY"}, kChannels}},
         {true, "_SPL::MCC::CH5ONLY", 0, 0},
         "_SPL::MCC::CH5ONLY",
         1},
        {"clearing keeps the group; the same country again is a change",
         false,
         {{Airplane{false}, kNone},
          {Country{"DE"}, kNone},
          {Read{}},
          {Clear{}, kChannels},
          {Read{}},
          {Country{"DE"}, kChannels}},
         {true, "DE", 1, 0},
         "DE",
         2},
        {"clearing",
         false,
         {{Airplane{false}, kNone}, {Country{"DE"}, kNone}, {Read{}}, {Clear{}, kChannels}},
         {false, "", 1, 0},
         "DE",
         1},
        {"a battery case attached, then again, then detached",
         false,
         {{Read{}}, {BatteryCase{true}, kPower}, {BatteryCase{true}, kNone}, {Read{}}, {BatteryCase{false}, kPower}},
         {false, "", 255, 0},
         nullptr,
         0},
        {"the UWB switch",
         false,
         {{Airplane{false}, kNone},
          {Country{"US"}, kNone},
          {Read{}},
          {UwbSwitch{true}, kNone},
          {UwbSwitch{false}, kChannels},
          {UwbSwitch{false}, kNone},
          {Airplane{true}, kNone},
          {UwbSwitch{true}, kNone},
          {Airplane{false}, kChannels}},
         {true, "US", 0, 0},
         "US",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::TempStateRoot root;
        // Must be stored before the database is built, because a database keeps the first value it
        // reads for this key.
        platform::Preferences::suite(kRegulatoryDefaultsSuite)
            ->setValue("RegulatoryChannel5EnabledTestValue", c.channel5);
        LumoRegulatoryCompliance db(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                    platform::resolvePath(kRegulatoryAreaFile));
        // While locked, the database holds the area in memory and logs notWriting, so without this
        // call the write count and the restart check below would find nothing.
        db.unlock();
        platform::log::CaptureSink log;
        GVRegulatorySettings settings(db);
        size_t n = 0;
        for (const Expect &e : c.steps) {
            // Steps are numbered from 1 in failure messages.
            SCOPED_TRACE(++n);
            std::optional<Result> result = std::visit(
                [&](const auto &step) -> std::optional<Result> {
                    using T = std::decay_t<decltype(step)>;
                    // The chain ends in a plain else that takes a snapshot. A new step type
                    // without a branch of its own would compile and silently act as a Read.
                    if constexpr (std::is_same_v<T, Airplane>) {
                        return settings.setAirplaneMode(step.on);
                    } else if constexpr (std::is_same_v<T, BatteryCase>) {
                        return settings.setBatteryCaseStatus(step.attached);
                    } else if constexpr (std::is_same_v<T, UwbSwitch>) {
                        return settings.setUwbSwitch(step.on);
                    } else if constexpr (std::is_same_v<T, Country>) {
                        return settings.setIsoCountry(step.code);
                    } else if constexpr (std::is_same_v<T, Clear>) {
                        return settings.clearIsoCountry();
                    } else {
                        settings.getRegulatorySettingsLocked();
                        // No result means nothing to compare for this step.
                        return std::nullopt;
                    }
                },
                e.step);
            if (result) {
                EXPECT_EQ(*result, e.result)
                    << "got " << result->isChannelSettingChanged << result->isPowerTableChanged;
            }
        }
        const Snapshot snapshot = settings.getRegulatorySettingsLocked();
        // The group is cast to int so that a byte-sized value prints as a number and not as a
        // character.
        EXPECT_EQ(snapshot, c.snapshot) << snapshot.uwbAllowed << " " << snapshot.iso << " " << int(snapshot.group)
                                        << " " << snapshot.flags;
        // Codes the table lacks and repeats of the current country must not reach the database:
        // US, IR, us counts one write, while DE, FR counts two.
        EXPECT_EQ(log.count("regulatory,persistent,setRegulatoryArea,written,"), c.writes);

        LumoRegulatoryCompliance restarted(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                           platform::resolvePath(kRegulatoryAreaFile));
        // A locked database with no area answers true with an empty string, so the cases that
        // expect nothing stored would fail the next check without this unlock.
        restarted.unlock();
        std::string area;
        EXPECT_EQ(restarted.getRegulatoryArea(area), c.persisted != nullptr);
        EXPECT_EQ(area, c.persisted ? c.persisted : "");
    }
}

// The database stays locked here, which is what produces the notWriting line. No snapshot is taken
// before the setters, so the ignoreUpdates lines show the computed change flags even though such
// calls return no change.
TEST(RegulatorySettings, LogsTheIgnoredAndTheComputedAnswers) {
    platform::testing::TempStateRoot root;
    LumoRegulatoryCompliance db(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                platform::resolvePath(kRegulatoryAreaFile));
    platform::log::CaptureSink log;
    GVRegulatorySettings settings(db);
    settings.setAirplaneMode(false);
    settings.setIsoCountry("US");
    settings.clearIsoCountry();
    settings.setBatteryCaseStatus(true);
    for (const char *line : {
             "regulatory,settings,init",
             "regulatory,settings,setAirplaneMode,0",
             "regulatory,settings,fChannelPref[CH9][Airplane],1",
             "regulatory,settings,fChannelPref[CH5][RegulatoryArea],0",
             "regulatory,settings,fChannelPref[CH9][UwbSwitch],1",
             "regulatory,settings,setAirplaneMode,ignoreUpdates,isChannelSettingChanged,0,isPowerTableChanged,0",
             "regulatory,settings,setIsoCountry,current,,new,US",
             "regulatory,settings,countryAvailable, iso,US,name,United States,ch5,0,ch9,1,group,US",
             "regulatory,settings,ch,CH9,current,0,newChannelPreference,1",
             "regulatory,settings,setIsoCountry,ignoreUpdates,isChannelSettingChanged,1,isPowerTableChanged,0",
             "regulatory,settings,setUwbSwitch,clearIsoCountry,isChannelSettingChanged,1,isPowerTableChanged,0",
             "regulatory,settings,setBatteryCaseStatus,ignoreUpdates,isChannelSettingChanged,0,isPowerTableChanged,1",
             "regulatory,persistent,setRegulatoryArea,locked,notWriting",
         }) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    // None of the setters above may log a snapshot line.
    EXPECT_EQ(log.count("regulatory,settings,getRegulatorySettingsLocked"), 0u);
    settings.getRegulatorySettingsLocked();
    settings.getRegulatorySettingsLocked();
    // Two reads with no change between them leave a single line.
    EXPECT_EQ(log.count("regulatory,settings,getRegulatorySettingsLocked"), 1u);
}

} // namespace

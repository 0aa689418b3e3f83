/*
 * Checks the regulatory country table against an independent copy of its contents, and the lookups
 * that a compliance database makes from it. The copy is kept as compact classes of codes, which
 * expectedRows() unfolds into a map keyed by code. The first test compares that map with the table
 * in both directions. The second runs chosen keys through a database and checks the channels and
 * power table that come out. Both need a temporary state root in place before database() is
 * called, since the channel-5 switch and the area file live under it.
 */
#include "RegulatoryCountryTable.h"

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "LumoRegulatoryCompliance.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/testing/temp_root.h"

namespace {

using Channel = Lumo::LumoChannelConfig;
using G = RegulatoryIsoGroup;

// The table's contents as the rules give them: eleven classes of country rows by their values,
// and the seven special rows.
const struct {
    // 1 where the row permits the channel, 0 where it does not.
    uint8_t ch5, ch9;
    G group;
    const char *codes;
} kClasses[] = {
    {1, 1, G::US,
     "AG, AI, AN, AS, AW, BB, BM, BO, BQ, BR, BS, BZ, CA, CL, CO, CR, CW, DM, DO, EC, GD, GF, GT, GU, GY, HN, HT, JM, "
     "KN, KY, LC, MF, MP, MS, MX, NI, PA, PE, PR, PW, SR, SV, TC, TT, UM, US, UY, VC, VE, VG, VI"},
    {1, 1, G::EU,
     "AD, AE, AF, AL, AO, AT, AU, BA, BD, BE, BF, BG, BH, BI, BJ, BN, BT, BW, CC, CD, CF, CG, CH, CI, CK, CM, CV, CX, "
     "CY, CZ, DE, DJ, DK, DZ, EE, EG, ER, ES, ET, FI, FJ, FK, FM, FO, FR, GA, GB, GE, GG, GH, GI, GL, GM, GN, GP, GQ, "
     "GR, GW, HK, HM, HR, HU, IE, IL, IM, IN, IO, IQ, IS, IT, JO, KE, KH, KI, KM, KW, LA, LB, LI, LK, LR, LS, LT, LU, "
     "LV, LY, MA, MC, MD, ME, MG, MH, MK, ML, MM, MN, MO, MQ, MR, MT, MU, MV, MW, MY, MZ, NA, NC, NE, NG, NL, NO, NR, "
     "NU, NZ, OM, PF, PG, PH, PL, PM, PN, PS, PT, QA, RE, RO, RS, RW, SA, SC, SD, SE, SG, SI, SK, SL, SM, SN, SO, ST, "
     "SZ, TD, TF, TG, TH, TK, TL, TN, TO, TR, TV, TZ, UG, VA, VU, WF, WS, XK, YE, YT, ZA, ZM, ZW"},
    {1, 1, G::TW, "TW"},
    {1, 1, G::CN, "CN"},
    {0, 1, G::JP, "JP"},
    {0, 1, G::KR, "KR"},
    {0, 1, G::EU, "VN"},
    {0, 0, G::RU, "AM, AZ, BY, KG, KZ, RU, TJ, TM, UA, UZ"},
    {0, 0, G::AR, "AR"},
    {0, 0, G::EU, "ID, NP, PK, SB"},
    {0, 0, G::US, "PY"},
};

// These keys go through the same lookup as country codes, so a special state is simply another
// row. Six of them permit no channel; the CH5ONLY row permits channel 5 alone.
const RegulatoryCountryRow kSpecialRows[] = {
    {"_SPL::MCC::901", "Shared MCC", 0, 0, G::US},
    {"_SPL::MCC::CH5ONLY", "TEST5", 1, 0, G::US},
    {"_SPL::RM::DISABLED", "GridRestricted", 0, 0, G::US},
    {"_SPL::AIRPLANE", "ApFakeCountry", 0, 0, G::US},
    {"_SPL::BACKOFF", "BACKOFF", 0, 0, G::US},
    {"_SPL::POLY::JPSS", "JPSS", 0, 0, G::JP},
    {"_SPL::RM::USCW", "USCW", 0, 0, G::US},
};

struct Expected {
    uint8_t ch5, ch9;
    G group;
    // Left empty for most countries, where the test asks merely for a name that is not empty.
    std::optional<std::string> name; // checked where the rules fix it
};

std::map<std::string, Expected> expectedRows() {
    std::map<std::string, Expected> rows;
    size_t countries = 0;
    for (const auto &c : kClasses) {
        std::istringstream codes(c.codes);
        std::string code;
        while (std::getline(codes, code, ',')) {
            // Splitting at commas leaves a leading space, as in " AI", which would make a
            // different key.
            code.erase(0, code.find_first_not_of(' '));
            // emplace refuses a key that is already there, so a code listed in two classes is
            // reported here instead of silently keeping its first values.
            EXPECT_TRUE(rows.emplace(code, Expected{c.ch5, c.ch9, c.group, std::nullopt}).second) << code;
            ++countries;
        }
    }
    // Counts the codes as listed; with the seven special rows this gives the 242 that the test
    // expects of the map.
    EXPECT_EQ(countries, 235u);
    for (const auto &r : kSpecialRows) {
        rows.emplace(std::string(r.iso), Expected{r.ch5, r.ch9, r.group, std::string(r.name)});
    }
    // These three codes are already in the map, so the assignments fill in a name and add no row.
    rows["US"].name = "United States";
    rows["JP"].name = "Japan";
    rows["AR"].name = "Argentina";
    return rows;
}

// A database over the current state root's suite, with the channel-5 switch on or off.
std::unique_ptr<LumoRegulatoryCompliance> database(bool channel5) {
    platform::Preferences::suite(kRegulatoryDefaultsSuite)->setValue("RegulatoryChannel5EnabledTestValue", channel5);
    return std::make_unique<LumoRegulatoryCompliance>(platform::DeviceType::W301, kRegulatoryDefaultsSuite,
                                                      platform::resolvePath(kRegulatoryAreaFile));
}

// Equal sizes alone would let one wrong row stand in for a missing one, so keys are checked both
// ways: expected ones through the database, then the table's own against the expected map.
TEST(CountryTable, HoldsExactlyTheRowsOfTheRules) {
    platform::testing::TempStateRoot root;
    const auto expected = expectedRows();
    ASSERT_EQ(expected.size(), 242u);
    EXPECT_EQ(kRegulatoryCountryTable.size(), 242u);
    auto db = database(true); // rows as they stand, channel 5 included
    for (const auto &[key, want] : expected) {
        RegulatoryCountryParams params;
        // Stops the test at the first missing key, since the comparisons below would have no row
        // to read.
        ASSERT_TRUE(db->getRegulatoryCountryParams(key, params)) << key;
        EXPECT_EQ(params.iso, key);
        EXPECT_EQ(params.ch5, want.ch5) << key;
        EXPECT_EQ(params.ch9, want.ch9) << key;
        EXPECT_EQ(params.group, static_cast<uint8_t>(want.group)) << key;
        EXPECT_FALSE(params.name.empty()) << key;
        if (want.name) {
            EXPECT_EQ(params.name, *want.name) << key;
        }
    }
    for (const RegulatoryCountryRow &row : kRegulatoryCountryTable) {
        EXPECT_TRUE(expected.count(std::string(row.iso))) << row.iso << " is not in the rules";
    }
}

TEST(CountryTable, Lookups) {
    // The reference tables whose addresses the cases are compared with.
    const TxPowerTableMap &w301 = txPowerTables(TxPowerTableSet::W301);
    const struct {
        const char *key;
        bool channel5;
        bool found;
        std::vector<Channel> channels;
        std::optional<G> table; // absent: the empty table
    } cases[] = {
        {"US", false, true, {Channel::CH9}, G::US},
        {"us", false, false, {}, std::nullopt},
        {"US ", false, false, {}, std::nullopt},
        {"", false, false, {}, std::nullopt},
        {"JP", false, true, {Channel::CH9}, G::JP},
        {"KR", true, true, {Channel::CH9}, G::KR},
        {"VN", true, true, {Channel::CH9}, G::EU},
        {"CN", false, true, {Channel::CH9}, G::CN},
        {"CN", true, true, {Channel::CH9, Channel::CH5}, G::CN},
        {"TW", true, true, {Channel::CH9, Channel::CH5}, G::TW},
        {"_SPL::MCC::CH5ONLY", false, true, {}, G::US},
        {"_SPL::MCC::CH5ONLY", true, true, {Channel::CH5}, G::US},
        {"RU", true, true, {}, G::RU},
        {"UZ", false, true, {}, G::RU},
        {"AR", false, true, {}, G::AR},
        {"PY", false, true, {}, G::US},
        {"SB", false, true, {}, G::EU},
        {"_SPL::AIRPLANE", false, true, {}, G::US},
        {"_SPL::BACKOFF", false, true, {}, G::US},
        {"_SPL::POLY::JPSS", false, true, {}, G::JP},
        {"_SPL::RM::UNDETERMINED", false, false, {}, std::nullopt},
        {"_SPL::INVALID", true, false, {}, std::nullopt},
        {"IR", false, false, {}, std::nullopt},
        {"CU", false, false, {}, std::nullopt},
        {"KP", false, false, {}, std::nullopt},
        {"SY", false, false, {}, std::nullopt},
        {"AQ", true, false, {}, std::nullopt},
    };
    // A new state root for every case keeps one case's channel-5 switch from reaching the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.channel5 ? " with channel 5" : ""));
        platform::testing::TempStateRoot root;
        auto db = database(c.channel5);
        RegulatoryCountryParams params;
        EXPECT_EQ(db->getRegulatoryCountryParams(c.key, params), c.found);
        if (!c.found) {
            // A failed lookup must leave the parameters at their defaults, with no partly filled
            // row.
            EXPECT_EQ(params, RegulatoryCountryParams{});
        } else if (!c.channel5) {
            // With the switch off, channel 5 reads as 0 even where the row has 1. CN therefore
            // gives CH9 alone, and CH9 then CH5 once the switch is on; KR has 0 in its row and
            // gains nothing from the switch.
            EXPECT_EQ(params.ch5, 0);
        }
        EXPECT_EQ(db->getDesignatedRfChannels(c.key), c.channels);
        const TxPowerTable &table = db->getDesignatedTxPowerTable(c.key, 0);
        // Compares addresses, not contents: the CN and US tables hold equal rows, so a comparison
        // by value could not tell them apart. A row without channels, such as RU, still gets its
        // group's table; a key that is not found gets the shared empty one.
        EXPECT_EQ(&table, c.table ? &w301.at(static_cast<uint8_t>(*c.table)) : &emptyTxPowerTable());
    }
}

} // namespace

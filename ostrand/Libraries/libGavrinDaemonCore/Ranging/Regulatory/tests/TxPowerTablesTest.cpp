/*
 * Checks the transmit power tables byte by byte, by the rules of their layout and by how they
 * relate to one another, then checks which table a device type, group and flags select. There are
 * six sets of eight groups, and a group's table has 48 rows. Sample rows and the W301 US power
 * values are pinned to literals; the other tables are tied to these by layout rules and by limits
 * on which bytes may differ. table() fetches a group's table and power() decodes a value from a
 * row, and most of the checks are built on these two.
 */
#include "TxPowerTables.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "RegulatoryCountryParams.h"

namespace {

using platform::DeviceType;
using S = TxPowerTableSet;
using G = RegulatoryIsoGroup;

// The loops below cover what is listed here, so a new set or group must be added to be tested.
constexpr S kAllSets[] = {S::W301, S::W301BatteryCase, S::M521, S::M521BatteryCase, S::M531, S::M531BatteryCase};
constexpr G kAllGroups[] = {G::US, G::EU, G::TW, G::CN, G::JP, G::KR, G::RU, G::AR};

// at() throws for a group that the set lacks, where operator[] could not be used on a const map.
const TxPowerTable &table(S set, G group) { return txPowerTables(set).at(static_cast<uint8_t>(group)); }

// Turns a string of hex bytes into a row, one number for each byte of the row.
TxPowerTableRow fromHex(const std::string &text) {
    std::istringstream in(text);
    TxPowerTableRow row{};
    for (auto &byte : row) {
        // Read as a number first, because extracting straight into an int8_t would take a single
        // character.
        unsigned v;
        in >> std::hex >> v;
        // Keeps the bit pattern: F6 is 246 and becomes -10.
        byte = static_cast<int8_t>(v);
    }
    // Fails when the text has too few numbers or one that cannot be read; text beyond the row's
    // length is not looked at.
    EXPECT_TRUE(in) << text;
    return row;
}

// Decodes one of a row's three power values, which are signed 16-bit numbers, low byte first, from
// byte 14 on. DC FF gives 0xFFDC, which is -36. The casts to uint8_t stop a negative low byte from
// spreading its sign over the high byte.
int power(const TxPowerTableRow &row, int which) {
    return static_cast<int16_t>(static_cast<uint8_t>(row[14 + 2 * which]) |
                                (static_cast<uint8_t>(row[15 + 2 * which]) << 8));
}

TEST(TxPowerTables, TheGivenRowsByteForByte) {
    const struct {
        S set;
        G group;
        int row;
        const char *bytes;
    } cases[] = {
        {S::W301, G::US, 0, "01 00 00 00 01 00 20 00 28 F6 00 00 00 00 DC FF DC FF D2 FF 19 41 7D"},
        {S::W301, G::EU, 0, "01 00 00 00 01 00 20 00 28 F6 00 00 06 00 DC FF DC FF D2 FF 19 41 7D"},
        {S::W301, G::JP, 0, "01 00 00 00 00 00 20 00 28 F6 00 00 00 00 00 00 00 00 00 00 19 41 7D"},
        {S::W301, G::JP, 36, "01 01 02 00 06 00 20 00 28 F6 00 00 00 00 C6 FF C6 FF CC FF 19 41 7D"},
        {S::W301BatteryCase, G::JP, 36, "01 01 02 00 06 00 20 00 28 F6 00 00 00 00 CC FF CC FF CC FF 19 41 7D"},
        {S::W301, G::JP, 37, "01 01 02 01 06 00 20 00 28 F6 00 00 00 00 C8 FF C8 FF D0 FF 2D 55 7D"},
        {S::W301BatteryCase, G::JP, 37, "01 01 02 01 06 00 20 00 28 F6 00 00 00 00 D1 FF D1 FF D0 FF 2D 55 7D"},
        {S::W301, G::RU, 24, "01 01 00 00 01 00 20 00 28 F6 00 00 06 00 00 00 00 00 00 00 19 41 7D"},
        {S::W301, G::AR, 47, "01 01 03 05 01 00 18 0C 28 F6 00 00 00 00 DE FF DE FF DE FF 7D 7D 7D"},
        {S::M521, G::US, 0, "01 00 00 00 01 00 20 00 28 F6 00 00 00 00 DA FF DA FF D2 FF 19 41 7D"},
        {S::M531, G::US, 0, "01 00 00 00 01 00 20 00 28 F6 00 00 00 00 D4 FF D2 FF CC FF 19 41 7D"},
        {S::W301, G::US, 0, "01 00 00 00 01 00 20 00 28 f6 00 00 00 00 dc ff dc ff d2 ff 19 41 7d"},
        {S::W301, G::JP, 0, "01 00 00 00 00 00 20 00 28 f6 00 00 00 00 00 00 00 00 00 00 19 41 7d"},
        {S::W301, G::RU, 24, "01 01 00 00 01 00 20 00 28 f6 00 00 06 00 00 00 00 00 00 00 19 41 7d"},
    };
    for (const auto &c : cases) {
        // The comparison is between decoded bytes, so upper and lower case hex in the cases are
        // equivalent.
        EXPECT_EQ(table(c.set, c.group).at(c.row), fromHex(c.bytes)) << c.bytes;
    }

    // W301's US power values by (i, j) and k.
    const int kUs[8][6][3] = {
        {{-36, -36, -46}, {-36, -36, -42}, {-66, -66, -66}, {-66, -66, -66}, {-32, -32, -32}, {-24, -24, -24}},
        {{-40, -42, -50}, {-38, -38, -46}, {-70, -70, -70}, {-70, -70, -70}, {-36, -36, -36}, {-28, -28, -28}},
        {{-35, -37, -45}, {-33, -33, -41}, {-65, -65, -65}, {-65, -65, -65}, {-28, -28, -28}, {-28, -28, -28}},
        {{-42, -44, -52}, {-42, -42, -48}, {-72, -72, -72}, {-72, -72, -72}, {-38, -38, -38}, {-30, -30, -30}},
        {{-50, -50, -58}, {-50, -50, -54}, {-78, -78, -78}, {-78, -78, -78}, {-42, -42, -42}, {-36, -36, -36}},
        {{-44, -44, -54}, {-44, -44, -50}, {-74, -74, -74}, {-74, -74, -74}, {-40, -40, -40}, {-32, -32, -32}},
        {{-43, -45, -51}, {-41, -41, -47}, {-71, -71, -71}, {-71, -71, -71}, {-36, -36, -36}, {-28, -28, -28}},
        {{-44, -46, -56}, {-44, -46, -52}, {-76, -76, -76}, {-76, -76, -76}, {-42, -42, -42}, {-34, -34, -34}},
    };
    const TxPowerTable &us = table(S::W301, G::US);
    for (int r = 0; r < 48; ++r) {
        for (int v = 0; v < 3; ++v) {
            // r / 6 is 4 * i + j and r % 6 is k. Row 37 is thus entry [6][1], with the values -41,
            // -41 and -47.
            EXPECT_EQ(power(us.at(r), v), kUs[r / 6][r % 6][v]) << "row " << r << " value " << v;
        }
    }
}

// Byte 4 depends on the group and on the row's place in the table. For JP it is 6 in rows 36 to
// 39, where i is 1, j is 2 and k is at most 3, and 0 elsewhere. KR and RU take the default of 1.
int expectedByte4(G group, int i, int j, int k) {
    switch (group) {
    case G::US:
    case G::EU:
    case G::CN:
    case G::AR:
        return i == 0 && (k == 4 || k == 5) ? 9 : 1;
    case G::TW:
        // For TW the first half of the table has 0 up to k = 3 and 8 for k = 4 and 5; the second
        // half has 1 throughout.
        return i == 1 ? 1 : (k <= 3 ? 0 : 8);
    case G::JP:
        return i == 1 && j == 2 && k <= 3 ? 6 : 0;
    default:
        return 1;
    }
}

// Derives the fixed bytes of every row from its group and its i, j and k, and holds the power
// values, which no formula gives, to a range.
TEST(TxPowerTables, EveryRowFollowsTheLayout) {
    // These three arrays are indexed by k.
    const int kByte6[6] = {32, 32, 64, 128, 32, 24};
    const int kByte7[6] = {0, 0, 0, 0, 12, 12};
    const int kByte20[6][3] = {{25, 65, 125},   {45, 85, 125},   {125, 125, 125},
                               {125, 125, 125}, {125, 125, 125}, {125, 125, 125}};
    for (S set : kAllSets) {
        ASSERT_EQ(txPowerTables(set).size(), 8u);
        for (G group : kAllGroups) {
            const TxPowerTable &t = table(set, group);
            ASSERT_EQ(t.size(), 48u);
            for (int r = 0; r < 48; ++r) {
                SCOPED_TRACE(::testing::Message() << "set " << int(set) << " group " << int(group) << " row " << r);
                const TxPowerTableRow &row = t[r];
                // Rows hold signed bytes; this reads one as 0 to 255, so that 125 or 40 and any
                // larger value compare as written.
                const auto u = [&](int b) { return static_cast<uint8_t>(row[b]); };
                const int i = u(1), j = u(2), k = u(3);
                EXPECT_EQ(u(0), 1);
                // Bytes 1 to 3 spell out the row's own index: row 47 has 1, 3 and 5, and 24 + 18 +
                // 5 is 47.
                EXPECT_EQ(24 * i + 6 * j + k, r);
                // Has to stop the test on failure, since k indexes the arrays below. The limits
                // also leave one possible i, j and k for a row number.
                ASSERT_TRUE(i <= 1 && j <= 3 && k <= 5);
                EXPECT_EQ(u(4), expectedByte4(group, i, j, k));
                EXPECT_EQ(u(5), 0);
                EXPECT_EQ(u(6), kByte6[k]);
                EXPECT_EQ(u(7), kByte7[k]);
                EXPECT_EQ(u(8), 40);
                EXPECT_EQ(row[9], -10);
                // The OR is 0 exactly when all three bytes are 0.
                EXPECT_EQ(u(10) | u(11) | u(13), 0);
                EXPECT_EQ(u(12), group == G::EU || group == G::KR || group == G::RU ? 6 : 0);
                for (int b = 0; b < 3; ++b) {
                    EXPECT_EQ(u(20 + b), kByte20[k][b]);
                }
                // JP and KR have no power values in the first 24 rows, and RU has none in the last
                // 24; there the three values must be exactly 0.
                const bool zero = ((group == G::JP || group == G::KR) && i == 0) || (group == G::RU && i == 1);
                for (int v = 0; v < 3; ++v) {
                    if (zero) {
                        EXPECT_EQ(power(row, v), 0);
                    } else {
                        EXPECT_GE(power(row, v), -96);
                        EXPECT_LE(power(row, v), -10);
                    }
                }
                // The three values may differ for k = 0 and 1 alone, as in -36, -36, -46 in the
                // first W301 US row.
                if (k >= 2) {
                    EXPECT_EQ(power(row, 0), power(row, 1));
                    EXPECT_EQ(power(row, 1), power(row, 2));
                }
            }
        }
    }
}

// The bytes in which two rows differ.
std::set<int> differingBytes(const TxPowerTableRow &a, const TxPowerTableRow &b) {
    std::set<int> out;
    for (int i = 0; i < int(kTxPowerTableRowSize); ++i) {
        if (a[i] != b[i]) {
            out.insert(i);
        }
    }
    return out;
}

// Tells whether the first set is contained in the second. An empty set passes, so equal rows are
// accepted, and a test that needs a difference must ask for it separately.
bool within(const std::set<int> &bytes, const std::set<int> &allowed) {
    for (int b : bytes) {
        if (!allowed.count(b)) {
            return false;
        }
    }
    return true;
}

// Ties the tables to the US one of the same set, then the models to W301, then the battery case
// sets to the plain ones.
TEST(TxPowerTables, TheRelationsBetweenTables) {
    const std::set<int> powerBytes = {14, 15, 16, 17, 18, 19};
    // The power bytes, with bytes 4 and 12, which vary by group.
    const std::set<int> groupBytes = {4, 12, 14, 15, 16, 17, 18, 19};
    for (S set : kAllSets) {
        SCOPED_TRACE(int(set));
        EXPECT_EQ(table(set, G::CN), table(set, G::US));
        EXPECT_EQ(table(set, G::AR), table(set, G::US));
        for (int r = 0; r < 48; ++r) {
            // Requires exactly this one difference, 6 against 0 in byte 12, so the EU power values
            // must equal the US ones.
            EXPECT_EQ(differingBytes(table(set, G::EU)[r], table(set, G::US)[r]), std::set<int>{12}) << r;
            for (G group : {G::TW, G::JP, G::KR, G::RU}) {
                EXPECT_TRUE(within(differingBytes(table(set, group)[r], table(set, G::US)[r]), groupBytes)) << r;
            }
        }
    }
    // The models share everything but the power values, and those differ.
    for (bool batteryCase : {false, true}) {
        const S w301 = batteryCase ? S::W301BatteryCase : S::W301;
        for (S other : {batteryCase ? S::M521BatteryCase : S::M521, batteryCase ? S::M531BatteryCase : S::M531}) {
            for (G group : kAllGroups) {
                for (int r = 0; r < 48; ++r) {
                    EXPECT_TRUE(within(differingBytes(table(w301, group)[r], table(other, group)[r]), powerBytes));
                }
            }
            // Needed because the check above would also pass for identical tables.
            EXPECT_NE(table(w301, G::US), table(other, G::US));
        }
    }
    EXPECT_EQ(txPowerTables(S::M521BatteryCase), txPowerTables(S::M521));
    EXPECT_EQ(txPowerTables(S::M531BatteryCase), txPowerTables(S::M531));
    for (G group : kAllGroups) {
        for (int r = 0; r < 48; ++r) {
            const bool differs = table(S::W301BatteryCase, group)[r] != table(S::W301, group)[r];
            // The battery case changes W301 in two JP rows and nowhere else. In row 36 the first
            // two values go from -58 to -52, and in row 37 from -56 to -47.
            EXPECT_EQ(differs, group == G::JP && (r == 36 || r == 37)) << int(group) << " row " << r;
        }
    }
}

// Follows the selection in its two steps: device type to a pair of maps, then group and flags to
// one table.
TEST(TxPowerTables, SelectionByDeviceType) {
    const struct {
        DeviceType type;
        const TxPowerTableMap *batteryCase;
        const TxPowerTableMap *plain;
        std::vector<std::string> models;
    } cases[] = {
        {DeviceType::W301, &txPowerTables(S::W301BatteryCase), &txPowerTables(S::W301), {"BC-W301"}},
        {DeviceType::M521, &txPowerTables(S::M521BatteryCase), &txPowerTables(S::M521), {"BC-M521"}},
        {DeviceType::M531, &txPowerTables(S::M531BatteryCase), &txPowerTables(S::M531), {"BC-M531"}},
        {DeviceType::Other, &emptyTxPowerTableMap(), &emptyTxPowerTableMap(), {"----"}},
        {DeviceType::Unknown, &emptyTxPowerTableMap(), &emptyTxPowerTableMap(), {"----"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        const DeviceTxPowerTables tables = selectDeviceTxPowerTables(c.type);
        // Addresses are compared, so the selection must refer to the shared maps and not to copies
        // of them. Equal contents would prove little, as the M521 and M531 battery case sets match
        // their plain ones.
        EXPECT_EQ(&tables.batteryCase, c.batteryCase);
        EXPECT_EQ(&tables.plain, c.plain);
        EXPECT_EQ(tables.batteryCaseModels, c.models);
        for (uint16_t flags = 0; flags < 4; ++flags) {
            // Bit 0 of the flags picks the battery case map and bit 1 changes nothing: 0 and 2
            // give the plain map, 1 and 3 the other.
            const TxPowerTableMap &chosen = (flags & 1) ? *c.batteryCase : *c.plain;
            for (uint8_t group = 0; group < 8; ++group) {
                const TxPowerTable &t = getTxPowerTableForGroup(tables, group, flags);
                // Device types without tables have empty maps, where at() would throw; for them
                // any group must give the shared empty table.
                if (chosen.empty()) {
                    EXPECT_EQ(&t, &emptyTxPowerTable());
                } else {
                    EXPECT_EQ(&t, &chosen.at(group)) << "flags " << flags << " group " << int(group);
                }
            }
            // 8 is the first value past the last group and 255 the largest a uint8_t holds. Both
            // must fall back to the empty table for every device type.
            for (uint8_t group : {uint8_t(8), uint8_t(255)}) {
                EXPECT_EQ(&getTxPowerTableForGroup(tables, group, flags), &emptyTxPowerTable());
            }
        }
    }
    // The checks above compare addresses with these two objects, so it is confirmed here that they
    // really are empty.
    EXPECT_TRUE(emptyTxPowerTable().empty());
    EXPECT_TRUE(emptyTxPowerTableMap().empty());
}

} // namespace

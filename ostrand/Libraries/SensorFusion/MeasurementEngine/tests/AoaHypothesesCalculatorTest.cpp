// Lookups in hand-made reverse tables: which cells take part, with which weights, and what the
// calculator answers around them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

#include "AoaHypothesesCalculator.h"
#include "ForwardTables.h"
#include "LumoConversions.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

namespace lumo {
namespace {

using platform::log::CaptureSink;
using platform::log::Level;
using testing::E;

struct Cell {
    size_t layer, row, col;
    int16_t theta, phi;
};

// Cells not listed keep their default value, which the tests rely on being empty: with nothing
// listed at the anchor, a lookup gives no hypothesis. Indices must lie on the grid, since
// operator[] does not check them.
std::unique_ptr<ReverseLUT> table(std::initializer_list<Cell> cells) {
    auto t = std::make_unique<ReverseLUT>(
        kNumOfLUT, std::vector<std::vector<ReverseLUTCell>>(kRevLutSize, std::vector<ReverseLUTCell>(kRevLutSize)));
    for (const Cell &c : cells) {
        (*t)[c.layer][c.row][c.col] = {c.theta, c.phi};
    }
    return t;
}

// Installs the cells in a fresh channel table and asks for one pair, elevation first. The check is
// an EXPECT because an ASSERT cannot stand in a function that returns a value.
std::vector<AoaAnglePair> lookup(std::initializer_list<Cell> cells, double pEl, double pAz) {
    SingleChannelCalibrationTable channel;
    EXPECT_TRUE(channel.setReverseLUTs(table(cells)));
    return channel.getAoaHypotheses(pEl, pAz);
}

struct Expected {
    double theta, phi;
};

// Rows follow the elevation PDoA and columns the azimuth PDoA, with index (p + 180) / 10: pEl 0
// and pAz 20 give row 18, column 20. The fraction becomes the weight: -177.5 lies at 0.25, so row
// 0 weighs 0.75 and row 1 weighs 0.25.
TEST(AoaHypotheses, CellsAndWeightsAroundThePair) {
    struct Case {
        const char *name;
        std::initializer_list<Cell> cells;
        double pEl, pAz;
        std::vector<Expected> hypotheses;
    };
    // Half way, cos 40 = 0.766044 and cos 50 = 0.642788 average to 0.704416, whose arccos is
    // 45.217615. In the derived case phi is the direction of the weighted unit vectors: 0.75 (1,
    // 0) + 0.25 (0.939693, 0.342020) = (0.984923, 0.085505), at 4.961631 degrees rather than the
    // plain mean of 5.
    const Case cases[] = {
        // On the grid the anchor weighs 1 and its neighbours 0; theta 0 has no phi of its own.
        {"both on the grid", {{0, 18, 20, 40, 70}, {0, 19, 20, 45, 80}, {1, 18, 20, 0, 90}}, 0, 20, {{40, 70}, {0, 0}}},
        // r = 0.5: the upper row is the anchor (layer 1 exists only there), both weigh 0.5, and theta
        // is arccos of the weighted mean of the cosines.
        {"half way",
         {{0, 19, 20, 40, 70}, {0, 18, 20, 50, 70}, {1, 19, 20, 100, 10}},
         5,
         20,
         {{45.217615, 70}, {100, 10}}},
        // +180 is row 36; the other row, 37, is row 0 with weight 0.
        {"the top edge", {{0, 36, 18, 30, 60}, {0, 0, 18, 40, 60}}, 180, 0, {{30, 60}}},
        // (60, 0) weighs 0.75, (60, 20) 0.25: theta stays 60, phi turns.
        {"a derived case", {{0, 0, 0, 60, 0}, {0, 1, 0, 60, 20}}, -177.5, -180, {{60, 4.961631}}},
        {"a neighbour beyond 30 degrees is left out", {{0, 0, 0, 60, 0}, {0, 1, 0, 60, 40}}, -177.5, -180, {{60, 0}}},
        // The neighbour's layer-0 cell is too far; its layer-1 cell matches.
        {"a neighbour from the next layer",
         {{0, 0, 0, 60, 0}, {0, 1, 0, 60, 90}, {1, 1, 0, 60, 20}},
         -177.5,
         -180,
         {{60, 4.961631}}},
        {"three layers in order",
         {{0, 5, 5, 10, 20}, {1, 5, 5, 90, 90}, {2, 5, 5, 150, 170}},
         -130,
         -130,
         {{10, 20}, {90, 90}, {150, 170}}},
        {"an empty anchor in layer 1",
         {{0, 5, 5, 10, 20}, {1, 5, 5, E, E}, {2, 5, 5, 150, 170}},
         -130,
         -130,
         {{10, 20}, {150, 170}}},
        {"no anchor at all", {{0, 6, 5, 10, 20}}, -130, -130, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = lookup(c.cells, c.pEl, c.pAz);
        // The sizes must agree before the loop indexes both lists; a mismatch ends the whole test,
        // so later cases do not run.
        ASSERT_EQ(h.size(), c.hypotheses.size());
        for (size_t i = 0; i < h.size(); ++i) {
            EXPECT_NEAR(h[i].thetaDeg, c.hypotheses[i].theta, 1e-6);
            EXPECT_NEAR(h[i].phiDeg, c.hypotheses[i].phi, 1e-6);
        }
    }
}

TEST(AoaHypotheses, TheDerivedCaseAsAzimuthAndElevation) {
    const auto h = lookup({{0, 0, 0, 60, 0}, {0, 1, 0, 60, 20}}, -177.5, -180);
    ASSERT_EQ(h.size(), 1u);
    double az = 0;
    double el = 0;
    // The outputs come first, and phi goes before theta, unlike in the cells. The expected values
    // agree with asin(sin 60 cos 4.9616) = asin(0.86278) and -atan(tan 60 sin 4.9616) =
    // -atan(0.1498).
    sphericalToAzEl(az, el, h[0].phiDeg, h[0].thetaDeg);
    EXPECT_NEAR(az, 59.630, 5e-4);
    EXPECT_NEAR(el, -8.520, 5e-4);
}

TEST(AoaHypotheses, PdoasOutsideTheGridGiveNone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -180.0001 shows that the edge has no tolerance. NaN makes both p < -180 and p > 180 false,
    // so a range check written that way would let it through.
    const std::pair<double, double> pairs[] = {{185, 0}, {0, -181}, {nan, 0}, {0, nan}, {-180.0001, 180}};
    for (const auto &[pEl, pAz] : pairs) {
        SCOPED_TRACE(std::to_string(pEl) + ", " + std::to_string(pAz));
        // A new sink for each pair, so that an error logged for an earlier pair cannot satisfy
        // this one.
        CaptureSink sink;
        EXPECT_TRUE(lookup({{0, 18, 18, 40, 70}}, pEl, pAz).empty());
        EXPECT_TRUE(sink.contains(Level::Error, "lies outside [-180, 180]; no hypotheses"));
    }
    // Both limits belong to the grid: -180 is row 0 and 180 is column 36.
    EXPECT_EQ(lookup({{0, 0, 36, 40, 70}}, -180, 180).size(), 1u);
}

TEST(AoaHypotheses, ChannelValueSelectsItsTables) {
    AoaHypothesesCalculator calculator(0);
    {
        CaptureSink sink;
        EXPECT_TRUE(calculator.getAoaHypotheses(0, 0, 0).empty());
        EXPECT_TRUE(sink.contains(Level::Default, "AoaHypothesesCalculator: reverse LUT of Channel 5 is not "
                                                  "initialized."));
    }
    EXPECT_TRUE(calculator.initReverseLUTPtr(1, table({{0, 18, 18, 40, 70}})));
    EXPECT_EQ(calculator.getAoaHypotheses(1, 0, 0).size(), 1u);
    EXPECT_EQ(calculator.getAoaHypotheses(7, 0, 0).size(), 1u); // any value but 0 is channel 9
    CaptureSink sink;
    // The tables of channel 9 must not serve channel 5, and the message comes again although it
    // was logged before.
    EXPECT_TRUE(calculator.getAoaHypotheses(0, 0, 0).empty());
    EXPECT_TRUE(sink.contains("reverse LUT of Channel 5 is not initialized."));
    EXPECT_EQ(calculator.reverseLUTs(0), nullptr);
    ASSERT_NE(calculator.reverseLUTs(1), nullptr);
    EXPECT_EQ((*calculator.reverseLUTs(1))[0][18][18].theta, 40);
    // The accessor is stricter than the lookup, which took 7 as channel 9: here 2 gives null.
    EXPECT_EQ(calculator.reverseLUTs(2), nullptr);
    EXPECT_EQ(calculator.deviceType(), 0);
}

TEST(AoaHypotheses, InstallationReplacesAndRefusesTablesItCannotRead) {
    SingleChannelCalibrationTable channel;
    EXPECT_FALSE(channel.setReverseLUTs(nullptr));
    // Just the last row of the last layer will be one cell short, so a check that samples the
    // first row or layer would miss it.
    auto shortRow = table({});
    (*shortRow)[2][36].pop_back();
    CaptureSink sink;
    EXPECT_FALSE(channel.setReverseLUTs(std::move(shortRow)));
    EXPECT_TRUE(sink.contains(Level::Error, "table is not 3 layers of 37 x 37 cells; not installed"));
    EXPECT_FALSE(channel.initialized());
    EXPECT_TRUE(channel.setReverseLUTs(table({{0, 18, 18, 40, 70}})));
    EXPECT_TRUE(channel.setReverseLUTs(table({{0, 18, 18, 50, 70}})));
    EXPECT_NEAR(channel.getAoaHypotheses(0, 0)[0].thetaDeg, 50, 1e-9);
}

// Cell (channel c, layer l, row j, column k) is array element 4107 c + 1369 l + 37 j + k.
TEST(AoaHypotheses, LinearArrayInFileOrder) {
    std::vector<ReverseLUTCell> cells(2 * kReverseLUTCellsPerChannel);
    for (size_t i = 0; i < cells.size(); ++i) {
        // Theta carries the element's own index: all 8,214 indices are below 32,768, so the
        // remainder changes nothing and phi is 0.
        cells[i] = {static_cast<int16_t>(i % 32768), static_cast<int16_t>(i / 32768)};
    }
    const AoaHypothesesCalculator calculator(2, cells);
    // {0, 2, 36, 36} is element 2738 + 1332 + 36 = 4106, the last of the first channel, and {1, 0,
    // 0, 0} is the next, 4107. {1, 1, 17, 4} is 4107 + 1369 + 629 + 4 = 6109.
    for (const auto &[c, l, j, k] : {std::tuple<size_t, size_t, size_t, size_t>{0, 0, 0, 0},
                                     {0, 2, 36, 36},
                                     {1, 0, 0, 0},
                                     {1, 1, 17, 4},
                                     {0, 1, 3, 29}}) {
        EXPECT_EQ((*calculator.reverseLUTs(c))[l][j][k].theta,
                  static_cast<int16_t>(kReverseLUTCellsPerChannel * c + 1369 * l + 37 * j + k));
    }
}

TEST(AoaHypothesesDeathTest, LinearArrayOfAnotherSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One cell fewer than the 8,214 of two channels. The parentheses are escaped because the
    // expected text is a regular expression.
    EXPECT_DEATH(AoaHypothesesCalculator(0, std::vector<ReverseLUTCell>(8213)),
                 "linearArray.size\\(\\) == expectedSize");
}

// The built-in tables are given out once per process and device type, so an earlier test in the
// same process could have used up a type; a fresh process rules that out.
TEST(AoaHypotheses, BuiltInTablesOncePerProcess) {
    platform::testing::expectInFreshProcess([] {
        for (int type : {3, 4}) {
            CaptureSink sink;
            AoaHypothesesCalculator other(type);
            EXPECT_FALSE(other.initWithBuiltInLUTs());
            EXPECT_TRUE(sink.records().empty());
        }
        const char *const lines[] = {"MeasurementEngine::reverse LUT of W301 are initialized",
                                     "MeasurementEngine::reverse LUT of M52 are initialized",
                                     "MeasurementEngine::reverse LUT of M53 are initialized"};
        for (int type : {0, 1, 2}) {
            CaptureSink sink;
            AoaHypothesesCalculator first(type);
            EXPECT_TRUE(first.initWithBuiltInLUTs());
            ASSERT_NE(first.reverseLUTs(0), nullptr);
            ASSERT_NE(first.reverseLUTs(1), nullptr);
            AoaHypothesesCalculator second(type);
            EXPECT_FALSE(second.initWithBuiltInLUTs());
            EXPECT_EQ(second.reverseLUTs(0), nullptr);
            // Two lines in total over both calls, although the second calculator received no
            // tables.
            EXPECT_EQ(sink.count(lines[type]), 2u);
        }
    });
}

} // namespace
} // namespace lumo

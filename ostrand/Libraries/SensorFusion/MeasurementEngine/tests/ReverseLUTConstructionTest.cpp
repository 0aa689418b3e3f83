// The reverse-table construction on forward tables that leave only a few angles usable, so that
// each case's error table is known, and the fast search held to the step-by-step reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "ForwardTables.h"
#include "LumoCalFile.h"
#include "ReverseLUTConstruction.h"

namespace lumo {
namespace {

using testing::E;
using testing::Forward;

std::string text(const ReverseLUTCells &cells) {
    std::string s;
    for (const ReverseLUTCell &c : cells) {
        s += c.theta == E ? "(E)" : "(" + std::to_string(c.theta) + "," + std::to_string(c.phi) + ")";
    }
    return s;
}

ReverseLUTCells cellsBoth(const AOAtoPDOAMapping &cv, const AOAtoPDOAMapping &ch, int16_t pEl, int16_t pAz) {
    ErrorTable scratch;
    const ReverseLUTCells reference = reverseLUTCellsByErrorTable(pEl, pAz, cv, ch, scratch);
    ReverseLUTSearch search(cv, ch);
    EXPECT_EQ(text(search.cells(pEl, pAz)), text(reference)) << "the fast search differs";
    return reference;
}

TEST(ReverseLUTConstruction, GridHoldsBothEnds) {
    const std::vector<int> grid = reverseLUTGrid();
    ASSERT_EQ(grid.size(), 37u);
    EXPECT_EQ(grid.front(), -180);
    EXPECT_EQ(grid[18], 0);
    EXPECT_EQ(grid.back(), 180);
}

TEST(ReverseLUTConstruction, SeparationOfAnglePairs) {
    EXPECT_NEAR(angularSeparationDeg(0, 0, 0, 137), 0, 1e-6); // theta 0 is one direction
    EXPECT_NEAR(angularSeparationDeg(90, 0, 90, 90), 90, 1e-9);
    EXPECT_NEAR(angularSeparationDeg(60, 0, 60, 20), 17.298330, 1e-6);
    EXPECT_NEAR(angularSeparationDeg(0, 0, 180, 0), 180, 1e-9);
    EXPECT_NEAR(angularSeparationDeg(33, 71, 33, 71), 0, 1e-6); // the clamp keeps acos defined
}

// Which angles a grid point takes, layer by layer; A at (60, 90) matches the pair exactly.
TEST(ReverseLUTConstruction, LayersFollowTheMinimaOutsideTheCones) {
    struct Case {
        const char *name;
        Forward forward;
        int16_t pEl;
        int16_t pAz;
        const char *cells;
    };
    const Forward a = Forward().set(60, 90, 0, 0);
    const Case cases[] = {
        {"next best beyond the limit", Forward(a).set(60, 20, 31, 0), 0, 0, "(60,90)(E)(E)"},
        {"a mismatch equal to the limit is taken", Forward(a).set(60, 20, 30, 0), 0, 0, "(60,90)(60,20)(E)"},
        // 45 is within the second layer's 20 + 30, not within the first's 0 + 30.
        {"the third against the first plus 30", Forward(a).set(60, 20, 20, 0).set(150, 160, 45, 0), 0, 0,
         "(60,90)(60,20)(E)"},
        {"three layers", Forward(a).set(60, 20, 20, 0).set(150, 160, 28, 0), 0, 0, "(60,90)(60,20)(150,160)"},
        {"inside the first cone", Forward(a).set(60, 100, 1, 0).set(60, 20, 10, 0), 0, 0, "(60,90)(60,20)(E)"},
        {"inside the second cone", Forward(a).set(60, 20, 10, 0).set(60, 30, 11, 0), 0, 0, "(60,90)(60,20)(E)"},
        {"nothing after the cone", a, 0, 0, "(60,90)(E)(E)"},
        {"ties go to the smaller theta", Forward().set(60, 90, 5, 0).set(50, 150, 0, 5), 0, 0, "(50,150)(60,90)(E)"},
        {"ties within a row go to the smaller phi", Forward().set(60, 150, 5, 0).set(60, 60, 0, 5), 0, 0,
         "(60,60)(60,150)(E)"},
        {"no usable angle leaves the cells empty", Forward(), 0, 0, "(E)(E)(E)"},
        {"masked near phi 0 and 180", Forward().set(60, 2, 0, 0).set(60, 178, 0, 0), 0, 0, "(E)(E)(E)"},
        {"masked near the boresight outside phi 45-135", Forward().set(12, 44, 0, 0).set(12, 136, 0, 0), 0, 0,
         "(E)(E)(E)"},
        {"theta 13 is not masked", Forward().set(13, 44, 0, 0), 0, 0, "(13,44)(E)(E)"},
        {"an empty half leaves the angle out", Forward().set(60, 90, 0, E), 0, 0, "(E)(E)(E)"},
        // |-180 - 175| = 355 is 5 around the circle, so the other angle's 40 loses.
        {"differences wrap around", Forward().set(60, 90, 175, 0).set(150, 20, -140, 0), -180, 0, "(60,90)(E)(E)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(cellsBoth(c.forward.table(true), c.forward.table(false), c.pEl, c.pAz)), c.cells);
    }
}

// Forward tables that stop short of phi 180 are read as if the rest were empty.
TEST(ReverseLUTConstruction, AnglesOutsideTheForwardTablesCountAsEmpty) {
    const Forward f = Forward().set(60, 100, 0, 0).set(60, 40, 9, 0);
    EXPECT_EQ(text(cellsBoth(f.table(true, 90), f.table(false, 90), 0, 0)), "(60,40)(E)(E)");
    EXPECT_EQ(forwardPDOAOrEmpty(f.table(true, 90), 100, 60), E);
    EXPECT_EQ(forwardPDOAOrEmpty(f.table(true, 90), 40, 60), 9);
    EXPECT_EQ(forwardPDOAOrEmpty(f.table(true, 90), 40, -1), E);
}

TEST(ReverseLUTConstruction, ErrorTableEntries) {
    const Forward f = Forward().set(60, 90, 3, -4).set(60, 2, 0, 0);
    ErrorTable errors;
    computeErrorTable(0, 0, f.table(true), f.table(false), errors);
    ASSERT_EQ(errors.size(), 181u);
    EXPECT_FLOAT_EQ(errors[60][90], 5.0f);
    EXPECT_TRUE(std::isinf(errors[60][2]));
    EXPECT_TRUE(std::isinf(errors[0][0]));
    int row = 7;
    int column = 8;
    excludeCone(errors, 60, 90);
    findMinValue(errors, row, column);
    EXPECT_EQ(row, 7); // nothing below +infinity: the outputs stay
    EXPECT_EQ(column, 8);
}

// The daemon's construction against the reference on the committed calibration, at grid points
// and at PDOA pairs between them.
TEST(ReverseLUTConstruction, FastSearchTakesTheReferencesAnglesOnTheModelsTables) {
    std::ifstream in(OSTRAND_SIM_CALIBRATION_DIR "/W301.cal", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto parser = Lumo::parseLumoCalFile(bytes.data(), bytes.size());
    ASSERT_TRUE(parser && parser->hasAllTables());
    const std::pair<const AOAtoPDOAMapping *, const AOAtoPDOAMapping *> channels[] = {
        {&*parser->AOAtoPDOAMapping_CV_Ch5, &*parser->AOAtoPDOAMapping_CH_Ch5},
        {&*parser->AOAtoPDOAMapping_CV_Ch9, &*parser->AOAtoPDOAMapping_CH_Ch9},
    };
    int layered = 0;
    for (const auto &[cv, ch] : channels) {
        ReverseLUTSearch search(*cv, *ch);
        ErrorTable scratch;
        for (int i = 0; i < 24; ++i) {
            // Spread over the square, with both ends and in-between values.
            const auto pEl = static_cast<int16_t>(-180 + (i * 47) % 361);
            const auto pAz = static_cast<int16_t>(-180 + (i * 113 + 90) % 361);
            const ReverseLUTCells reference = reverseLUTCellsByErrorTable(pEl, pAz, *cv, *ch, scratch);
            EXPECT_EQ(text(search.cells(pEl, pAz)), text(reference)) << pEl << ", " << pAz;
            layered += reference[1].theta != E ? 1 : 0;
        }
    }
    EXPECT_GT(layered, 4); // the cases reach the later layers
}

} // namespace
} // namespace lumo

/*
 * Checks the reader of binary crash logs and the writer of core file headers against hand-made
 * bytes. The reader cases build a log with CrashLogBuilder, sometimes overwrite fields with put,
 * and compare the crash code, crash string or memory regions that come back. Sections start at
 * byte 32 and are walked by their own size fields, so many cases bend a size or a version. The
 * header cases go the other way: Golden spells out the expected bytes and coreFileHeader must
 * match them exactly.
 */
#include "LumoCrashLog.h"

#include <gtest/gtest.h>

#include "crash_log_builder.h"
#include "platform/log.h"

namespace {

using namespace Lumo::crashlog;
using lumotest::CrashLogBuilder;

// Golden bytes, written field by field from the core file layout.
struct Golden {
    std::vector<uint8_t> bytes;
    Golden &u32(uint32_t v) {
        // Low byte first, whatever the host's byte order: 0x0100000C is stored as 0C 00 00 01.
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // The low half goes first, so all eight bytes end up little-endian.
    Golden &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
    Golden &zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    Golden &text() {
        // Six characters are given and the other ten are zero, so the name fills its fixed 16-byte
        // field without a separate padding step.
        const char name[16] = {'_', '_', 'T', 'E', 'X', 'T'};
        bytes.insert(bytes.end(), name, name + 16);
        return *this;
    }
};

TEST(CrashLog, CrashCodeNeedsItsFourBytes) {
    EXPECT_EQ(crashCode(CrashLogBuilder(63).bytes()), 63u);
    // Sixteen bytes are the least that hold a code. With 15 the result is empty, not a number made
    // from the bytes that are there.
    EXPECT_EQ(crashCode(std::vector<uint8_t>(16, 0)), 0u);
    EXPECT_FALSE(crashCode(std::vector<uint8_t>(15, 0xFF)));
}

TEST(CrashLog, CrashStringCases) {
    struct Case {
        const char *name;
        std::vector<uint8_t> log;
        bool present; // extraction ran at all
        bool sectionFound;
        bool versionFound;
        std::string text;
    };
    // The section claims 200 bytes but the log ends long before that. Tag and version still count
    // as found, while the text stays empty instead of being cut to what is left.
    const auto longEnd = CrashLogBuilder(1).section(kCrashStringTag, 0x101, 200, std::vector<uint8_t>(20, 'x')).bytes();
    // The two flags tell how far extraction got: the tag matched, then the version matched. Text
    // starts 20 bytes into a section, so a size of 19 leaves none. A section of size 0 would never
    // move the walk forward, so it stops there and the crash string behind it stays unseen.
    const Case cases[] = {
        {"reason text", CrashLogBuilder(1).crashString("watchdog").bytes(), true, true, true, "watchdog"},
        {"after another section", CrashLogBuilder(1).regions({{0x100, 4}}).crashString("assert").bytes(), true, true,
         true, "assert"},
        {"48 bytes: nothing is walked", CrashLogBuilder(1).pad(48).bytes(), true, false, false, ""},
        {"under 32 bytes", std::vector<uint8_t>(31, 0), false, false, false, ""},
        {"other version", CrashLogBuilder(1).crashString("old", 0x100).bytes(), true, true, false, ""},
        {"section past the log", longEnd, true, true, true, ""},
        {"section of 19 bytes",
         CrashLogBuilder(1).section(kCrashStringTag, 0x101, 19, std::vector<uint8_t>(20, 'y')).bytes(), true, true,
         true, ""},
        {"size 0 ends the walk",
         CrashLogBuilder(1).section(0x1234, 0, 0, std::vector<uint8_t>(4, 0)).crashString("hidden").bytes(), true,
         false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = extractCrashString(c.log);
        ASSERT_EQ(got.has_value(), c.present);
        if (got) {
            EXPECT_EQ(got->sectionFound, c.sectionFound);
            EXPECT_EQ(got->versionFound, c.versionFound);
            EXPECT_EQ(got->text, c.text);
        }
    }
}

TEST(CrashLog, SectionSizesNeverWrapTheWalkBackIntoTheLog) {
    // 32 + 0xFFFFFFF0 is 16 in 32 bits: a wrapped walk would find this crash string at offset 16.
    auto log = CrashLogBuilder(1).section(0x1111, 0, 0xFFFFFFF0u, std::vector<uint8_t>(60, 0));
    // Plants a well-formed section at offset 16: tag, version 8 bytes on, size 28 at 12 bytes on,
    // text from byte 20 on, which is offset 36. It has to be valid, or the test would pass even
    // with a wrapped walk.
    log.put(16, kCrashStringTag, 4).put(24, 0x101, 4).put(28, 28, 4).put(36, 'W', 1).put(37, 'R', 1);
    const auto got = extractCrashString(log.bytes());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sectionFound);
    EXPECT_FALSE(findSection(log.bytes(), kCrashStringTag));
    // A size that lands exactly on the end, or past it, ends the walk too.
    EXPECT_FALSE(
        findSection(CrashLogBuilder(1).section(0x1111, 0, 4096, std::vector<uint8_t>(20, 0)).bytes(), kRegionsTag));
}

TEST(CrashLog, RegionsCases) {
    std::vector<lumotest::Region> sixtyFour(64, {0x1000, 16});
    std::vector<lumotest::Region> sixtyFive(65, {0x1000, 16});
    struct Case {
        const char *name;
        std::vector<uint8_t> log;
        std::vector<CoreDumpRegion> expected;
    };
    // The result is all or nothing: a 65th region or one region a byte over 2 MiB empties the
    // whole list, even when the other records are good. A section of the wrong version is passed
    // over and the search goes on. The smallest useful section has 36 bytes, a 16-byte head and
    // one 20-byte record.
    const Case cases[] = {
        {"two regions",
         CrashLogBuilder(1).crashString("x").regions({{0x20000000, 1024}, {0x30000000, 64}}).bytes(),
         {{0x20000000, 1024}, {0x30000000, 64}}},
        {"64 regions", CrashLogBuilder(1).regions(sixtyFour).bytes(), std::vector<CoreDumpRegion>(64, {0x1000, 16})},
        {"65 regions", CrashLogBuilder(1).regions(sixtyFive).bytes(), {}},
        {"region over 2 MiB", CrashLogBuilder(1).regions({{0, 4}, {0, 2 * 1024 * 1024 + 1}}).bytes(), {}},
        {"region of 2 MiB", CrashLogBuilder(1).regions({{8, 2 * 1024 * 1024}}).bytes(), {{8, 2 * 1024 * 1024}}},
        {"wrong version, then the right one",
         CrashLogBuilder(1).regions({{1, 1}}, 0x100).regions({{2, 2}}).bytes(),
         {{2, 2}}},
        {"only a wrong version", CrashLogBuilder(1).regions({{1, 1}}, 0x100).bytes(), {}},
        {"section under 36 bytes",
         CrashLogBuilder(1).section(kRegionsTag, 0x200, 35, std::vector<uint8_t>(40, 1)).bytes(),
         {}},
        {"section past the log",
         CrashLogBuilder(1).section(kRegionsTag, 0x200, 400, std::vector<uint8_t>(40, 1)).bytes(),
         {}},
        {"no section", CrashLogBuilder(1).crashString("only text").bytes(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractCoreDumpRegions(c.log), c.expected);
    }
}

TEST(CrashLog, RegionRecordsMustFitTheSection) {
    // 16 + 20 + 10 bytes: the second record is cut and not read.
    auto log = CrashLogBuilder(1).regions({{5, 6}, {7, 8}});
    // Offset 44 is the size field of the first section. The second record's bytes are still in the
    // log, so the declared size alone keeps it from being read.
    log.put(32 + 12, 46, 4);
    EXPECT_EQ(extractCoreDumpRegions(log.bytes()), (std::vector<CoreDumpRegion>{{5, 6}}));
}

TEST(CrashLog, CoreFileHeadersAreGolden) {
    const std::vector<CoreDumpRegion> one{{0x1122334455667788ULL, 0x100}};
    const std::vector<CoreDumpRegion> two{{0x20000000, 0x400}, {0x30001000, 0x80}};

    Golden ap1;
    // 140 is the sum of the two blocks below, 84 + 56. With the 28 bytes of this line the header
    // is 168 long, which is the offset given for the region's data.
    ap1.u32(0xFEEDFACE).u32(12).u32(16).u32(4).u32(2).u32(140).u32(0);
    ap1.u32(4).u32(84).u32(1).u32(17).zeros(68);
    // This form has 32-bit fields, so the address keeps its low half only.
    ap1.u32(1).u32(56).text().u32(0x55667788).u32(0x100).u32(168).u32(0x100).zeros(16);
    EXPECT_EQ(coreFileHeader(0, one), ap1.bytes);

    Golden ap2;
    ap2.u32(0xFEEDFACE).u32(12).u32(16).u32(4).u32(3).u32(196).u32(0);
    ap2.u32(4).u32(84).u32(1).u32(17).zeros(68);
    ap2.u32(1).u32(56).text().u32(0x20000000).u32(0x400).u32(224).u32(0x400).zeros(16);
    // Region data lies back to back: the second offset is the header's 224 bytes plus the first
    // region's 0x400.
    ap2.u32(1).u32(56).text().u32(0x30001000).u32(0x80).u32(224 + 0x400).u32(0x80).zeros(16);
    EXPECT_EQ(coreFileHeader(0, two), ap2.bytes);

    Golden dsp1;
    // Core 1 gets the wider form: 32 + 288 + 72 = 392 bytes for one region, and 72 more for each
    // further one, hence 464 below.
    dsp1.u32(0xFEEDFACF).u32(0x0100000C).u32(13).u32(4).u32(2).u32(360).u32(0).u32(0);
    dsp1.u32(4).u32(288).u32(1).u32(68).zeros(272);
    dsp1.u32(0x19).u32(72).text().u64(0x1122334455667788ULL).u64(0x100).u64(392).u64(0x100).zeros(16);
    EXPECT_EQ(coreFileHeader(1, one), dsp1.bytes);

    Golden dsp2;
    dsp2.u32(0xFEEDFACF).u32(0x0100000C).u32(13).u32(4).u32(3).u32(432).u32(0).u32(0);
    dsp2.u32(4).u32(288).u32(1).u32(68).zeros(272);
    dsp2.u32(0x19).u32(72).text().u64(0x20000000).u64(0x400).u64(464).u64(0x400).zeros(16);
    dsp2.u32(0x19).u32(72).text().u64(0x30001000).u64(0x80).u64(464 + 0x400).u64(0x80).zeros(16);
    EXPECT_EQ(coreFileHeader(1, two), dsp2.bytes);
}

} // namespace

// The reverse-table file under a temporary state root: which sizes are read, where each cell
// lies, and what a construction leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "AoaHypothesesCalculator.h"
#include "ForwardTables.h"
#include "ReverseLUTConstruction.h"
#include "ReverseLUTFile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/testing/temp_root.h"

namespace lumo {
namespace {

using platform::log::CaptureSink;
using platform::log::Level;
using testing::Forward;

// Checks loading and building of the reverse-table file through a real file below a temporary
// root. The loading tests put bytes at the path and let a calculator read them; the construction
// tests let a calculator write the file from small forward tables and then inspect it. The file is
// the only state passed between the steps, and each test gets its own fixture and so its own root.
// Building does not install tables, so a calculator has to load the file afterwards before it can
// serve them.
class ReverseLUTFileTest : public ::testing::Test {
protected:
    std::string path() const { return platform::resolvePath(kReverseLUTFilePath); }
    void write(const std::string &bytes) {
        // An output stream does not create missing folders.
        std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
        // The unnamed stream is closed at the end of the statement, so the bytes are on file
        // before a calculator looks. Earlier content is truncated.
        std::ofstream(path(), std::ios::binary) << bytes;
    }
    std::string read() const {
        // A missing file reads as an empty string, the same as an empty one.
        std::ifstream in(path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Byte i is i * 7 + i / 256, so every cell's bytes say where they came from.
    static std::string patterned(size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Without the second term the pattern would repeat every 256 bytes and a cell read 256
            // bytes off would go unnoticed. Byte 256 is 1793, cut to 1, where byte 0 is 0.
            bytes[i] = static_cast<char>(i * 7 + i / 256);
        }
        return bytes;
    }

    platform::testing::TempStateRoot root;
};

TEST_F(ReverseLUTFileTest, OnlyAFileOfTheExactSizeIsRead) {
    // One byte below and one above 2 channels * 3 layers * 37 * 37 cells * 4 bytes = 32856.
    for (size_t size : {32855u, 32857u}) {
        SCOPED_TRACE(size);
        write(patterned(size));
        CaptureSink sink;
        AoaHypothesesCalculator calculator(0);
        EXPECT_FALSE(calculator.initWithFile());
        EXPECT_TRUE(sink.records().empty()); // refused without reading, silently
        EXPECT_EQ(calculator.reverseLUTs(0), nullptr);
    }
    std::filesystem::remove(path());
    CaptureSink sink;
    AoaHypothesesCalculator calculator(0);
    EXPECT_FALSE(calculator.initWithFile());
    EXPECT_TRUE(sink.contains(Level::Default, "readReverseLUTsFromFile starts"));
    EXPECT_TRUE(sink.contains(Level::Default, "cannot open reverse LUT file"));
    EXPECT_TRUE(sink.contains(Level::Error, "read reverse LUTs from file failed"));
}

TEST_F(ReverseLUTFileTest, SomethingElseAtThePathIsRefusedWithoutWaiting) {
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
    // plain open would hang the test.
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    CaptureSink sink;
    AoaHypothesesCalculator calculator(0);
    EXPECT_FALSE(calculator.initWithFile());
    EXPECT_TRUE(sink.contains(Level::Error, "read reverse LUTs from file failed"));
}

// Cell (c, l, j, k) starts at byte 16428 c + 5476 l + 148 j + 4 k, theta before phi.
TEST_F(ReverseLUTFileTest, AnyBytesOfTheRightSizeLoadAtTheirOffsets) {
    const std::string bytes = patterned(32856);
    write(bytes);
    CaptureSink sink;
    AoaHypothesesCalculator calculator(1);
    ASSERT_TRUE(calculator.initWithFile());
    EXPECT_TRUE(sink.contains(Level::Default, "initWithFile is done"));
    auto int16At = [&](size_t offset) {
        // Low byte first. The casts to uint8_t matter where char is signed, since a byte of 0x80
        // or more would otherwise fill the high bits with ones. Bytes 0 and 1 are 0 and 7, so the
        // first theta is 1792: values far outside the angle range load unchanged.
        return static_cast<int16_t>(static_cast<uint8_t>(bytes[offset]) |
                                    static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset + 1])) << 8);
    };
    // First and last indices are among those tried; the last cell starts at 16428 + 10952 + 5328 +
    // 144 = 32852 and ends with the file.
    for (size_t c : {0u, 1u}) {
        for (size_t l : {0u, 2u}) {
            for (size_t j : {0u, 17u, 36u}) {
                for (size_t k : {0u, 5u, 36u}) {
                    const size_t offset = 16428 * c + 5476 * l + 148 * j + 4 * k;
                    const ReverseLUTCell cell = (*calculator.reverseLUTs(c))[l][j][k];
                    EXPECT_EQ(cell.theta, int16At(offset));
                    EXPECT_EQ(cell.phi, int16At(offset + 2));
                }
            }
        }
    }
    // Arbitrary angles are looked up without complaint.
    EXPECT_LE(calculator.getAoaHypotheses(0, 12.5, -97).size(), 3u);
}

// What a construction leaves: both channels (read back as built), channel 5 alone, or nothing.
TEST_F(ReverseLUTFileTest, ConstructionReplacesTheFileWithWhatItComputed) {
    // Three usable angles with PDOA pairs far apart, so different regions of the grid take
    // different first choices.
    const Forward f = Forward().set(60, 90, 0, 0).set(120, 30, 90, -90).set(20, 100, -90, 90);
    const AOAtoPDOAMapping cv = f.table(true);
    const AOAtoPDOAMapping ch = f.table(false);
    const ReverseLUT expected = calculateSingleChannelReverseLUTs(cv, ch);
    std::string expectedBytes;
    appendReverseLUTBytes(expected, expectedBytes);
    ASSERT_EQ(expectedBytes.size(), 16428u);

    LumoCalFileParser all;
    all.AOAtoPDOAMapping_CV_Ch5 = cv;
    all.AOAtoPDOAMapping_CH_Ch5 = ch;
    all.AOAtoPDOAMapping_CV_Ch9 = cv;
    all.AOAtoPDOAMapping_CH_Ch9 = ch;
    {
        CaptureSink sink;
        AoaHypothesesCalculator calculator(0);
        EXPECT_TRUE(calculator.calculateReverseLUTs(all));
        EXPECT_EQ(calculator.reverseLUTs(0), nullptr); // installs nothing
        EXPECT_TRUE(sink.contains("calculating reverse LUTs started"));
        EXPECT_TRUE(sink.contains("calculating reverse LUTs of Ch5 done"));
        EXPECT_TRUE(sink.contains("calculating reverse LUTs of Ch9 done"));
        // Both channels were given the same forward tables, so the file is one channel's 16428
        // bytes twice.
        EXPECT_EQ(read(), expectedBytes + expectedBytes);
        ASSERT_TRUE(calculator.initWithFile());
        EXPECT_EQ(*calculator.reverseLUTs(0), expected);
        EXPECT_EQ(*calculator.reverseLUTs(1), expected);
    }
    // Without channel 9 the file holds channel 5 only, so the next start computes again.
    LumoCalFileParser channel5 = all;
    // Losing one of its two forward tables is enough to drop the whole channel.
    channel5.AOAtoPDOAMapping_CH_Ch9.reset();
    EXPECT_FALSE(AoaHypothesesCalculator(0).calculateReverseLUTs(channel5));
    EXPECT_EQ(read(), expectedBytes);
    LumoCalFileParser none;
    // One table alone completes neither channel. The construction fails, yet it still replaces the
    // channel 5 content of the previous step with an empty file.
    none.AOAtoPDOAMapping_CV_Ch5 = cv;
    CaptureSink sink;
    EXPECT_FALSE(AoaHypothesesCalculator(0).calculateReverseLUTs(none));
    EXPECT_FALSE(sink.contains("of Ch5 done"));
    EXPECT_TRUE(std::filesystem::exists(path()));
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path())) {
        EXPECT_EQ(entry.path().filename(), "reverseLUT.bin"); // no temporary left behind
    }
}

TEST_F(ReverseLUTFileTest, AFileThatCannotBeWrittenIsAFailure) {
    // A regular file where the folder should be.
    const std::filesystem::path folder = std::filesystem::path(path()).parent_path();
    // Only the folder's parent is created, which leaves the folder's own name free for the regular
    // file.
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder.string()) << "not a folder";
    const Forward f = Forward().set(60, 90, 0, 0);
    LumoCalFileParser all;
    all.AOAtoPDOAMapping_CV_Ch5 = all.AOAtoPDOAMapping_CV_Ch9 = f.table(true);
    all.AOAtoPDOAMapping_CH_Ch5 = all.AOAtoPDOAMapping_CH_Ch9 = f.table(false);
    CaptureSink sink;
    EXPECT_FALSE(AoaHypothesesCalculator(0).calculateReverseLUTs(all));
    // The message names the path as configured, not the resolved one under the temporary root.
    EXPECT_TRUE(sink.contains(Level::Error, "calculateReverseLUTs: cannot write /var/db/ostrand/reverseLUT.bin"));
}

} // namespace
} // namespace lumo

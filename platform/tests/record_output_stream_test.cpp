/*
 * Checks a stream that appends length-prefixed records to a log file. Each record goes out as a
 * tag byte, a varint length and the payload, and the tests compare the raw bytes on disk. The rest
 * covers opening, closing and a write cut short by a size limit, where the file must go back to
 * its last whole record.
 */
#include "platform/record_output_stream.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

namespace {

using platform::RecordOutputStream;

// Binary mode keeps the frame bytes unchanged. A file that cannot be opened reads as an empty
// string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RecordOutputStreamTest : public ::testing::Test {
protected:
    platform::testing::TempStateRoot root;
    // Declared after root because members are initialized in order and this one uses root's path.
    std::string path = root.path() + "/records.log";
};

// 0x0A is field 1 with wire type 2: (1 << 3) | 2 = 10. For the length 300 = 2 * 128 + 44, the low
// seven bits come first with the continuation bit set, 44 | 0x80 = 0xAC, followed by 0x02.
TEST_F(RecordOutputStreamTest, FramesEachRecordAsFieldOneWithItsVarintLength) {
    RecordOutputStream stream(path, RecordOutputStream::kModeAppend);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.path(), path);
    const std::string large(300, 'x'); // 300 = 0xAC 0x02 as a varint
    EXPECT_TRUE(stream.append("abc"));
    EXPECT_TRUE(stream.append(""));
    EXPECT_TRUE(stream.append(large));
    stream.flush();
    // The length 10 is given because the empty record's frame holds a zero byte, which would end
    // the string early: 2 + 3 + 2 + 3 bytes. The literals are split so that "abc" is not read as
    // part of the hex escape.
    EXPECT_EQ(readFile(path), std::string("\x0A\x03"
                                          "abc"
                                          "\x0A\x00"
                                          "\x0A\xAC\x02",
                                          10) +
                                  large);
}

TEST_F(RecordOutputStreamTest, CreatesPrivateFileAndAppendsToAnExistingOne) {
    {
        // The inner scope destroys the first stream, so the second one really opens an existing
        // file.
        RecordOutputStream first(path, RecordOutputStream::kModeAppend);
        ASSERT_TRUE(first.append("a"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RecordOutputStream second(path, RecordOutputStream::kModeAppend);
    ASSERT_TRUE(second.append("b"));
    EXPECT_EQ(readFile(path), std::string("\x0A\x01"
                                          "a\x0A\x01"
                                          "b"));
}

TEST_F(RecordOutputStreamTest, RefusesWhatItCannotOpen) {
    const std::string target = root.path() + "/target";
    std::ofstream(target) << "keep";
    const std::string link = root.path() + "/link";
    std::filesystem::create_symlink(target, link);

    struct Case {
        const char *what;
        std::string path;
        int mode;
    };
    // A refused stream still reports the path it was given, and its append returns false.
    for (const Case &c : {Case{"symbolic link", link, RecordOutputStream::kModeAppend},
                          Case{"missing folder", root.path() + "/none/x.log", RecordOutputStream::kModeAppend},
                          Case{"unknown mode", path, 1}}) {
        SCOPED_TRACE(c.what);
        RecordOutputStream stream(c.path, c.mode);
        EXPECT_FALSE(stream.isOpen());
        EXPECT_EQ(stream.path(), c.path);
        EXPECT_FALSE(stream.append("x"));
    }
    // The link was not followed, so its target is untouched, and the unknown mode was turned down
    // without creating a file.
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecordOutputStreamTest, ClosedStreamWritesNothing) {
    RecordOutputStream stream(path, RecordOutputStream::kModeAppend);
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.append("x"));
    EXPECT_EQ(readFile(path), "");
}

// Runs in a child: appends under a file-size limit of 8 bytes and exits 0 when a record that
// does not fit leaves nothing behind and the next one still lands whole.
[[noreturn]] void appendUnderSizeLimit(const std::string &path) {
    // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
    // an error that append can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    RecordOutputStream stream(path, RecordOutputStream::kModeAppend);
    const bool first = stream.append("ab");       // 4 bytes
    const bool cut = stream.append("0123456789"); // 12 bytes: only 4 fit
    const bool sizeKept = std::filesystem::file_size(path) == 4;
    // 4 + 3 = 7 bytes fit under the limit of 8. Had the 4 stray bytes of the cut record stayed,
    // the file would be full and this append would fail.
    const bool last = stream.append("c"); // 3 bytes
    const bool whole = readFile(path) == std::string("\x0A\x02"
                                                     "ab\x0A\x01"
                                                     "c");
    ::_exit(first && !cut && sizeKept && last && whole ? 0 : 1);
}

TEST_F(RecordOutputStreamTest, ShortWriteLeavesNoPartialRecord) {
    // The threadsafe style runs the binary afresh for the child. The size limit and the ignored
    // signal stay in that child, and the exit code carries its verdict back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(appendUnderSizeLimit(path), ::testing::ExitedWithCode(0), "");
}

} // namespace

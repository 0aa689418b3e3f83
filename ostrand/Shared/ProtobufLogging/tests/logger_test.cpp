/*
 * Runs the logger against a temporary state root and a fake clock, then reads its file back to
 * compare it with the answers the log calls gave. A fixture test builds the logger through
 * makeLogger, whose default settings turn logging on, and entries() returns the records of the
 * file that logger names. The logger member can be reset and rebuilt within a test, which is how
 * closing, pruning on destruction and reopening are observed. Error text is checked through a
 * CaptureSink that has to exist before the logger is built, because the constructor already logs.
 */
#include "LumoProtobufLogger.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "LogFilePruning.h"
#include "LoggerFixture.h"
#include "SampleRecords.h"
#include "TQBPrivateDataCapture.pb.h"
#include "platform/device.h"
#include "platform/log.h"
#include "platform/testing/fresh_process.h"

namespace lumo::protobuf::testing {
namespace {

namespace fs = std::filesystem;

class LoggerTest : public LoggerFixture {};

TEST_F(LoggerTest, NamesTheRunsFileAfterTheUtcWallClockWithTheDirectorysOwnSlash) {
    logger = makeLogger();
    // The directory is handed over with its trailing slash and the logger adds its own, so the
    // doubled slash belongs to the expected text. The time fields are zero-padded, which lets a
    // plain name sort order the files by time.
    EXPECT_EQ(logger->path(), root.path() + "/var/db/ostrand//ostrand-new-2021_03_04_05_06_07.protobuf.log");
    EXPECT_TRUE(fs::exists(logger->path())); // created on opening
    EXPECT_TRUE(logger->hasOpenStream());
    EXPECT_EQ(logger->streamPath(), logger->path());
}

TEST_F(LoggerTest, WallClockThatCannotBeBrokenDownGivesTheContinuousSecondsInstead) {
    // The year for this many seconds does not fit the int year of a broken-down time, so the
    // conversion fails. The name then falls back to the continuous clock, here at 7 seconds,
    // printed with six decimals.
    clock->setWallTime({std::numeric_limits<int64_t>::max(), 0});
    platform::log::CaptureSink sink;
    logger = makeLogger();
    EXPECT_TRUE(sink.contains(platform::log::Level::Error, "Failed to format protobuf file name"));
    EXPECT_EQ(logger->path(), root.path() + "/var/db/ostrand//ostrand-new-7.000000.protobuf.log");
}

TEST(ProtobufLoggingEnabled, InternalBuildOrTheDebugSetting) {
    // An absent value together with withSettings means a settings object that lacks the key.
    // Without withSettings a null pointer is passed and the value plays no part.
    struct Case {
        const char *what;
        bool internalBuild;
        std::optional<platform::Value> value; // none: the key is absent
        bool withSettings;
        bool enabled;
    };
    // An internal build wins over everything, even a key set to false. Otherwise the key must hold
    // true or a non-zero number: the number 2 enables logging, while the string "true" does not.
    const Case cases[] = {
        {"internal build, no settings", true, std::nullopt, false, true},
        {"internal build, key false", true, platform::Value(false), true, true},
        {"key true", false, platform::Value(true), true, true},
        {"key a non-zero number", false, platform::Value(2), true, true},
        {"key false", false, platform::Value(false), true, false},
        {"key absent", false, std::nullopt, true, false},
        {"key not a number", false, platform::Value("true"), true, false},
        {"no settings", false, std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDebugSettings settings =
            c.value ? FakeDebugSettings(kProtobufLoggingEnabledKey, *c.value) : FakeDebugSettings();
        EXPECT_EQ(isProtobufLoggingEnabled(c.internalBuild, c.withSettings ? &settings : nullptr), c.enabled);
    }
}

// The internal-build answer is read once per process: a fresh one asks this device first.
TEST_F(LoggerTest, InternalBuildWritesWithoutAnyDebugSetting) {
    platform::testing::expectInFreshProcess([this] {
        // The device has to be in place before the logger is built, since the first answer sticks
        // for the life of the process.
        platform::setDeviceProperties(
            std::make_shared<platform::DeviceSettings>(platform::Dictionary{{"InternalBuild", platform::Value(true)}}));
        // Null settings leave the internal build as the one thing that can enable this logger.
        logger = makeLogger(nullptr);
        EXPECT_TRUE(logger->isEnabled());
        EXPECT_TRUE(logger->logDeviceType(0));
        EXPECT_EQ(entries().size(), 1u);
    });
}

TEST_F(LoggerTest, EnabledLoggerWritesEveryBuildersRecordAsOneDecodableFile) {
    logger = makeLogger();
    ASSERT_TRUE(logger->isEnabled());
    const auto results = callEveryBuilder(*logger);
    for (const auto &[name, result] : results) {
        EXPECT_TRUE(result) << name;
    }
    const auto all = entries();
    // One record per builder call: a builder that answered true without writing, or wrote twice,
    // would make the two sizes differ.
    ASSERT_EQ(all.size(), results.size());
    for (const auto &entry : all) {
        std::vector<std::string> undeclared;
        collectUndeclaredEnums(entry, undeclared);
        // The streamed operand is evaluated only when the expectation fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(undeclared.empty()) << undeclared.front();
        // Exactly one payload per record.
        const auto &capture = entry.private_data_capture();
        // Two booleans that differ mean one is set and the other is not; with the two checks
        // below, a single payload remains.
        EXPECT_NE(capture.has_ostrand_log_entry(), capture.has_lumo_log_entry());
        EXPECT_FALSE(capture.has_lumo_log_entry_deprecated());
        EXPECT_FALSE(capture.has_mocap_system_log_entry());
    }
}

TEST_F(LoggerTest, ProtocDecodesTheFileWithEveryPayload) {
    logger = makeLogger();
    callEveryBuilder(*logger);
    // protoc reads the file with the schema directory alone, so this checks the bytes on disk
    // independently of the parsing code linked into the test.
    const auto decoded = decodeWithProtoc(OSTRAND_PROTOC, OSTRAND_LOGSCHEMA_DIR, logger->path());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.text;
    for (const char *field : {"device_type: DEVICE_TYPE_M521",
                              "me_defaults_writes",
                              "cal_reverse_luts",
                              "solution_provider_event",
                              "range_result_event",
                              "range_cir_event",
                              "aoa_cir_data_event",
                              "toa_cir_data_event",
                              "range_debug_event",
                              "local_p2p_timestamp_event",
                              "remote_p2p_timestamp_event",
                              "motion_event",
                              "sensor_fusion_solution",
                              "tracking_targets",
                              "hello_command",
                              "hello_response",
                              "range_config_command",
                              "range_config_response",
                              "range_enable_command",
                              "range_enable_response",
                              "range_disable_command",
                              "range_disable_response",
                              "get_config_command",
                              "get_config_response",
                              "set_config_command",
                              "set_config_response",
                              "time_sync_event",
                              "range_complete_event",
                              "host_continuous_time_s: 7"}) {
        EXPECT_NE(decoded.text.find(field), std::string::npos) << field;
    }
}

TEST_F(LoggerTest, DisabledLoggerAnswersFalseWritesNothingAndItsEmptyFileGoes) {
    // Settings without the key disable the logger, yet the constructor still creates its file.
    logger = makeLogger(std::make_shared<FakeDebugSettings>());
    ASSERT_FALSE(logger->isEnabled());
    const std::string path = logger->path();
    for (const auto &[name, result] : callEveryBuilder(*logger)) {
        EXPECT_FALSE(result) << name;
    }
    // The common write call is tried directly as well, so the refusal does not depend on the
    // builders.
    EXPECT_FALSE(logger->logProtobuf(TQB::LogEntry::LogEntry()));
    EXPECT_EQ(fs::file_size(path), 0u);
    // Destruction runs the pruning pass, and its zero-size rule removes the file. The path was
    // copied earlier because the logger is gone after this.
    logger.reset();
    EXPECT_FALSE(fs::exists(path)); // pruned for zero size
}

TEST_F(LoggerTest, SecondLoggerInTheSameSecondAppendsToTheFirstOnesFile) {
    logger = makeLogger();
    ASSERT_TRUE(logger->logDeviceType(1));
    const std::string path = logger->path();
    // The first logger is destroyed before the second opens. Its file holds a record, so the
    // closing prune keeps it, and the unmoved fake clock gives the second logger the same name.
    logger.reset();
    logger = makeLogger();
    ASSERT_EQ(logger->path(), path);
    ASSERT_TRUE(logger->logDeviceType(2));
    const auto all = entries();
    // Opening with truncation would leave one record here instead of two.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].private_data_capture().ostrand_log_entry().device_type(),
              TQB::LogEntry::Ostrand::DEVICE_TYPE_M521);
    EXPECT_EQ(all[1].private_data_capture().ostrand_log_entry().device_type(),
              TQB::LogEntry::Ostrand::DEVICE_TYPE_M531);
}

TEST_F(LoggerTest, MissingDirectoryIsNotCreatedAndEveryWriteReportsItsError) {
    // The directory goes before the logger is built, so the pruning pass, the opening of the
    // stream and both writes all meet its absence.
    fs::remove_all(platform::resolvePath(kLogDirectory));
    platform::log::CaptureSink sink;
    logger = makeLogger();
    EXPECT_TRUE(sink.contains(platform::log::Level::Error,
                              "pruneLogFiles: directory " + root.path() + "/var/db/ostrand/ does not exist"));
    EXPECT_FALSE(logger->hasOpenStream());
    EXPECT_EQ(logger->streamPath(), "");
    EXPECT_FALSE(logger->logDeviceType(0));
    EXPECT_FALSE(logger->logDeviceType(0));
    // The failure is logged once per attempt: two calls, two lines.
    EXPECT_EQ(sink.count("logProtobuf: error writing to " + logger->path()), 2u);
    EXPECT_FALSE(fs::exists(platform::resolvePath(kLogDirectory)));
}

TEST_F(LoggerTest, PrunesAtConstructionAndAtDestruction) {
    const std::string directory = platform::resolvePath(kLogDirectory);
    const std::string stale = directory + "ostrand-new-2000_01_01_00_00_00.protobuf.log";
    { std::ofstream(stale) << "x"; }
    // The first entry is the access time and the second the modification time, which pruning looks
    // at. It lies one second past the age limit, and the file holds a byte, so age is the rule
    // that removes it. It is set after the stream has closed, since writing would renew it.
    const timespec old[2] = {{0, 0}, {kFixedWallSeconds - kLogFileMaxAgeSec - 1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);

    logger = makeLogger();
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_TRUE(logger->logDeviceType(0));
    const std::string path = logger->path();
    logger.reset();
    EXPECT_TRUE(fs::exists(path)); // written to, so it stays
}

TEST_F(LoggerTest, RecordsFromManyThreadsNeverInterleave) {
    logger = makeLogger();
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRecords; ++i) {
                // The ticket carries the thread number and the time carries the record's index, so
                // each record tells who wrote it and in which position.
                logger->logNotifyServiceCancelOrStop(static_cast<uint16_t>(t), i);
            }
        });
    }
    // All writers must finish before the file is read, or the count below would vary.
    for (auto &thread : threads) {
        thread.join();
    }
    std::vector<int> next(kThreads, 0);
    const auto all = entries();
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kRecords));
    for (const auto &entry : all) {
        const auto &event = entry.private_data_capture().ostrand_log_entry().solution_provider_event();
        // Each thread's records keep their order.
        EXPECT_EQ(event.host_continuous_time_s(), next[event.ticket_id()]++);
    }
}

} // namespace
} // namespace lumo::protobuf::testing
